// daemon_commands_bsd.cc: watch and fault on the target system, which has
// no stand-in daemon for them to talk to.
#include "daemon_commands.h"

#include <stdio.h>
#include <string.h>

#include "database.h"

namespace zemdb_tool {

bool is_daemon_command(const char *name) {
  return strcmp(name, "watch") == 0 || strcmp(name, "fault") == 0;
}

int run_daemon_command(int, char **argv) {
  fprintf(stderr, "zemdb: %s: talks to the stand-in zemdbd, which runs on Linux only\n",
          argv[0]);
  return kExitFailure;
}

}  // namespace zemdb_tool
