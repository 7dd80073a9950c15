// dump_diff.h: `zemdb diff`: what two dumps (dump.h) differ in, as the
// lines zemdb-run --changes writes, without their writers.
#ifndef ZEMDB_TOOL_DUMP_DIFF_H
#define ZEMDB_TOOL_DUMP_DIFF_H

#include <string>

namespace zemdb_tool {

// One dump to compare: its text and its name in messages.
struct DumpFile {
  std::string name;
  std::string text;
};

// The entries of b that a lacks ("add"), those of a that b lacks ("rm"),
// and the attributes whose type or bytes differ ("set"), one line each as
// format_change (dump.h) writes it, in natural order of full name (a node
// before what it holds).
// Every node on the way to an entry counts as listed, as `zemdb load`
// makes it.  An entry that is a node in one and an attribute in the other
// is removed and added.  Keys before a dump's first `root` line are under root (the
// node they would be made under by `zemdb load`), the others under their
// `root` line's node; NAME is the full sysctl name.  Empty when they hold
// the same.  False with "NAME:LINE: reason" in *error for a line that is
// no entry of a dump or an entry listed twice.
bool diff_dumps(const DumpFile &a, const DumpFile &b, const std::string &root,
                std::string *out, std::string *error);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_DUMP_DIFF_H
