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
// lines `KEY = VALUE` (a settings file's, as `list` prints them: the
// value's bytes as written), blank lines and comments ('#' or ';' first).
#ifndef ZEMDB_TOOL_DUMP_H
#define ZEMDB_TOOL_DUMP_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zemdb_tool {

// One line of a dump file, as parsed.
struct DumpLine {
  enum Kind { kBlank, kRoot, kNode, kAttribute } kind = kBlank;
  std::string key;    // the node name for kRoot
  int type = 0;       // or kTypeUnknown (database.h)
  size_t length = 0;  // an attribute's exact length
  std::string value;  // its bytes, zeros up to length included
  bool plain = false; // a KEY = VALUE line
  // The key as the line writes it, a view into the line parsed: key's own
  // bytes when it is as long as key, else escaped.
  std::string_view key_text;
};

// The line of an entry, with its newline; type may be kTypeUnknown.
std::string format_root(std::string_view node);
std::string format_node(std::string_view key);
std::string format_attribute(std::string_view key, int type,
                             std::string_view value);
// The same appended to *line.
void append_node(std::string *line, std::string_view key);
void append_attribute(std::string *line, std::string_view key, int type,
                      std::string_view value);
// An attribute's "TYPE LENGTH VALUE", as its attr line has them.
std::string format_value(int type, std::string_view value);
// A key or name as a line has it (escaped, one word).
std::string format_name(std::string_view name);

// An entry as a change shows it: a node, or an attribute's type and bytes.
struct ChangeEntry {
  bool node = false;
  int type = 0;
  std::string value;  // exact, zeros up to its length included
};
// One change, as zemdb-run --changes (before the writer) and zemdb diff
// write it, without a newline: "add node NAME", "add attr NAME TYPE LENGTH
// VALUE", "set attr NAME TYPE LENGTH VALUE -> TYPE LENGTH VALUE", "rm attr
// NAME TYPE LENGTH VALUE", "rm node NAME" (NAME a full name, values as an
// attr line has them).  before is null for an addition, after for a
// removal; with both, two attributes, a set.
std::string format_change(std::string_view name, const ChangeEntry *before,
                          const ChangeEntry *after);

// Parses one line (without its newline) into *out, whose strings keep their
// room for the next line.  False with the reason in *error.
// Checks the syntax and bounds of the line alone (a type of 0 to 255 but
// 3, 8 and 9, or unknown, a length of at most 65536, keys the tree can
// hold), not the database.
bool parse_dump_line(std::string_view line, DumpLine *out, std::string *error);

// Takes each line of a dump as it is made; false when it cannot be
// written, which ends the dump.
using DumpSink = std::function<bool(std::string_view line)>;

// zemdb dump: every node and attribute at and under prefix (all of the
// root node when empty) of the root node the process uses, named root
// (its full name), to sink as the walk of the tree reaches it; with
// root_line, a `root` line first.  Returns an exit code, with "SUBJECT:
// reason" (or "write error") in *error when not kExitOk.
int dump_database(const std::string &root, bool root_line,
                  const std::string &prefix, const DumpSink &sink,
                  std::string *error);
// The same into *out, whole.
int dump_database(const std::string &root, bool root_line,
                  const std::string &prefix, std::string *out,
                  std::string *error);

struct LoadOptions {
  std::string name;     // the file's name in messages
  std::string root;     // the root node's full name before any root line
  bool replace = false; // attr lines: replace entries already present
  bool create = true;   // make what is missing (else a missing entry is
                        // an error)
  double timeout_s = -1;
  const char *program = "zemdb";
};

// zemdb load: checks every line of text, and the database's entries at
// the names the lines name (those alone), first; changes nothing and
// returns an exit code with "NAME:LINE: reason" in *error when any line is
// wrong or cannot be applied.  Then changes, in file order, through the
// library, what differs from what the lines say:
//   node KEY          a missing node is made
//   attr KEY ...      a missing attribute is made exactly (type, length,
//                     bytes); one already so is left alone; one that
//                     differs is already present, an error but with
//                     replace: its value is set in place when its type is
//                     the line's, else it is removed and made again
//   KEY = VALUE       the value of an attribute is set to VALUE's bytes,
//                     its type kept, unless it already reads back as
//                     VALUE (reads_back_as); a missing one is made, type 0
// A line whose entry the database already holds changes nothing, so a
// second load of a file changes nothing.
int load_database(std::string_view text, const LoadOptions &options,
                  std::string *error);

// Loads each path in turn, as load_database does, named by its path
// (options.name is not used): "-" is the standard input, named "(stdin)";
// a directory stands for its files named "*.conf", in byte order of their
// names.  Files are read whole, without a bound on their size (a regular
// file mapped, not copied).  A file that cannot be read is an error that
// names it; the files before it are loaded.
int load_files(const std::vector<std::string> &paths, const LoadOptions &options,
               std::string *error);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_DUMP_H
