// main.cc: zemdb(1): the command table, the tool's own options, and main,
// which reads the command line and runs the command it names.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

#include <zemdb.h>

#include "command.h"
#include "database.h"
#include "options.h"
#include "report.h"

#ifndef ZEMDB_TOOL_VERSION
#error "the build defines ZEMDB_TOOL_VERSION"
#endif

namespace zemdb_tool {
namespace {

constexpr char kHelp[] =
    "usage: zemdb [-v] [-r NODE] [--timeout SECONDS] COMMAND [ARG...]\n"
    "\n"
    "Reads and changes the attribute database through libzemdb.  Keys are\n"
    "dotted names relative to the root node.\n"
    "\n"
    "Commands:\n"
    "  get [-x | --raw] [-n | -N] [-q] KEY...\n"
    "                               print values ('KEY = VALUE' for several)\n"
    "  set [-x] [--create] KEY VALUE\n"
    "                               replace an attribute's value, its type\n"
    "                               kept; --create: make it if missing\n"
    "  set [-x] [--create] KEY=VALUE...\n"
    "                               ... as sysctl does\n"
    "  set [-x] [--create] -f FILE KEY\n"
    "                               ... with the value from FILE ('-': stdin)\n"
    "  add [-x] [-t TYPE] KEY [VALUE]\n"
    "  add [-x] [-t TYPE] -f FILE KEY\n"
    "                               create an attribute and its chain of nodes\n"
    "  rm [-r] [-q] KEY...          remove attributes or empty nodes; -r: a\n"
    "                               node with everything under it\n"
    "  exists KEY...                exit 0 if every KEY exists, 1 if not\n"
    "  tree [-x] [-t] [-N] [PREFIX] draw the subtree with its values\n"
    "  list [-x] [-t] [-n | -N] [PREFIX]\n"
    "                               print 'KEY = VALUE' for every attribute\n"
    "  dump [PREFIX]                write every entry, exactly, as text\n"
    "  load [--replace] [--no-create] [FILE | DIR]...\n"
    "                               apply a dump or a settings file ('-':\n"
    "                               stdin; DIR: its *.conf files)\n"
    "  diff FILE1 FILE2             how dump FILE2 differs from dump FILE1\n"
    "  info                         the library's banner, the FRU kinds and\n"
    "                               the writers' lock's holder\n"
    "  watch [--json] [PREFIX]      print each change as the daemon makes it\n"
    "  fault add RULE | list | clear [ID]\n"
    "                               the daemon's fault rules (zemdbd(8))\n"
    "  sysctl [--target] [OPTION...] NAME[=VALUE]...\n"
    "                               full sysctl names as sysctl(8) takes them\n"
    "                               (procps's; --target: the target's)\n"
    "\n"
    "Options:\n"
    "  -r, --root-node NODE  resolve keys under NODE, an existing node's full\n"
    "                        name, instead of the system's default root\n"
    "                        (after `rm`, -r means --recursive)\n"
    "  -x, --hex             values are given and shown as hex digits, every\n"
    "                        byte stored\n"
    "      --raw             get: write the value's bytes as they are\n"
    "  -f, --file FILE       take the value from FILE\n"
    "  -t, --type TYPE       add: the attribute's type code (default 0)\n"
    "  -t, --types           list, tree: show nodes and type codes\n"
    "  -n, --values          values only;  -N, --names: names only, nodes too\n"
    "  -q, --quiet           no message for a missing key\n"
    "  -R, --recursive       rm: remove a node and everything under it\n"
    "      --replace         load: replace attributes a dump's line differs\n"
    "                        from\n"
    "      --create          set: make a missing attribute (type 0)\n"
    "      --no-create       load: make nothing; a missing entry is an error\n"
    "      --timeout SECONDS give up a change waiting longer (lock and answer)\n"
    "  -v, --verbose         show the library's log lines on stderr\n"
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "Options may follow the command and its operands; '--' ends them.  An\n"
    "operand that starts with '-' and a digit is a value, not an option.\n"
    "\n"
    "Values print as text when they are printable, as hex otherwise.\n"
    "Exit status: 0 done, 1 failure (exists: absent; diff: they differ),\n"
    "2 usage (diff: a file that is no dump), 3 no such\n"
    "attribute, 4 no database on this system, 5 already present, 6 not\n"
    "permitted, 7 the database service is not running, 8 timed out waiting\n"
    "for the writers' lock.  See zemdb(1).\n";

// The commands.  A command is one row and a function of the Command::run
// type (command.h).
constexpr Command kCommands[] = {
    {"get", 1, -1, kOptRoot | kOptHex | kOptRaw | kOptValues | kOptNames | kOptQuiet,
     cmd_get},
    {"set", 1, -1, kOptRoot | kOptHex | kOptFile | kOptQuiet | kOptTimeout | kOptCreate,
     cmd_set},
    {"add", 1, 2, kOptRoot | kOptHex | kOptFile | kOptType | kOptTimeout, cmd_add},
    {"rm", 1, -1, kOptRoot | kOptRecursive | kOptQuiet | kOptTimeout, cmd_rm,
     kLetterRRecursive},
    {"exists", 1, -1, kOptRoot, cmd_exists},
    {"tree", 0, 1, kOptRoot | kOptHex | kOptTypes | kOptNames, cmd_tree, kLetterTTypes},
    {"list", 0, 1, kOptRoot | kOptHex | kOptTypes | kOptValues | kOptNames, cmd_list,
     kLetterTTypes},
    {"dump", 0, 1, kOptRoot, cmd_dump},
    {"load", 0, -1, kOptRoot | kOptReplace | kOptNoCreate | kOptTimeout, cmd_load},
    {"diff", 2, 2, kOptRoot, cmd_diff},
    {"info", 0, 0, 0, cmd_info},
    // The daemon's own sockets.  The tool's options before them are taken
    // and change nothing.
    {"watch", 0, -1, kOptAll, cmd_watch, kOwnArguments},
    {"fault", 0, -1, kOptAll, cmd_fault, kOwnArguments},
    // sysctl(8)'s own command lines, and the tool run as `sysctl`.
    {"sysctl", 0, -1, kOptTimeout, cmd_sysctl, kOwnArguments, "sysctl"},
};

// The tool's options, before a command and among its operands.
constexpr OptionDef kToolOptions[] = {
    {'r', "root-node", Argument::kRequired, kOptRoot},
    {'x', "hex", Argument::kNone, kOptHex},
    {0, "raw", Argument::kNone, kOptRaw},
    {'f', "file", Argument::kRequired, kOptFile},
    {'t', "type", Argument::kRequired, kOptType},
    {0, "types", Argument::kNone, kOptTypes},
    {'n', "values", Argument::kNone, kOptValues},
    {'N', "names", Argument::kNone, kOptNames},
    {'q', "quiet", Argument::kNone, kOptQuiet},
    {'R', "recursive", Argument::kNone, kOptRecursive},
    {0, "replace", Argument::kNone, kOptReplace},
    {0, "timeout", Argument::kRequired, kOptTimeout},
    {0, "create", Argument::kNone, kOptCreate},
    {0, "no-create", Argument::kNone, kOptNoCreate},
    {'v', "verbose", Argument::kNone, kOptVerbose},
    {'h', "help", Argument::kNone, kOptHelp},
    {0, "version", Argument::kNone, kOptVersion},
};

// What a command's letters mean instead, first (CommandFlags).
constexpr OptionDef kLetterRRecursiveSpec = {'r', "recursive", Argument::kNone,
                                              kOptRecursive};
// Shares its id with the --types row of kToolOptions, so commands see the same bit whichever
// spelling was used.
constexpr OptionDef kLetterTTypesSpec = {'t', "types", Argument::kNone, kOptTypes};

// Builds the table for the words after the command's name. The command's own meaning of a letter
// must come ahead of kToolOptions, which holds the same letter with another one: for rm, 'r' is
// first kOptRecursive and only then kOptRoot. The long name --root-node still reaches the root
// option there.
std::vector<OptionDef> options_of(const Command &command) {
  std::vector<OptionDef> defs;
  if (command.flags & kLetterRRecursive) defs.push_back(kLetterRRecursiveSpec);
  if (command.flags & kLetterTTypes) defs.push_back(kLetterTTypesSpec);
  defs.insert(defs.end(), std::begin(kToolOptions), std::end(kToolOptions));
  return defs;
}

// Names an option for a message, by its letter if it has one. It searches kToolOptions alone, so
// kOptRecursive reads "-R" even when the user wrote -r after rm, and kOptTypes reads "--types".
std::string option_name(unsigned bit) {
  for (const OptionDef &def : kToolOptions)
    if (def.id == bit)
      return def.letter != 0 ? std::string("-") + def.letter
                              : std::string("--") + def.name;
  return "?";
}

// Accepts a whole number that fits a 32-bit int and leaves *type alone otherwise. Base 0 lets the
// prefix choose the notation: "16", "0x10" and "020" all give 16.
bool parse_type(const char *text, int *type) {
  char *end;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long v = strtol(text, &end, 0);
  // end == text means that no digit was read, as for an empty word; a character left at end
  // refuses "12abc". The range is tested apart from errno because long can be wider than int.
  if (errno != 0 || end == text || *end != '\0' || v < -2147483647L - 1 ||
      v > 2147483647L)
    return false;
  *type = static_cast<int>(v);
  return true;
}

bool parse_seconds(const char *text, double *seconds) {
  char *end;
  errno = 0;
  const double v = strtod(text, &end);
  // Written as !(v >= 0) so that NaN, which strtod accepts, is refused too; v < 0 would let it
  // through. The upper limit also keeps out "inf".
  if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 1e9) return false;
  *seconds = v;
  return true;
}

// Applies one option; kExitOk, or the usage error's exit code.
int apply_option(const Parsed &parsed, Options *options) {
  const char *arg = parsed.value.c_str();
  // The later checks in run and check_allowed go by these bits, not by the fields, so a default
  // value in a field is not taken for an option the user gave.
  options->given |= parsed.def->id;
  switch (parsed.def->id) {
    case kOptRoot:
      if (arg[0] == '\0') return usage_error("-r needs a node name");
      options->root_node = arg;
      break;
    case kOptFile:
      options->file = arg;
      break;
    case kOptType:
      if (!parse_type(arg, &options->type))
        return usage_error(std::string("invalid type: ") + arg);
      break;
    case kOptTimeout:
      if (!parse_seconds(arg, &options->timeout_s))
        return usage_error(std::string("invalid timeout: ") + arg +
                           " (seconds, 0 or more)");
      break;
    case kOptVerbose:
      options->verbose = true;
      break;
    // The remaining options carry no value: their bit in given is all there is to record.
    default:
      break;
  }
  return kExitOk;
}

// A word the parser refused, as a usage error.
int parse_error(const Parsed &parsed) {
  // read_options calls this only for what is neither an operand, an option nor the end, so the
  // default case is left with the unknown options.
  switch (parsed.kind) {
    case Parsed::kMissingArgument:
      return usage_error("option " + parsed.option + " needs an argument");
    case Parsed::kUnexpectedArgument:
      return usage_error("option " + parsed.option + " takes no argument");
    default:
      return usage_error("unknown option " + parsed.option);
  }
}

// Reads the tool's options from parser into *options and the operands
// into *operands, up to the first operand alone with first_only (the
// command's name).  kExitOk, or the exit code of a usage error; it stops
// at --help and --version.
int read_options(OptionParser *parser, bool first_only, Options *options,
                 std::vector<std::string> *operands) {
  for (Parsed p; (p = parser->next()).kind != Parsed::kEnd;) {
    if (p.kind == Parsed::kOperand) {
      operands->push_back(p.value);
      // Leaves the parser just past the command's name; run starts the second pass, or the
      // command's own arguments, from that position.
      if (first_only) return kExitOk;
      continue;
    }
    if (p.kind != Parsed::kOption) return parse_error(p);
    if (const int rc = apply_option(p, options); rc != kExitOk) return rc;
    // Words after --help are not looked at: "--help --bogus" prints the help, while "--bogus
    // --help" is a usage error because the unknown option comes first.
    if (p.def->id & (kOptHelp | kOptVersion)) return kExitOk;
  }
  return kExitOk;
}

// The result points into the constant table, so it stays valid for the whole run; nullptr when no
// row has that name.
const Command *find_command(std::string_view name) {
  for (const Command &command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// The command a link to the tool stands for, by the name it was run under.
const Command *command_for_program(const char *argv0) {
  // Only the last part of the path counts: "/usr/bin/sysctl" gives "sysctl", which fits the sysctl
  // row. Under the name "zemdb" no row fits and the result is nullptr.
  const char *slash = strrchr(argv0, '/');
  const std::string_view program = slash != nullptr ? slash + 1 : argv0;
  for (const Command &command : kCommands)
    if (command.program != nullptr && program == command.program) return &command;
  return nullptr;
}

// The options given that the command does not take: a usage error.
int check_allowed(const Command &command, const Options &options) {
  // Walks the bits from the lowest, so with several unsuitable options the message names the one
  // with the lowest bit, not the first on the command line. Bits above kOptLast are not tested, so
  // options numbered there pass for every command.
  for (unsigned bit = 1; bit <= kOptLast; bit <<= 1)
    if ((options.given & bit) && !(command.allowed & bit))
      return usage_error("option " + option_name(bit) + " does not apply to " +
                         command.name);
  return kExitOk;
}

// A command's exit code once its output is written out: a failure when it
// could not be.
int checked_output(int rc) {
  // stdout is buffered, so a full disk or a closed pipe may show only at this flush; ferror also
  // catches a write that failed earlier, while the command was still printing.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: write error: %s\n", program_name(), strerror(errno));
    // A code the command itself failed with says more and is kept.
    if (rc == kExitOk) rc = kExitFailure;
  }
  return rc;
}

// Runs command once its words are read.  The library logs with the
// caller's settings: with -v its lines reach stderr as well, every priority
// included.
int run_command(const Command &command, const Options &options,
                const std::vector<std::string> &args) {
  // openlog keeps the pointer, not a copy, so the string program_name() returns has to stay valid
  // while the command runs. The name must also be set before this call, as run does for a linked
  // name.
  openlog(program_name(), options.verbose ? LOG_PERROR : LOG_PID, LOG_USER);
  return checked_output(command.run(options, args));
}

// Reads the command line in two passes, because the meaning of some letters depends on the
// command: first the tool's options up to the command's name, then the rest with that command's
// table. The checks common to all table-parsed commands follow, and the command runs last.
int run(int argc, char **argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  // Run under a command's own name, the tool reads no options itself: every word goes to the
  // command as it stands, with default Options.
  if (const Command *command = argc > 0 ? command_for_program(argv[0]) : nullptr) {
    set_program_name(command->program);
    return run_command(*command, Options{}, words);
  }
  Options options;
  std::vector<std::string> name, args;
  // Must stop at the command's name. Read with this table, the -r of "rm -r KEY" would be
  // --root-node and swallow KEY as its argument.
  OptionParser before(words, 0, kToolOptions, {.stop_at_operand = true});
  int rc = read_options(&before, true, &options, &name);
  // Stays nullptr only when the first pass failed or met --help or --version. Each of these
  // returns below before command is used.
  const Command *command = nullptr;
  if (rc == kExitOk && !(options.given & (kOptHelp | kOptVersion))) {
    if (name.empty()) return usage_error("no command given");
    command = find_command(name[0]);
    if (command == nullptr) return usage_error("unknown command '" + name[0] + "'");
    // Such a command parses its own words, so neither the operand counts nor the node name check
    // below apply to it. For "-v watch --json hw" the position is 2, and the command gets "--json"
    // and "hw".
    if (command->flags & kOwnArguments) {
      if (const int allowed = check_allowed(*command, options); allowed != kExitOk)
        return allowed;
      return run_command(*command, options,
                         std::vector<std::string>(words.begin() + before.position(),
                                                  words.end()));
    }
    const std::vector<OptionDef> defs = options_of(*command);
    OptionParser after(words, before.position(), defs);
    // Adds to the same Options as the first pass, so an option counts alike on either side of the
    // command's name, and a repeated one keeps its last value: "--timeout 1 set --timeout 5 KEY
    // VALUE" waits at most 5 seconds.
    rc = read_options(&after, false, &options, &args);
  }
  if (rc != kExitOk) return rc;
  // Comes before the operand counts, so that "get --help" works without a KEY.
  if (options.given & kOptHelp) {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (options.given & kOptVersion) {
    // The precision bounds the read to the size of the array, so the version string needs no
    // terminator; printf takes that precision as an int.
    printf("zemdb %s\nlibzemdb %.*s\n", ZEMDB_TOOL_VERSION,
           static_cast<int>(sizeof(tovik_2e746730_libzemdb_sw_version.version)),
           tovik_2e746730_libzemdb_sw_version.version);
    return kExitOk;
  }
  // Signed, to compare with max_args, where a negative number means no upper limit.
  const int count = static_cast<int>(args.size());
  if (count < command->min_args)
    return usage_error(name[0] + ": missing operand");
  if (command->max_args >= 0 && count > command->max_args)
    return usage_error(name[0] + ": too many operands");
  if (const int allowed = check_allowed(*command, options); allowed != kExitOk)
    return allowed;
  // The allowed bits are tested one at a time and cannot express a conflict between two; get is
  // the command here that takes both.
  if ((options.given & kOptHex) && (options.given & kOptRaw))
    return usage_error("-x and --raw exclude each other");
  // Checked once here, so that a malformed node name is a usage error before the command starts.
  // Whether the node exists is not asked at this point.
  if (options.given & kOptRoot) {
    const std::string problem = key_problem(options.root_node);
    if (!problem.empty())
      return report(kExitUsage, options.root_node, "invalid node name: " + problem);
  }
  return run_command(*command, options, args);
}

}  // namespace
}  // namespace zemdb_tool

int main(int argc, char **argv) {
  // Takes only the character classes from the user's locale. Numbers keep the "C" form, so
  // parse_seconds reads "0.5" with a point whatever the locale.
  setlocale(LC_CTYPE, "");
  return zemdb_tool::run(argc, argv);
}
