// dump.h: the zemdb dump format, and dump and load over the library's six
// functions.
//
// One entry a line, in natural order (a node before what it holds):
//
//   root NODE                    the following keys are under the node NODE
//   node KEY                     a node, empty or not
//   attr KEY TYPE LENGTH VALUE   an attribute: its type code, its exact
//                                length, and VALUE, its bytes up to the
//                                last nonzero one ("text" with C escapes,
//                                or 0xHEX); the rest up to LENGTH is zeros
//
// TYPE is "unknown" where the system does not publish type codes (the
// target's kernel); such an attribute loads as type 0, the code `add`
// gives when none is named.
//
// Keys and node names escape a space, a control character, '"', '#', '=',
// '\' and bytes of no printable UTF-8 character as \xHH.  `load` also takes
// lines `KEY = VALUE` (the value's bytes as written, type 0), blank lines
// and comments ('#' or ';' first).
#ifndef ZEMDB_TOOL_DUMP_H
#define ZEMDB_TOOL_DUMP_H

#include <string>
#include <string_view>

namespace zemdb_tool {

// One line of a dump file, as parsed.
struct DumpLine {
  enum Kind { kBlank, kRoot, kNode, kAttribute } kind = kBlank;
  std::string key;    // the node name for kRoot
  int type = 0;       // or kTypeUnknown (database.h)
  size_t length = 0;  // an attribute's exact length
  std::string value;  // its bytes, zeros up to length included
  bool plain = false; // a KEY = VALUE line
};

// The line of an entry, with its newline; type may be kTypeUnknown.
std::string format_root(std::string_view node);
std::string format_node(std::string_view key);
std::string format_attribute(std::string_view key, int type,
                             std::string_view value);
// An attribute's "TYPE LENGTH VALUE", as its attr line has them.
std::string format_value(int type, std::string_view value);
// A key or name as a line has it (escaped, one word).
std::string format_name(std::string_view name);

// Parses one line (without its newline).  False with the reason in *error.
// Checks the syntax and bounds of the line alone (a type of 0 to 255 but
// 3, 8 and 9, or unknown, a length of at most 65536, keys the tree can
// hold), not the database.
bool parse_dump_line(std::string_view line, DumpLine *out, std::string *error);

// zemdb dump: every node and attribute at and under prefix (all of the
// root node when empty) of the root node the process uses, named root
// (its full name), to *out; with root_line, a `root` line first.  Returns
// an exit code, with "SUBJECT: reason" in *error when not kExitOk.
int dump_database(const std::string &root, bool root_line,
                  const std::string &prefix, std::string *out,
                  std::string *error);

struct LoadOptions {
  std::string name;     // the file's name in messages
  std::string root;     // the root node's full name before any root line
  bool replace = false; // recreate entries already present
  double timeout_s = -1;
  const char *program = "zemdb";
};

// zemdb load: checks every line of text, and the database, first; changes
// nothing and returns an exit code with "NAME:LINE: reason" in *error when
// any line is wrong or, without replace, names an entry already present.
// Then makes every entry in file order, through the library.
int load_database(const std::string &text, const LoadOptions &options,
                  std::string *error);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_DUMP_H
