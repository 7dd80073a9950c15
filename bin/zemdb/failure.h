// failure.h: what a user reads when a call of the library or of the system
// fails, and the exit code: one table from errno to words, by what was done.
#ifndef ZEMDB_TOOL_FAILURE_H
#define ZEMDB_TOOL_FAILURE_H

#include <string>
#include <string_view>

namespace zemdb_tool {

// What was being done when the call failed: an errno value means different
// things to different calls (ENOENT is "no such node" for a root node,
// "no such attribute" for a value).  Bits, so that a table row can name
// several.
enum Action : unsigned {
  kActChooseRoot = 1u << 0,   // zemdb_set_rootnode
  kActRead = 1u << 1,         // zemdb_get_value
  kActSet = 1u << 2,          // zemdb_set_value
  kActAdd = 1u << 3,          // zemdb_add_attribute
  kActRemove = 1u << 4,       // zemdb_delete_attribute
  kActListRoot = 1u << 5,     // the published tree of the root node
  kActListPrefix = 1u << 6,   // ... of an entry under it
  kActConnect = 1u << 7,      // a connection to a socket of the daemon
  kActControl = 1u << 8,      // the daemon's answer to a control command
  kActLoad = 1u << 9,         // one change that `load` makes
};
// The actions that change the database, whose refusals may be for want of
// the writers' lock file.
constexpr unsigned kActChanges = kActSet | kActAdd | kActRemove;

struct Failure {
  int exit_code;
  std::string words;  // what to say after the subject
};

// The failure of action, from the library's status (ZEMDB_FAILURE for a
// system call) and errno after the call: the one mapping from a status to
// an exit code.  A status other than ZEMDB_FAILURE says it all (no
// database, already present, no such attribute); else the errno's words
// for this action, or "cannot ...: <strerror>".  detail is the call's own
// particular, where the words have room for one (the size of a refused
// value).
Failure describe_failure(unsigned action, int status, int error,
                         std::string_view detail = {});

// strerror(error), or "failed" when the call left errno 0.
std::string error_text(int error);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_FAILURE_H
