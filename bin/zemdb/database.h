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

// Whether an attribute holding bytes already holds what text asks for, as
// a settings file or a set gives it: text is what `get` and `list` print
// for the bytes (display_value, without -x), or the bytes exactly.  A line
// that reads back so changes nothing.
bool reads_back_as(std::string_view bytes, std::string_view text);

// Creates attribute key (under the process's root node) of type, holding
// exactly bytes, as two steps of the library at most: the creation, whose
// 256-byte area gets the first bytes (so that a creation cut short holds
// the start of the value), then, for any other length than 256, the write
// of the whole value.  Returns the library's status, errno after the
// failing call in *error, and whether the creation was made in *created
// (true with a failed status: made, but its value not written).
int create_exact(const std::string &key, std::string_view bytes, int type,
                 bool *created, int *error);

// What set_or_create did about a missing attribute.
enum class Creation {
  kNone,    // nothing: the attribute was there (or create was not asked)
  kFailed,  // its creation failed (the status and *error are the creation's)
  kMade,    // made (a failed status then is the write of its value)
};

// Sets the value of attribute key to bytes, keeping its type, as `set`
// does; with create, an attribute that does not exist is made instead
// (type 0, exactly bytes: create_exact).  Returns the library's status
// (ZEMDB_NOT_FOUND for a missing attribute without create), errno after
// the failing call in *error, and in *creation what became of a creation.
int set_or_create(const std::string &key, std::string_view bytes, bool create,
                  Creation *creation, int *error);

// Why a key (or a full node name) cannot name an entry of the tree: empty,
// an empty component ("a..b", ".a", "a."), a '/' or a NUL in it, or more than
// 255 characters.  Empty when it can.
std::string key_problem(std::string_view key);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_DATABASE_H
