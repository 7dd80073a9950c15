// command.h: the commands of zemdb(1): what each is given (the tool's
// options as parsed, and its operands or its own words), the row of the
// command table in main.cc that names it, and what the commands share.
#ifndef ZEMDB_TOOL_COMMAND_H
#define ZEMDB_TOOL_COMMAND_H

#include <stddef.h>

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
  kOptAll = (kOptLast << 1) - 1,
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

enum CommandFlags : unsigned {
  kFlagsPlain = 0,
  // What the command's letters mean where they differ from the letters
  // before a command: `rm -r` is recursive, `list -t` shows types.
  kLetterRRecursive = 1u << 0,
  kLetterTTypes = 1u << 1,
  // The words after the command's name are its own: it reads them with
  // its own table of options (options.h) and counts its operands itself,
  // so min_args and max_args do not apply; allowed names the tool's
  // options it takes before its name.
  kOwnArguments = 1u << 2,
};

// A row of the command table.  run gets the operands, or with
// kOwnArguments every word after the command's name, and returns the exit
// code (exit_codes.h).
struct Command {
  const char *name;
  int min_args;
  int max_args;      // -1: any number
  unsigned allowed;  // OptionBit
  int (*run)(const Options &, const std::vector<std::string> &);
  unsigned flags = kFlagsPlain;
  // A program name (of a link to zemdb) under which the tool is this
  // command alone, its own words being all of argv; nullptr: none.
  const char *program = nullptr;
};

// commands_values.cc: one key at a time.
int cmd_get(const Options &options, const std::vector<std::string> &args);
int cmd_set(const Options &options, const std::vector<std::string> &args);
int cmd_add(const Options &options, const std::vector<std::string> &args);
int cmd_rm(const Options &options, const std::vector<std::string> &args);
int cmd_exists(const Options &options, const std::vector<std::string> &args);
// commands_tree.cc: a subtree at a time.
int cmd_tree(const Options &options, const std::vector<std::string> &args);
int cmd_list(const Options &options, const std::vector<std::string> &args);
int cmd_dump(const Options &options, const std::vector<std::string> &args);
int cmd_load(const Options &options, const std::vector<std::string> &args);
// Compares two dump files: 0 the same, 1 they differ, 2 one cannot be read.
int cmd_diff(const Options &options, const std::vector<std::string> &args);
// commands_info.cc
int cmd_info(const Options &options, const std::vector<std::string> &args);
// commands_daemon.cc: the stand-in daemon's own sockets (kOwnArguments).
int cmd_watch(const Options &options, const std::vector<std::string> &words);
int cmd_fault(const Options &options, const std::vector<std::string> &words);
// sysctl.cc: sysctl(8)'s command lines over full names (kOwnArguments).
int cmd_sysctl(const Options &options, const std::vector<std::string> &words);

// What the commands share (command.cc).

// The root node the library resolves keys under in this process.
std::string current_root(const Options &options);
// Applies -r: kExitOk, or the exit code after saying why the node cannot
// be the root.
int select_root(const Options &options);
// Reads a file ("-": stdin) whole, up to limit bytes (EFBIG beyond), so
// that a wrong file or an endless pipe given for a value fails instead of
// filling the memory; a dump has no bound (SIZE_MAX).  False with errno's
// value in *error.
inline constexpr size_t kValueFileMax = 16u << 20;
bool read_file(const std::string &path, std::string *bytes, int *error,
               size_t limit = kValueFileMax);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_COMMAND_H
