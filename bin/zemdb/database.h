// database.h: what the zemdb tools do with the database beyond one library
// call: a value read with its exact length, and the keys the tree can hold.
#ifndef ZEMDB_TOOL_DATABASE_H
#define ZEMDB_TOOL_DATABASE_H

#include <stddef.h>

#include <string>
#include <string_view>

namespace zemdb_tool {

// The largest value the stand-in holds, and so the largest a dump carries.
constexpr size_t kMaxValueLength = 65536;

// An attribute's type code where the system does not publish it: the
// target's kernel shows names, kinds and values through sysctl, but not
// the code an attribute was created with.  Shown as "unknown", never as a
// code.
constexpr int kTypeUnknown = -1;

// Reads the value of key (under the process's root node) with its exact
// length, through zemdb_get_value alone.  Returns the library's status;
// *error is errno after the failing call.
int read_value(const std::string &key, std::string *value, int *error);

// Why a key (or a full node name) cannot name an entry of the tree: empty,
// an empty component ("a..b", ".a", "a."), a '/' or a NUL in it, or more than
// 255 characters.  Empty when it can.
std::string key_problem(std::string_view key);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_DATABASE_H
