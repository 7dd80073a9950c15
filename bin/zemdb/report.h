// report.h: what zemdb(1) says on stderr when a command fails, one line
// each ("zemdb: a.b: no such attribute"), and the exit code that goes with
// it; and its output on stdout.
#ifndef ZEMDB_TOOL_REPORT_H
#define ZEMDB_TOOL_REPORT_H

#include <string>
#include <string_view>
#include <vector>

#include "exit_codes.h"
#include "failure.h"

namespace zemdb_tool {

// The name that starts every line: "zemdb", or the program a command row
// stands for (command.h) when the tool runs under that name.
const char *program_name();
void set_program_name(const char *name);

// "zemdb: SUBJECT: WHAT"; returns code.
int report(int code, const std::string &subject, const std::string &what);
// A usage error, "zemdb: MESSAGE; try 'zemdb --help'"; returns kExitUsage.
int usage_error(const std::string &message);
// The failure of a call (failure.h) said of subject.  A change refused for
// want of rights by a caller who may write the device names the lock file
// it could not create.
int report_failure(unsigned action, const std::string &subject, int status,
                   int error, std::string_view detail = {});

// A key the tree cannot hold is a usage error that names it: kExitOk, or
// kExitUsage after saying so.
int check_keys(const std::vector<std::string> &keys);

// Whether no daemon serves the system root (the words that say so:
// not_running_message, published_tree.h).
bool service_down();

// Writes bytes to stdout; a failure shows when the command's output is
// flushed.
bool write_out(std::string_view bytes);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_REPORT_H
