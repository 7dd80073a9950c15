// commands_daemon_bsd.cc: watch and fault on the target system, which has
// no stand-in daemon for them to talk to.
#include <stdio.h>

#include <string>
#include <vector>

#include "command.h"
#include "report.h"

namespace zemdb_tool {
namespace {

int linux_only(const char *command) {
  fprintf(stderr, "%s: %s: talks to the stand-in zemdbd, which runs on Linux only\n",
          program_name(), command);
  return kExitFailure;
}

}  // namespace

int cmd_watch(const Options &, const std::vector<std::string> &) {
  return linux_only("watch");
}

int cmd_fault(const Options &, const std::vector<std::string> &) {
  return linux_only("fault");
}

}  // namespace zemdb_tool
