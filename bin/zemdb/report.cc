// report.cc: zemdb(1)'s lines on stderr, one a failure with its exit code,
// and its output on stdout.
#include "report.h"

#include <stdio.h>

#include "database.h"
#include "published_tree.h"

namespace zemdb_tool {
namespace {

// Holds the caller's pointer, not a copy, so a string passed to set_program_name must outlive
// every later message.
const char *g_program = "zemdb";

}  // namespace

const char *program_name() { return g_program; }
void set_program_name(const char *name) { g_program = name; }

int report(int code, const std::string &subject, const std::string &what) {
  fprintf(stderr, "%s: %s: %s\n", g_program, subject.c_str(), what.c_str());
  return code;
}

int usage_error(const std::string &message) {
  fprintf(stderr, "%s: %s; try '%s --help'\n", g_program, message.c_str(),
          g_program);
  return kExitUsage;
}

int report_failure(unsigned action, const std::string &subject, int status,
                   int error, std::string_view detail) {
  Failure failure = describe_failure(action, status, error, detail);
  // The && order leaves the file system probes for a change already refused for permission; an
  // unwritable device or an existing lock file leaves the words as they were.
  if (failure.exit_code == kExitPermission && (action & kActChanges) != 0 &&
      device_writable() && !lock_file_exists())
    failure.words += ": cannot create the lock file /var/run/zemdb";
  return report(failure.exit_code, subject, failure.words);
}

// Stops at the first bad key, so one line is printed however many are wrong; an empty list passes.
int check_keys(const std::vector<std::string> &keys) {
  for (const std::string &key : keys) {
    const std::string problem = key_problem(key);
    if (!problem.empty())
      return report(kExitUsage, key, "invalid key: " + problem);
  }
  return kExitOk;
}

// kUnknown counts as not down, so this is false wherever the service cannot be told.
bool service_down() { return probe_service() == Service::kNotRunning; }

// The explicit length lets NUL bytes through, and empty input counts as success (0 == 0).
bool write_out(std::string_view bytes) {
  return fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

}  // namespace zemdb_tool
