// sysctl.cc: `zemdb sysctl` and the tool run under the name `sysctl`: the
// command lines of sysctl(8) over the database's full sysctl names, as
// Linux's procps sysctl takes them or, with --target, the target's.
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "database.h"
#include "options.h"
#include "report.h"
#include "sysctl_names.h"
#include "value.h"

#ifndef ZEMDB_TOOL_VERSION
#error "the build defines ZEMDB_TOOL_VERSION"
#endif

namespace zemdb_tool {
namespace {

// The settings file of `-p` without one, and the drop-in directories of
// `--system` in the order procps reads /etc/sysctl.d and its peers: the
// database's own, never the kernel's.
constexpr char kDefaultFile[] = "/etc/zemdb-sysctl.conf";
constexpr const char *kDropInDirs[] = {"/etc/zemdb.d/", "/run/zemdb.d/",
                                       "/usr/local/lib/zemdb.d/",
                                       "/usr/lib/zemdb.d/", "/lib/zemdb.d/"};

// The dialect without --target: procps's on Linux, where Linux automation
// calls it; the target's own elsewhere.
#ifdef __linux__
constexpr bool kSysctlTargetDefault = false;
#else
constexpr bool kSysctlTargetDefault = true;
#endif

constexpr int kSysctlOk = 0;
constexpr int kSysctlFailure = 1;
// The target's sysctl(8) for a settings file it cannot open (EX_NOINPUT).
constexpr int kNoInput = 66;

void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *format, ...) {
  fprintf(stderr, "%s: ", program_name());
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The lines of a file ("-": stdin), or false with errno's value in *error.
bool read_lines(const std::string &path, std::vector<std::string> *lines,
                int *error) {
  std::string text;
  if (path != "-") {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = EISDIR;
      return false;
    }
  }
  if (!read_file(path, &text, error)) return false;
  lines->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// The command the usage lines name: `sysctl`, or `zemdb sysctl`.
std::string front_name() {
  const std::string program = program_name();
  return program == "sysctl" ? program : program + " sysctl";
}

// How a failure of a name's read or write is told.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// An error no name explains: no database to ask.
bool stops_everything(int error) { return error == ENODEV; }

void say_no_database() {
  if (service_down())
    warn("%s", not_running_message().c_str());
  else
    warn("no database on this system");
}

// The attributes to show for name, after a read that gave entry.
std::vector<std::pair<std::string, const Entry *>> leaves(const std::string &name,
                                                          const Entry &entry) {
  std::vector<std::pair<std::string, const Entry *>> out;
  sysctl_leaves(entry, name, &out);
  return out;
}

// Every attribute of the database, as a listing of everything shows them:
// visit(name, value) for each, under each of kSysctlTopNames in turn.  The
// number of top names that could not be read, each said; with no database
// to ask, that alone is said.
int for_every_attribute(
    SysctlNames *names,
    const std::function<void(const std::string &, const std::string &)> &visit) {
  int failures = 0;
  for (const char *top : kSysctlTopNames) {
    Entry entry;
    const int error = names->read(top, &entry);
    if (is_missing(error)) continue;
    if (stops_everything(error)) {
      say_no_database();
      return failures + 1;
    }
    if (error != 0) {
      warn("%s: %s", top, strerror(error));
      ++failures;
      continue;
    }
    for (const auto &[leaf, attribute] : leaves(top, entry)) visit(leaf, attribute->value);
  }
  return failures;
}

// ---------------------------------------------------------------------------
// procps's sysctl.

enum ProcpsOption : unsigned {
  kPAll = 1u << 0,
  kPBinary = 1u << 1,
  kPIgnore = 1u << 2,
  kPNames = 1u << 3,
  kPValues = 1u << 4,
  kPLoad = 1u << 5,
  kPSystem = 1u << 6,
  kPPattern = 1u << 7,
  kPQuiet = 1u << 8,
  kPWrite = 1u << 9,
  kPNothing = 1u << 10,
  kPHelp = 1u << 11,
  kPVersion = 1u << 12,
  kPDryRun = 1u << 13,
};

constexpr OptionDef kProcpsOptions[] = {
    {'a', "all", Argument::kNone, kPAll},
    {'A', nullptr, Argument::kNone, kPAll},
    {'X', nullptr, Argument::kNone, kPAll},
    {0, "deprecated", Argument::kNone, kPNothing},
    {0, "dry-run", Argument::kNone, kPDryRun},
    {'b', "binary", Argument::kNone, kPBinary},
    {'e', "ignore", Argument::kNone, kPIgnore},
    {'N', "names", Argument::kNone, kPNames},
    {'n', "values", Argument::kNone, kPValues},
    {'p', "load", Argument::kOptional, kPLoad},
    {'f', nullptr, Argument::kOptional, kPLoad},
    {0, "system", Argument::kNone, kPSystem},
    {'r', "pattern", Argument::kRequired, kPPattern},
    {'q', "quiet", Argument::kNone, kPQuiet},
    {'w', "write", Argument::kNone, kPWrite},
    {'o', nullptr, Argument::kNone, kPNothing},
    {'x', nullptr, Argument::kNone, kPNothing},
    {'h', "help", Argument::kNone, kPHelp},
    {'d', nullptr, Argument::kNone, kPHelp},
    {'V', "version", Argument::kNone, kPVersion},
};

constexpr char kProcpsUsage[] =
    "\n"
    "Usage:\n"
    " %s [options] [variable[=value] ...]\n"
    "\n"
    "Options:\n"
    "  -a, --all            display all variables\n"
    "  -A                   alias of -a\n"
    "  -X                   alias of -a\n"
    "      --deprecated     include deprecated parameters to listing\n"
    "      --dry-run        Print the key and values but do not write\n"
    "  -b, --binary         print value without new line\n"
    "  -e, --ignore         ignore unknown variables errors\n"
    "  -N, --names          print variable names without values\n"
    "  -n, --values         print only values of the given variable(s)\n"
    "  -p, --load[=<file>]  read values from file\n"
    "  -f                   alias of -p\n"
    "      --system         read values from all system directories\n"
    "  -r, --pattern <expression>\n"
    "                       select setting that match expression\n"
    "  -q, --quiet          do not echo variable set\n"
    "  -w, --write          enable writing a value to variable\n"
    "  -o                   does nothing\n"
    "  -x                   does nothing\n"
    "  -d                   alias of -h\n"
    "\n"
    " -h, --help     display this help and exit\n"
    " -V, --version  output version information and exit\n"
    "\n"
    "Names are the database's full sysctl names; -p reads /etc/zemdb-sysctl.conf\n"
    "and --system the *.conf files of /etc/zemdb.d, /run/zemdb.d,\n"
    "/usr/local/lib/zemdb.d, /usr/lib/zemdb.d and /lib/zemdb.d.\n"
    "For more details see zemdb(1).\n";

class Procps {
 public:
  explicit Procps(const Options &options) : names_(options.timeout_s) {}
  int run(const std::vector<std::string> &words);

 private:
  bool has(unsigned bit) const { return (given_ & bit) != 0; }
  bool selected(const std::string &name) const {
    return !pattern_set_ || std::regex_search(name, pattern_);
  }
  void usage(FILE *to) { fprintf(to, kProcpsUsage, front_name().c_str()); }
  int usage_failure(const std::string &what) {
    warn("%s", what.c_str());
    fprintf(stderr, "Try `%s --help' for more information.\n", front_name().c_str());
    return kSysctlFailure;
  }

  int show(const std::string &given);
  void print_value(const std::string &name, std::string_view value);
  // Sets name to value, as a command line or a settings file asks; source
  // names the line in a message, ignore_failure is a file's '-'.
  int set(const std::string &name, std::string_view value, bool ignore_failure);
  int set_word(const std::string &word, const std::string &source);
  int load_file(const std::string &path);
  int apply_line(const std::string &text, const std::string &source);
  int load_system();
  int show_all();

  SysctlNames names_;
  unsigned given_ = 0;
  std::regex pattern_;  // -r, an extended regular expression
  bool pattern_set_ = false;
  bool stopped_ = false;  // no database to ask: the rest is not tried
};

void Procps::print_value(const std::string &name, std::string_view value) {
  if (has(kPBinary)) {
    write_out(value);
    return;
  }
  if (has(kPNames)) {
    write_out(name + "\n");
    return;
  }
  // Each line of a string is shown as a line of its own, after the name.
  std::string text = sysctl_string(name, value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    write_out(has(kPValues) ? std::string(line) + "\n"
                            : name + " = " + std::string(line) + "\n");
    if (end == text.size()) break;
    start = end + 1;
  }
}

int Procps::show(const std::string &given) {
  const std::string name = sysctl_name(given);
  Entry entry;
  const int error = names_.read(name, &entry);
  if (stops_everything(error)) {
    say_no_database();
    stopped_ = true;
    return kSysctlFailure;
  }
  if (error != 0) {
    if (has(kPIgnore) && is_missing(error)) return kSysctlOk;
    warn("cannot stat %s: %s", name.c_str(), strerror(error));
    return kSysctlFailure;
  }
  for (const auto &[leaf, attribute] : leaves(name, entry))
    if (selected(leaf)) print_value(leaf, attribute->value);
  return kSysctlOk;
}

int Procps::set(const std::string &name, std::string_view value,
                bool ignore_failure) {
  if (!selected(name)) return kSysctlOk;
  const char *ignoring = ignore_failure ? ", ignoring" : "";
  int error = 0;
  if (has(kPDryRun)) {
    Entry entry;
    error = names_.read(name, &entry);
    if (error == 0 && entry.node) error = EISDIR;
  } else {
    error = names_.write(name, value);
  }
  if (stops_everything(error)) {
    say_no_database();
    stopped_ = true;
    return kSysctlFailure;
  }
  if (is_missing(error)) {
    if (has(kPIgnore) || ignore_failure) return kSysctlOk;
    warn("cannot stat %s: %s", name.c_str(), strerror(error));
    return kSysctlFailure;
  }
  if (error == EPERM || error == EACCES) {
    warn("permission denied on key \"%s\"%s", name.c_str(), ignoring);
    return ignore_failure ? kSysctlOk : kSysctlFailure;
  }
  if (error == EINVAL) {
    // The reason a value is refused: the stand-in's bound on its length.
    const std::string why =
        value.size() > kMaxValueLength
            ? " (" + std::to_string(value.size()) + " bytes, at most " +
                  std::to_string(kMaxValueLength) + ")"
            : "";
    warn("setting key \"%s\"%s: %s%s", name.c_str(), ignoring, strerror(error),
         why.c_str());
    return ignore_failure ? kSysctlOk : kSysctlFailure;
  }
  if (error == ETIMEDOUT) {
    warn("setting key \"%s\": timed out waiting for the writers' lock",
         name.c_str());
    stopped_ = true;
    return kSysctlFailure;
  }
  if (error != 0) {
    warn("setting key \"%s\"%s: %s", name.c_str(), ignoring, strerror(error));
    return ignore_failure ? kSysctlOk : kSysctlFailure;
  }
  if (has(kPQuiet) && !has(kPDryRun)) return kSysctlOk;
  if (has(kPBinary))
    write_out(value);
  else if (has(kPNames))
    write_out(name + "\n");
  else if (has(kPValues))
    write_out(std::string(value) + "\n");
  else
    write_out(name + " = " + std::string(value) + "\n");
  return kSysctlOk;
}

// "NAME=VALUE", with blanks around either ignored; "-NAME=VALUE" in a
// file ignores the setting's failure.
int Procps::set_word(const std::string &word, const std::string &source) {
  std::string_view text = trim(word);
  bool ignore_failure = false;
  if (!source.empty() && !text.empty() && text.front() == '-') {
    ignore_failure = true;
    text.remove_prefix(1);
  }
  const size_t eq = text.find('=');
  const std::string_view name = eq == std::string_view::npos ? "" : trim(text.substr(0, eq));
  if (name.empty()) {
    // A warning in a file, as procps gives it; a failure on the command line.
    warn("%s: invalid syntax, continuing...",
         source.empty() ? "command line(0)" : source.c_str());
    return source.empty() ? kSysctlFailure : kSysctlOk;
  }
  return set(sysctl_name(name), trim(text.substr(eq + 1)), ignore_failure);
}

int Procps::load_file(const std::string &path) {
  std::vector<std::string> lines;
  int error = 0;
  if (!read_lines(path, &lines, &error)) {
    warn("cannot open \"%s\": %s", path.c_str(), strerror(error));
    return kSysctlFailure;
  }
  int rc = kSysctlOk;
  for (size_t i = 0; i < lines.size() && !stopped_; ++i)
    if (apply_line(lines[i], path + "(" + std::to_string(i + 1) + ")") != kSysctlOk)
      rc = kSysctlFailure;
  return rc;
}

// A line of a settings file: blank lines and comments ('#' or ';' first)
// change nothing.
int Procps::apply_line(const std::string &text, const std::string &source) {
  const std::string_view line = trim(text);
  if (line.empty() || line.front() == '#' || line.front() == ';') return kSysctlOk;
  return set_word(std::string(line), source);
}

// Every *.conf of the drop-in directories, in the order of its name; of
// files of one name the first directory's; then the default file, if any.
// As procps does, every file is read (and named) before any is applied.
int Procps::load_system() {
  std::map<std::string, std::string> files;  // name -> path
  for (const char *dir : kDropInDirs) {
    DIR *d = opendir(dir);
    if (d == nullptr) continue;
    for (const struct dirent *e; (e = readdir(d)) != nullptr;) {
      const std::string name = e->d_name;
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".conf") != 0)
        continue;
      struct stat st;
      const std::string path = std::string(dir) + name;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.emplace(name, path);
    }
    closedir(d);
  }
  std::vector<std::string> order;
  for (const auto &[name, path] : files) order.push_back(path);
  struct stat st;
  if (stat(kDefaultFile, &st) == 0) order.push_back(kDefaultFile);
  int rc = kSysctlOk;
  std::vector<std::pair<std::string, std::string>> settings;  // source, line
  for (const std::string &path : order) {
    if (!has(kPQuiet)) write_out("* Applying " + path + " ...\n");
    std::vector<std::string> lines;
    int error = 0;
    if (!read_lines(path, &lines, &error)) {
      warn("cannot open \"%s\": %s", path.c_str(), strerror(error));
      rc = kSysctlFailure;
      continue;
    }
    for (size_t i = 0; i < lines.size(); ++i)
      settings.emplace_back(path + "(" + std::to_string(i + 1) + ")", lines[i]);
  }
  for (const auto &[source, line] : settings) {
    if (stopped_) break;
    if (apply_line(line, source) != kSysctlOk) rc = kSysctlFailure;
  }
  return rc;
}

int Procps::show_all() {
  const int failures = for_every_attribute(
      &names_, [this](const std::string &name, const std::string &value) {
        if (selected(name)) print_value(name, value);
      });
  return failures == 0 ? kSysctlOk : kSysctlFailure;
}

int Procps::run(const std::vector<std::string> &words) {
  if (words.empty()) {
    usage(stderr);
    return kSysctlFailure;
  }
  std::vector<std::string> operands, files;
  std::string pattern;
  OptionParser parser(words, 0, kProcpsOptions,
                      {.stop_at_operand = false, .numbers_are_operands = false,
                       .abbreviations = true});
  for (Parsed p; (p = parser.next()).kind != Parsed::kEnd;) {
    switch (p.kind) {
      case Parsed::kOperand:
        operands.push_back(p.value);
        continue;
      case Parsed::kOption:
        given_ |= p.def->id;
        if (p.def->id == kPPattern) pattern = p.value;
        if (p.def->id == kPLoad && p.has_value) files.push_back(p.value);
        continue;
      case Parsed::kMissingArgument:
        warn("option requires an argument -- '%s'", p.option.c_str() + 1);
        break;
      case Parsed::kUnexpectedArgument:
        warn("option '%s' doesn't allow an argument", p.option.c_str());
        break;
      case Parsed::kAmbiguous:
        warn("option '%s' is ambiguous", p.word.c_str());
        break;
      default:
        if (p.option.size() == 2)
          warn("invalid option -- '%c'", p.option[1]);
        else
          warn("unrecognized option '%s'", p.word.c_str());
        break;
    }
    usage(stderr);
    return kSysctlFailure;
  }
  if (has(kPHelp)) {
    usage(stdout);
    return kSysctlOk;
  }
  if (has(kPVersion)) {
    printf("%s from zemdb %s\n", program_name(), ZEMDB_TOOL_VERSION);
    return kSysctlOk;
  }
  if (has(kPPattern)) {
    try {
      pattern_ = std::regex(pattern, std::regex::extended | std::regex::nosubs);
    } catch (const std::regex_error &) {
      warn("invalid pattern '%s': not an extended regular expression",
           pattern.c_str());
      return kSysctlFailure;
    }
    pattern_set_ = true;
  }
  if (has(kPSystem)) return load_system();
  if (has(kPLoad)) {
    files.insert(files.end(), operands.begin(), operands.end());
    if (files.empty()) files.push_back(kDefaultFile);
    int rc = kSysctlOk;
    for (const std::string &file : files) {
      if (stopped_) break;
      if (load_file(file) != kSysctlOk) rc = kSysctlFailure;
    }
    return rc;
  }
  if (has(kPAll)) return show_all();
  if (operands.empty()) return usage_failure("no variables specified");
  int rc = kSysctlOk;
  for (const std::string &word : operands) {
    if (stopped_) break;
    int one;
    if (word.find('=') != std::string::npos)
      one = set_word(word, "");
    else if (has(kPWrite))
      one = set_word(word, "");
    else
      one = show(word);
    if (one != kSysctlOk) rc = kSysctlFailure;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The target's sysctl(8).

struct TargetFlags {
  bool all = false, binary = false, equals = false, ignore = false,
       names = false, values = false, quiet = false, hex = false;
  std::string file;
  bool has_file = false;
};

constexpr char kTargetUsage[] =
    "usage: %s [-beiNnqx] [-f filename] name[=value] ...\n"
    "       %s [-beNnqx] -a\n";

class Target {
 public:
  explicit Target(const Options &options) : names_(options.timeout_s) {}
  int run(const std::vector<std::string> &words);

 private:
  int usage() {
    // `sysctl` is the target's own on the target; elsewhere --target says so.
    const std::string name = front_name() + (kSysctlTargetDefault ? "" : " --target");
    fprintf(stderr, kTargetUsage, name.c_str(), name.c_str());
    return 1;
  }
  // What a read or a set prints of one leaf, without the newline.
  std::string shown(const std::string &name, std::string_view value, bool with_name);
  // One name, or name=value; line is " at line N" for a file's line.
  int parse(std::string_view text, const std::string &line);
  int parse_file(const std::string &path);

  SysctlNames names_;
  TargetFlags flags_;
};

std::string Target::shown(const std::string &name, std::string_view value,
                          bool with_name) {
  if (flags_.names) return name;
  if (flags_.binary) return std::string(value);
  std::string out;
  if (with_name && !flags_.values) out = name + (flags_.equals ? "=" : ": ");
  if (flags_.hex)
    return out + "Format:A Length:" + std::to_string(value.size()) +
           " Dump:0x" + to_hex(value);
  return out + sysctl_string(name, value);
}

int Target::parse(std::string_view text, const std::string &line) {
  std::string name_text(text);
  std::string value;
  bool setting = false;
  const size_t eq = text.find('=');
  if (eq != std::string_view::npos) {
    setting = true;
    name_text = std::string(text.substr(0, eq));
    std::string_view v = text.substr(eq + 1);
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    // A pair of quotes around the value is taken off.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
        v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value = std::string(v);
  }
  while (!name_text.empty() && is_space(name_text.back())) name_text.pop_back();
  const std::string name = sysctl_name(name_text);
  Entry entry;
  const int error = names_.read(name, &entry);
  if (stops_everything(error)) {
    say_no_database();
    return 1;
  }
  if (is_missing(error)) {
    if (flags_.ignore) return 0;
    if (!flags_.quiet) warn("unknown oid '%s'%s", name.c_str(), line.c_str());
    return 1;
  }
  if (error != 0) {
    warn("%s: %s", name.c_str(), strerror(error));
    return 1;
  }
  if (!setting) {
    const bool newline = !flags_.binary;
    for (const auto &[leaf, attribute] : leaves(name, entry))
      write_out(shown(leaf, attribute->value, true) + (newline ? "\n" : ""));
    return 0;
  }
  if (entry.node) {
    warn("oid '%s' isn't a leaf node%s", name.c_str(), line.c_str());
    return 1;
  }
  // "NAME: OLD -> NEW", the new value as read back.
  const bool saved_equals = flags_.equals;
  flags_.equals = false;
  write_out(shown(name, entry.value, true));
  const int werror = names_.write(name, value);
  Entry after;
  const int rerror = werror == 0 ? names_.read(name, &after) : werror;
  flags_.equals = saved_equals;
  if (werror != 0 || rerror != 0) {
    if (!flags_.binary) write_out("\n");
    if (werror == EISDIR)
      warn("oid '%s' isn't a leaf node%s", name.c_str(), line.c_str());
    else if (werror == EINVAL && value.size() > kMaxValueLength)
      warn("%s: %s (%zu bytes, at most %zu)", name.c_str(), strerror(werror),
           value.size(), kMaxValueLength);
    else if (werror == ETIMEDOUT)
      warn("%s: timed out waiting for the writers' lock", name.c_str());
    else if (werror == ENODEV)
      say_no_database();
    else
      warn("%s: %s", name.c_str(), strerror(werror != 0 ? werror : rerror));
    return 1;
  }
  if (flags_.binary) {
    write_out(after.value);
  } else {
    const bool saved_values = flags_.values;
    flags_.values = true;
    write_out(" -> " + shown(name, after.value, false) + "\n");
    flags_.values = saved_values;
  }
  return 0;
}

// A settings file: a '#' not in quotes and not after a backslash starts a
// comment; blanks around a line go; blank lines are skipped.
int Target::parse_file(const std::string &path) {
  std::vector<std::string> lines;
  int error = 0;
  if (!read_lines(path, &lines, &error)) {
    warn("%s: %s", path.c_str(), strerror(error));
    return -1;
  }
  int failures = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    char quote = 0;
    for (size_t j = 0; j < line.size(); ++j) {
      const char c = line[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#' && (j == 0 || line[j - 1] != '\\')) {
        line.resize(j);
        break;
      }
    }
    const std::string_view text = trim(line);
    if (text.empty()) continue;
    failures += parse(text, " at line " + std::to_string(i + 1));
  }
  return failures;
}

int Target::run(const std::vector<std::string> &words) {
  // The target's getopt(3): letters before the first operand only.
  size_t at = 0;
  for (; at < words.size(); ++at) {
    const std::string &w = words[at];
    if (w == "--") {
      ++at;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    for (size_t j = 1; j < w.size(); ++j) {
      switch (w[j]) {
        case 'a': flags_.all = true; break;
        case 'b': flags_.binary = true; break;
        case 'e': flags_.equals = true; break;
        case 'i': flags_.ignore = true; break;
        case 'N': flags_.names = true; break;
        case 'n': flags_.values = true; break;
        case 'q': flags_.quiet = true; break;
        case 'x': flags_.hex = true; break;
        case 'f':
          if (j + 1 < w.size()) {
            flags_.file = w.substr(j + 1);
          } else if (at + 1 < words.size()) {
            flags_.file = words[++at];
          } else {
            warn("option requires an argument -- %c", 'f');
            return usage();
          }
          flags_.has_file = true;
          j = w.size();
          break;
        default:
          warn("illegal option -- %c", w[j]);
          return usage();
      }
    }
  }
  const std::vector<std::string> operands(words.begin() + at, words.end());
  // The separator '=' is for reads alone, and not with -n or -N.
  if (flags_.names || flags_.values) flags_.equals = false;
  int failures = 0;
  if (flags_.all && operands.empty()) {
    const int failed = for_every_attribute(
        &names_, [this](const std::string &name, const std::string &value) {
          write_out(shown(name, value, true) + (flags_.binary ? "" : "\n"));
        });
    return std::min(failed, 255);
  }
  if (operands.empty() && !flags_.has_file) return usage();
  if (flags_.has_file) {
    const int rc = parse_file(flags_.file);
    if (rc < 0) return kNoInput;
    failures += rc;
  }
  for (const std::string &operand : operands) failures += parse(operand, "");
  // The number of failures, as the target's sysctl(8) exits, but never a
  // multiple of 256 that would read as success.
  return std::min(failures, 255);
}

}  // namespace

int cmd_sysctl(const Options &options, const std::vector<std::string> &words) {
  bool target = kSysctlTargetDefault;
  std::vector<std::string> rest = words;
  if (!rest.empty() && rest[0] == "--target") {
    target = true;
    rest.erase(rest.begin());
  }
  if (target) return Target(options).run(rest);
  return Procps(options).run(rest);
}

}  // namespace zemdb_tool
