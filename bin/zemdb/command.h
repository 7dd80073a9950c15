// command.h: what a command of zemdb(1) is given: the options as parsed,
// and the row of the command table in main.cc that names it.  A command in
// a file of its own defines a function of the Command::run type in
// namespace zemdb_tool and main.cc gives it a row.
#ifndef ZEMDB_TOOL_COMMAND_H
#define ZEMDB_TOOL_COMMAND_H

#include <string>
#include <vector>

namespace zemdb_tool {

enum OptionBit : unsigned {
  kOptRoot = 1u << 0,
  kOptHex = 1u << 1,
  kOptRaw = 1u << 2,
  kOptFile = 1u << 3,
  kOptType = 1u << 4,
  kOptTypes = 1u << 5,
  kOptValues = 1u << 6,
  kOptNames = 1u << 7,
  kOptQuiet = 1u << 8,
  kOptRecursive = 1u << 9,
  kOptReplace = 1u << 10,
  kOptTimeout = 1u << 11,
  kOptCreate = 1u << 12,
  kOptNoCreate = 1u << 13,
  kOptLast = kOptNoCreate,
  // Not subject to a command's allowed set.
  kOptVerbose = 1u << 16,
  kOptHelp = 1u << 17,
  kOptVersion = 1u << 18,
};

struct Options {
  unsigned given = 0;  // OptionBit
  bool verbose = false;
  std::string root_node;
  std::string file;
  int type = 0;
  double timeout_s = -1;
};

// What a command's own letters mean where they differ from the letters
// before a command: `rm -r` is recursive, `list -t` shows types.
enum CommandLetters : unsigned {
  kLettersPlain = 0,
  kLetterRRecursive = 1u << 0,
  kLetterTTypes = 1u << 1,
};

struct Command {
  const char *name;
  int min_args;
  int max_args;  // -1: any number
  unsigned allowed;  // OptionBit
  int (*run)(const Options &, const std::vector<std::string> &);
  unsigned letters = kLettersPlain;
};

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_COMMAND_H
