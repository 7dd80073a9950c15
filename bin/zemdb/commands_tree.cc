// commands_tree.cc: zemdb(1)'s commands on a subtree at a time, read from
// the published tree: tree, list, dump, and load of what dump writes.
#include <errno.h>
#include <langinfo.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <zemdb.h>

#include "command.h"
#include "database.h"
#include "dump.h"
#include "dump_diff.h"
#include "published_tree.h"
#include "report.h"
#include "value.h"

namespace zemdb_tool {
namespace {

// The entry a `tree`, `list` or `dump` starts from, read from the published
// tree; with whole false, the entry alone (a node without its children).
int load_listing(const Options &options, const std::vector<std::string> &args,
                 Entry *top, std::string *prefix, bool whole = true) {
  *prefix = args.empty() ? "" : args[0];
  // A malformed key is turned away here, before it is joined to the root and read; an empty args
  // leaves prefix empty, which stands for the root itself.
  if (const int rc = check_keys(args); rc != kExitOk) return rc;
  const std::string root = current_root(options);
  const std::string subject = prefix->empty() ? root : *prefix;
  if (service_down())
    return report(kExitNoService, subject, not_running_message());
  // Only a flag that was read, has the size of an int and equals 0 ends the command as
  // unsupported. A failed read or another size falls through, and the read of the tree below
  // decides the outcome.
  std::string flag;
  if (read_attribute("hw.re.zemdb_present", &flag) == 0 &&
      flag.size() == sizeof(int)) {
    // The string's bytes are copied into an int rather than read through a cast pointer, which
    // avoids alignment and aliasing trouble; the size test above keeps the copy in bounds.
    int present;
    memcpy(&present, flag.data(), sizeof(present));
    if (present == 0)
      return report_failure(kActListRoot, subject, ZEMDB_UNSUPPORTED, 0);
  }
  // With root "r" and prefix "a.b" the name read is "r.a.b"; with no prefix it is "r".
  const std::string full = prefix->empty() ? root : root + "." + *prefix;
  const int rc = whole ? read_subtree(full, top) : read_one(full, top);
  if (rc == 0) return kExitOk;
  return report_failure(prefix->empty() ? kActListRoot : kActListPrefix, subject,
                        ZEMDB_FAILURE, rc);
}

std::string type_mark(const Entry &entry) {
  if (entry.node) return " (node)";
  return entry.type == kTypeUnknown ? " (type unknown)"
                                    : " (type " + std::to_string(entry.type) + ")";
}

// Prints entry, then its children depth first, passing the growing key down: under key "a", child
// "b" is listed as "a.b". An empty key means the root, so its children start with their bare names
// and no line is printed for the root node.
void list_entry(const Options &options, const Entry &entry, const std::string &key) {
  const bool types = options.given & kOptTypes;
  const bool hex = options.given & kOptHex;
  if (options.given & kOptNames) {
    if (!key.empty()) write_out(key + (types ? type_mark(entry) : "") + "\n");
  } else if (!entry.node) {
    // Values alone carry neither key nor type, even when types were asked for.
    if (options.given & kOptValues)
      write_out(display_value(entry.value, hex) + "\n");
    else
      write_out(key + (types ? type_mark(entry) : "") + " = " +
                display_value(entry.value, hex) + "\n");
  } else if (types && !key.empty()) {
    // A node has no value to show, so outside a names listing it gets its own line only when types
    // are wanted.
    write_out(key + type_mark(entry) + "\n");
  }
  for (const Entry &child : entry.children)
    list_entry(options, child, key.empty() ? child.name : key + "." + child.name);
}

// branch and last go before an entry's name, pipe and blank extend the indent of what lies below
// it. All four are four columns wide in either set, which keeps the levels aligned.
struct TreeGlyphs {
  const char *branch, *last, *pipe, *blank;
};

struct TreeCounts {
  unsigned long nodes = 0, attributes = 0;
};

std::string tree_label(const Options &options, const Entry &entry,
                       const std::string &name) {
  std::string line = name;
  if (!entry.node && (options.given & kOptTypes)) line += type_mark(entry);
  if (!entry.node && !(options.given & kOptNames))
    line += " = " + display_value(entry.value, options.given & kOptHex);
  return line;
}

// Draws only what lies below entry; the caller has already printed entry's own line. If a node x
// holds y and has a later sibling z, the ASCII lines are "|-- x", "|   `-- y" and "`-- z".
void draw_entry(const Options &options, const Entry &entry,
                const std::string &indent, const TreeGlyphs &glyphs,
                TreeCounts *counts) {
  for (size_t i = 0; i < entry.children.size(); ++i) {
    const Entry &child = entry.children[i];
    const bool last = i + 1 == entry.children.size();
    // Both counters have the same type, so the conditional yields the counter itself and the
    // increment lands in counts, which the whole recursion shares.
    ++(child.node ? counts->nodes : counts->attributes);
    write_out(indent + (last ? glyphs.last : glyphs.branch) +
              tree_label(options, child, child.name) + "\n");
    if (child.node)
      draw_entry(options, child, indent + (last ? glyphs.blank : glyphs.pipe),
                 glyphs, counts);
  }
}

}  // namespace

int cmd_list(const Options &options, const std::vector<std::string> &args) {
  // Refused before anything is read; list_entry tests for names first and would otherwise ignore
  // the values option.
  if ((options.given & kOptValues) && (options.given & kOptNames))
    return usage_error("-n and -N exclude each other");
  Entry top;
  std::string prefix;
  if (const int rc = load_listing(options, args, &top, &prefix); rc != kExitOk)
    return rc;
  // The prefix is passed rather than top.name, so every printed key is complete below the root.
  list_entry(options, top, prefix);
  return kExitOk;
}

int cmd_tree(const Options &options, const std::vector<std::string> &args) {
  Entry top;
  std::string prefix;
  if (const int rc = load_listing(options, args, &top, &prefix); rc != kExitOk)
    return rc;
  // As tree(1): line drawing in a UTF-8 locale, ASCII in any other.
  const bool utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  const TreeGlyphs glyphs =
      utf8 ? TreeGlyphs{"\u251c\u2500\u2500 ", "\u2514\u2500\u2500 ",
                        "\u2502   ", "    "}
           : TreeGlyphs{"|-- ", "`-- ", "|   ", "    "};
  TreeCounts counts;
  // draw_entry counts children only, so an attribute named as the starting point is counted here.
  // A starting node is left out of the totals.
  if (!top.node) ++counts.attributes;
  write_out(tree_label(options, top, top.name) + "\n");
  draw_entry(options, top, "", glyphs, &counts);
  write_out("\n" + std::to_string(counts.nodes) +
            (counts.nodes == 1 ? " node, " : " nodes, ") +
            std::to_string(counts.attributes) +
            (counts.attributes == 1 ? " attribute\n" : " attributes\n"));
  return kExitOk;
}

int cmd_dump(const Options &options, const std::vector<std::string> &args) {
  Entry top;
  std::string prefix;
  // The entry alone is read, since top is not used afterwards: this reports a missing key or a
  // stopped service before any dump output.
  if (const int rc = load_listing(options, args, &top, &prefix, false); rc != kExitOk)
    return rc;
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  std::string error;
  // Lines go to stdout as they are produced, so a dump that fails midway may leave partial output;
  // the exit code and the message on stderr tell of it.
  const int rc = dump_database(current_root(options), options.given & kOptRoot, prefix,
                               [](std::string_view line) { return write_out(line); },
                               &error);
  if (rc != kExitOk) fprintf(stderr, "%s: %s\n", program_name(), error.c_str());
  return rc;
}

int cmd_load(const Options &options, const std::vector<std::string> &args) {
  // With no operand the list becomes a single "-", so paths[0] exists for the report below.
  const std::vector<std::string> paths = args.empty() ? std::vector<std::string>{"-"} : args;
  if (service_down())
    return report(kExitNoService, paths[0], not_running_message());
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  LoadOptions load;
  load.root = current_root(options);
  load.replace = options.given & kOptReplace;
  load.create = !(options.given & kOptNoCreate);
  load.timeout_s = options.timeout_s;
  load.program = program_name();
  std::string message;
  const int rc = load_files(paths, load, &message);
  if (rc != kExitOk) fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
  return rc;
}

// Prints what the second dump holds that the first does not, as changes
// (dump_diff.h).  A file that cannot be read or is no dump is trouble, 2,
// as for diff(1) and cmp(1): 1 says they differ.
int cmd_diff(const Options &options, const std::vector<std::string> &args) {
  // Both operands are indexed without a size check, so the caller must have made sure there are
  // two.
  DumpFile files[2];
  for (int i = 0; i < 2; ++i) {
    int error = 0;
    files[i].name = args[i] == "-" ? "(stdin)" : args[i];
    // Standard input can be consumed only once, so a second "-" is refused before it is read.
    if (args[i] == "-" && i == 1 && args[0] == "-")
      return report(kExitUsage, "diff", "only one of the files may be '-'");
    if (!read_file(args[i], &files[i].text, &error, SIZE_MAX))
      return report(kExitUsage, args[i], error_text(error));
  }
  std::string out, message;
  // Changes are collected in out and printed only after the comparison succeeds, so a bad dump
  // leaves nothing on stdout.
  if (!diff_dumps(files[0], files[1], current_root(options), &out, &message)) {
    fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
    return kExitUsage;
  }
  // The flush brings out write errors that buffering would hide until exit, such as a full disk.
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0)
    return report(kExitFailure, "diff", error_text(errno));
  return out.empty() ? kExitOk : kExitFailure;
}

}  // namespace zemdb_tool
