// main.cc: zemdb(1), the command-line tool over libzemdb: its options and
// commands, and the library's statuses turned into messages and exit codes.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <zemdb.h>

#include "command.h"
#include "daemon_commands.h"
#include "database.h"
#include "dump.h"
#include "lock_wait.h"
#include "published_tree.h"
#include "value.h"

#ifndef ZEMDB_TOOL_VERSION
#error "the build defines ZEMDB_TOOL_VERSION"
#endif

namespace zemdb_tool {
namespace {

// The library's limits on a creation, as zemdb.h states them.
constexpr size_t kMaxNameLength = ZEMDB_NAME_MAX - 1;
constexpr int kMinComponents = 2;
constexpr int kMaxComponents = 15;
// The largest value `-f` takes; the stand-in stores at most 64 KiB.
constexpr size_t kMaxReadSize = 16u << 20;

constexpr char kHelp[] =
    "usage: zemdb [-v] [-r NODE] [--timeout SECONDS] COMMAND [ARG...]\n"
    "\n"
    "Reads and changes the attribute database through libzemdb.  Keys are\n"
    "dotted names relative to the root node.\n"
    "\n"
    "Commands:\n"
    "  get [-x | --raw] [-n | -N] [-q] KEY...\n"
    "                               print values ('KEY = VALUE' for several)\n"
    "  set [-x] KEY VALUE           replace an attribute's value\n"
    "  set [-x] KEY=VALUE...        ... as sysctl does\n"
    "  set [-x] -f FILE KEY         ... with the value from FILE ('-': stdin)\n"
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
    "  load [--replace] [FILE]      make the entries of a dump ('-': stdin)\n"
    "  info                         the library's banner, the FRU kinds and\n"
    "                               the writers' lock's holder\n"
    "  watch [--json] [PREFIX]      print each change as the daemon makes it\n"
    "  fault add RULE | list | clear [ID]\n"
    "                               the daemon's fault rules (zemdbd(8))\n"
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
    "      --replace         load: recreate entries already present\n"
    "      --timeout SECONDS give up waiting for the writers' lock\n"
    "  -v, --verbose         show the library's log lines on stderr\n"
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "Options may follow the command and its operands; '--' ends them.  An\n"
    "operand that starts with '-' and a digit is a value, not an option.\n"
    "\n"
    "Values print as text when they are printable, as hex otherwise.\n"
    "Exit status: 0 done, 1 failure (exists: absent), 2 usage, 3 no such\n"
    "attribute, 4 no database on this system, 5 already present, 6 not\n"
    "permitted, 7 the database service is not running, 8 timed out waiting\n"
    "for the writers' lock.  See zemdb(1).\n";

// A usage error: one line, as every failure.
int usage_error(const std::string &message) {
  fprintf(stderr, "zemdb: %s; try 'zemdb --help'\n", message.c_str());
  return kExitUsage;
}

// A key the tree cannot hold is a usage error that names it.
int check_keys(const std::vector<std::string> &keys) {
  for (const std::string &key : keys) {
    const std::string problem = key_problem(key);
    if (!problem.empty()) {
      fprintf(stderr, "zemdb: %s: invalid key: %s\n", key.c_str(), problem.c_str());
      return kExitUsage;
    }
  }
  return kExitOk;
}

// Waits, as the options say, for the writers' lock before a change.
bool lock_free(const Options &options) {
  return wait_for_writers("zemdb", options.timeout_s);
}

int report(int code, const std::string &subject, const std::string &what) {
  fprintf(stderr, "zemdb: %s: %s\n", subject.c_str(), what.c_str());
  return code;
}

std::string not_running_message() {
  std::string why;
  if (!root_trusted(&why))
    return "the system root is not used, as another user could redirect it (" +
           why + ")";
  std::string root = system_root();
  std::string what = "the database service zemdbd is not running";
  if (root != "/") {
    root.pop_back();
    what += " (system root " + root + ")";
  }
  return what;
}

bool service_down() { return probe_service() == Service::kNotRunning; }

// A change refused for want of rights: the database's own refusal, or, for
// a caller who may write the device, the lock file it could not create.
int not_permitted(const std::string &key) {
  if (device_writable() && !lock_file_exists())
    return report(kExitPermission, key,
                  "not permitted: cannot create the lock file /var/run/zemdb");
  return report(kExitPermission, key, "not permitted");
}

std::string error_text(int error) {
  return error != 0 ? strerror(error) : "failed";
}

// Non-empty components as the library counts them: runs of dots separate,
// leading and trailing dots are skipped.
int count_components(std::string_view key) {
  int count = 0;
  bool in_component = false;
  for (char c : key) {
    if (c == '.') {
      in_component = false;
    } else if (!in_component) {
      in_component = true;
      ++count;
    }
  }
  return count;
}

// The root node the library resolves keys under in this process.
std::string current_root(const Options &options) {
  return options.given & kOptRoot ? options.root_node : default_root_node();
}

// Reads a value file whole, up to kMaxReadSize bytes (EFBIG beyond), so a
// wrong file or an endless pipe fails instead of filling the memory.
bool read_file(const std::string &path, std::string *bytes, int *error) {
  const bool is_stdin = path == "-";
  const int fd = is_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  std::string out;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxReadSize) {
      *error = EFBIG;
      ok = false;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (!is_stdin) close(fd);
  if (ok) *bytes = std::move(out);
  return ok;
}

// The value of a set or add: the argument, or the file's bytes; hex text
// with -x.  Returns an exit code, kExitOk when *bytes holds the value.
int value_from(const Options &options, const std::string *argument,
               std::string *bytes) {
  std::string text;
  if (options.given & kOptFile) {
    int error = 0;
    if (!read_file(options.file, &text, &error))
      return report(kExitFailure, options.file, strerror(error));
  } else {
    text = *argument;
  }
  if (!(options.given & kOptHex)) {
    *bytes = std::move(text);
    return kExitOk;
  }
  std::string error;
  if (!parse_hex(text, bytes, &error))
    return options.given & kOptFile
               ? report(kExitFailure, options.file, "invalid hex value: " + error)
               : usage_error("invalid hex value: " + error);
  return kExitOk;
}

bool write_out(std::string_view bytes) {
  return fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// Applies -r: returns kExitOk, or the exit code after reporting why the
// node cannot be the root.
int select_root(const Options &options) {
  if (!(options.given & kOptRoot)) return kExitOk;
  const std::string &node = options.root_node;
  errno = 0;
  const int rc = zemdb_set_rootnode(node.c_str());
  const int error = errno;
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc == ZEMDB_UNSUPPORTED)
    return report(kExitUnsupported, node, "no database on this system");
  if (service_down()) return report(kExitNoService, node, not_running_message());
  if (node.size() > kMaxNameLength)
    return report(kExitFailure, node,
                  "name too long (" + std::to_string(node.size()) +
                      " characters, at most 255)");
  if (error == ENOENT) return report(kExitNotFound, node, "no such node");
  if (error == EACCES || error == EPERM)
    return report(kExitPermission, node, "not permitted");
  if (error == ENOTDIR)
    return report(kExitFailure, node, "not a node: an attribute");
  return report(kExitFailure, node,
                "cannot select root node: " + error_text(error));
}

// One value read, reported as `get` reports it; *value holds it on kExitOk.
int get_one(const Options &options, const std::string &key, std::string *value) {
  int error = 0;
  const int rc = read_value(key, value, &error);
  const bool quiet = options.given & kOptQuiet;
  switch (rc) {
    case ZEMDB_OK:
      return kExitOk;
    case ZEMDB_UNSUPPORTED:
      return report(kExitUnsupported, key, "no database on this system");
    case ZEMDB_NOT_FOUND:
      if (service_down()) return report(kExitNoService, key, not_running_message());
      return quiet ? kExitNotFound : report(kExitNotFound, key, "no such attribute");
    default:
      if (service_down()) return report(kExitNoService, key, not_running_message());
      if (error == EISDIR)
        return report(kExitFailure, key, "a node, not an attribute");
      if (error == EACCES || error == EPERM)
        return report(kExitPermission, key, "not permitted");
      if (error == ENOMEM) return report(kExitFailure, key, "value too large");
      return report(kExitFailure, key, "cannot read: " + error_text(error));
  }
}

int cmd_get(const Options &options, const std::vector<std::string> &args) {
  if (const int rc = check_keys(args); rc != kExitOk) return rc;
  if ((options.given & kOptValues) && (options.given & kOptNames))
    return usage_error("-n and -N exclude each other");
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  // One key prints its value alone; several print 'KEY = VALUE', as
  // sysctl(8) does, unless -n or -N.
  const bool names = !(options.given & kOptValues) &&
                     (args.size() > 1 || (options.given & kOptNames));
  const bool values = !(options.given & kOptNames);
  int status = kExitOk;
  for (const std::string &key : args) {
    std::string value;
    const int rc = get_one(options, key, &value);
    if (rc != kExitOk) {
      if (status == kExitOk) status = rc;
      if (rc == kExitNoService || rc == kExitUnsupported) break;
      continue;
    }
    if (options.given & kOptRaw) {
      write_out(value);
      continue;
    }
    if (names && values) {
      write_out(key + " = " + display_value(value, options.given & kOptHex) + "\n");
    } else if (names) {
      write_out(key + "\n");
    } else {
      write_out(display_value(value, options.given & kOptHex) + "\n");
    }
  }
  return status;
}

int set_one(const Options &options, const std::string &key, const std::string &value) {
  if (!lock_free(options)) return kExitTimeout;
  errno = 0;
  const int rc = zemdb_set_value(key.c_str(), value.data(), value.size());
  const int error = errno;
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc == ZEMDB_UNSUPPORTED)
    return report(kExitUnsupported, key, "no database on this system");
  if (service_down()) return report(kExitNoService, key, not_running_message());
  if (error == EACCES || error == EPERM)
    return not_permitted(key);
  if (error == ENOENT || zemdb_check_presence(key.c_str()) == 0)
    return options.given & kOptQuiet ? kExitNotFound
                                     : report(kExitNotFound, key, "no such attribute");
  if (error == EISDIR)
    return report(kExitFailure, key, "a node, not an attribute");
  if (error == EINVAL)
    return report(kExitFailure, key,
                  "value refused (" + std::to_string(value.size()) +
                      " bytes): " + error_text(error));
  return report(kExitFailure, key, "cannot set value: " + error_text(error));
}

int cmd_set(const Options &options, const std::vector<std::string> &args) {
  const bool from_file = options.given & kOptFile;
  // KEY=VALUE... when the first operand holds a '=' (a key that holds one
  // is set with the two-operand form).
  const bool pairs = !from_file && args[0].find('=') != std::string::npos;
  if (pairs) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const std::string &arg : args) {
      const size_t eq = arg.find('=');
      if (eq == std::string::npos)
        return usage_error("set: '" + arg + "' is not KEY=VALUE");
      settings.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
    for (const auto &[key, text] : settings)
      if (const int rc = check_keys({key}); rc != kExitOk) return rc;
    std::vector<std::string> values;
    for (const auto &[key, text] : settings) {
      std::string value;
      if (const int rc = value_from(options, &text, &value); rc != kExitOk) return rc;
      values.push_back(std::move(value));
    }
    if (const int rc = select_root(options); rc != kExitOk) return rc;
    int status = kExitOk;
    for (size_t i = 0; i < settings.size(); ++i) {
      const int rc = set_one(options, settings[i].first, values[i]);
      if (rc != kExitOk && status == kExitOk) status = rc;
      if (rc == kExitNoService || rc == kExitUnsupported || rc == kExitTimeout) break;
    }
    return status;
  }
  if (args.size() > 2) return usage_error("set: too many operands");
  if (from_file == (args.size() == 2))
    return usage_error(from_file ? "set takes a VALUE or -f FILE, not both"
                                 : "set needs a VALUE or -f FILE");
  if (const int rc = check_keys({args[0]}); rc != kExitOk) return rc;
  std::string value;
  if (const int rc = value_from(options, from_file ? nullptr : &args[1], &value);
      rc != kExitOk)
    return rc;
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  return set_one(options, args[0], value);
}

int cmd_add(const Options &options, const std::vector<std::string> &args) {
  const bool from_file = options.given & kOptFile;
  if (from_file && args.size() == 2)
    return usage_error("add takes a VALUE or -f FILE, not both");
  const bool has_value = from_file || args.size() == 2;
  std::string value;
  if (has_value) {
    if (const int rc = value_from(options, from_file ? nullptr : &args[1], &value);
        rc != kExitOk)
      return rc;
  }
  const std::string &key = args[0];
  if (const int rc = check_keys({key}); rc != kExitOk) return rc;
  // The library cuts an initial value to the creation area; refusing a
  // longer one keeps the caller's bytes from being lost without a word.
  if (value.size() > ZEMDB_VALUE_MAX)
    return report(kExitFailure, key,
                  "initial value too long (" + std::to_string(value.size()) +
                      " bytes, at most 256); add the attribute, then set it");
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  if (!lock_free(options)) return kExitTimeout;
  errno = 0;
  const int rc = zemdb_add_attribute(key.c_str(),
                                     has_value ? value.data() : nullptr,
                                     value.size(), options.type);
  const int error = errno;
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc == ZEMDB_UNSUPPORTED)
    return report(kExitUnsupported, key, "no database on this system");
  if (rc == ZEMDB_EXISTS) return report(kExitExists, key, "already present");
  const std::string root = current_root(options);
  const size_t length = root.size() + 1 + key.size();
  if (length > kMaxNameLength)
    return report(kExitFailure, key,
                  "name too long (" + std::to_string(length) +
                      " characters with the root node, at most 255)");
  const int components = count_components(key);
  if (components < kMinComponents || components > kMaxComponents)
    return report(kExitFailure, key,
                  "a key to create needs 2 to 15 components, not " +
                      std::to_string(components));
  if (service_down()) return report(kExitNoService, key, not_running_message());
  if (error == EACCES || error == EPERM)
    return not_permitted(key);
  const int type = options.type;
  if (type < 0 || type > 0xff || type == 3 || type == 8 || type == 9)
    return report(kExitFailure, key,
                  "invalid attribute type " + std::to_string(type) +
                      " (0 to 255, except 3, 8 and 9)");
  if (error == EEXIST || error == ENOTDIR)
    return report(kExitFailure, key, "a node of the key is an attribute");
  return report(kExitFailure, key, "cannot add: " + error_text(error));
}

// Removes key; with recursive, what a node holds first, deepest first.
int rm_one(const Options &options, const std::string &key) {
  if (options.given & kOptRecursive) {
    Entry top;
    const int rc = read_subtree(current_root(options) + "." + key, &top);
    if (rc == 0 && top.node) {
      for (const Entry &child : top.children) {
        const int crc = rm_one(options, key + "." + child.name);
        if (crc != kExitOk) return crc;
      }
    }
  }
  if (!lock_free(options)) return kExitTimeout;
  errno = 0;
  const int rc = zemdb_delete_attribute(key.c_str());
  const int error = errno;
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc == ZEMDB_UNSUPPORTED)
    return report(kExitUnsupported, key, "no database on this system");
  if (service_down()) return report(kExitNoService, key, not_running_message());
  if (zemdb_check_presence(key.c_str()) == 0)
    return options.given & kOptQuiet ? kExitNotFound
                                     : report(kExitNotFound, key, "no such attribute");
  if (error == EACCES || error == EPERM)
    return not_permitted(key);
  if (error == ENOTEMPTY) return report(kExitFailure, key, "node not empty");
  return report(kExitFailure, key, "cannot remove: " + error_text(error));
}

int cmd_rm(const Options &options, const std::vector<std::string> &args) {
  if (const int rc = check_keys(args); rc != kExitOk) return rc;
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  // `rm -r NODE KEY` once chose NODE as the root: a first operand that is
  // no key here but an existing node's full name is refused, rather than
  // removing KEY under the wrong root.
  if ((options.given & kOptRecursive) && args.size() >= 2 &&
      zemdb_check_presence(args[0].c_str()) == 0) {
    Entry node;
    if (read_subtree(args[0], &node) == 0 && node.node)
      return usage_error("rm: " + args[0] +
                         " is a node's full name, not a key; after rm, -r means "
                         "--recursive: choose the root node before the command");
  }
  int status = kExitOk;
  for (const std::string &key : args) {
    const int rc = rm_one(options, key);
    if (rc != kExitOk && status == kExitOk) status = rc;
    if (rc == kExitNoService || rc == kExitUnsupported || rc == kExitTimeout) break;
  }
  return status;
}

int cmd_exists(const Options &options, const std::vector<std::string> &args) {
  if (const int rc = check_keys(args); rc != kExitOk) return rc;
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  for (const std::string &key : args) {
    if (zemdb_check_presence(key.c_str()) == 1) continue;
    // Absent, as the library answers; say so when the reason is that there
    // is no database to ask.
    if (service_down()) report(kExitFailure, key, not_running_message());
    return kExitFailure;
  }
  return kExitOk;
}

int cmd_info(const Options &, const std::vector<std::string> &) {
  const auto &stamp = tovik_2e746730_libzemdb_sw_version;
  const std::string_view banner(stamp.banner,
                                strnlen(stamp.banner, sizeof(stamp.banner)));
  write_out(banner);
  if (!banner.empty() && banner.back() != '\n') write_out("\n");
  // Who holds the writers' lock, from the kernel's lock table.
  const std::string lock = lock_file_path();
  LockHolder holder;
  if (!lock_file_exists())
    write_out("Writers' lock: " + lock + ", not made yet\n");
  else if (find_lock_holder(lock, &holder))
    write_out("Writers' lock: " + lock + ", held by " + describe_holder(holder) + "\n");
  else
    write_out("Writers' lock: " + lock + ", free\n");
  write_out("FRU kind names:");
  for (const char *name : fru_zemdb_names) {
    write_out(" ");
    write_out(name);
  }
  write_out("\n");
  return kExitOk;
}

// The entry a `tree`, `list` or `dump` starts from, read from the published
// tree.
int load_listing(const Options &options, const std::vector<std::string> &args,
                 Entry *top, std::string *prefix) {
  *prefix = args.empty() ? "" : args[0];
  if (const int rc = check_keys(args); rc != kExitOk) return rc;
  const std::string root = current_root(options);
  const std::string subject = prefix->empty() ? root : *prefix;
  if (service_down())
    return report(kExitNoService, subject, not_running_message());
  std::string flag;
  if (read_attribute("hw.re.zemdb_present", &flag) == 0 &&
      flag.size() == sizeof(int)) {
    int present;
    memcpy(&present, flag.data(), sizeof(present));
    if (present == 0)
      return report(kExitUnsupported, subject, "no database on this system");
  }
  const std::string full = prefix->empty() ? root : root + "." + *prefix;
  const int rc = read_subtree(full, top);
  if (rc == 0) return kExitOk;
  if (rc == ENOENT || rc == ENOTDIR)
    return report(kExitNotFound, subject,
                  prefix->empty() ? "no such node" : "no such node or attribute");
  if (rc == ENAMETOOLONG)
    return report(kExitFailure, subject, "name too long (at most 255 characters)");
  if (rc == ENOTSUP)
    return report(kExitFailure, subject,
                  "listing is not supported on this platform");
  return report(kExitFailure, subject, "cannot read the tree: " + error_text(rc));
}

std::string type_mark(const Entry &entry) {
  if (entry.node) return " (node)";
  return entry.type == kTypeUnknown ? " (type unknown)"
                                    : " (type " + std::to_string(entry.type) + ")";
}

void list_entry(const Options &options, const Entry &entry, const std::string &key) {
  const bool types = options.given & kOptTypes;
  const bool hex = options.given & kOptHex;
  if (options.given & kOptNames) {
    if (!key.empty()) write_out(key + (types ? type_mark(entry) : "") + "\n");
  } else if (!entry.node) {
    if (options.given & kOptValues)
      write_out(display_value(entry.value, hex) + "\n");
    else
      write_out(key + (types ? type_mark(entry) : "") + " = " +
                display_value(entry.value, hex) + "\n");
  } else if (types && !key.empty()) {
    write_out(key + type_mark(entry) + "\n");
  }
  for (const Entry &child : entry.children)
    list_entry(options, child, key.empty() ? child.name : key + "." + child.name);
}

int cmd_list(const Options &options, const std::vector<std::string> &args) {
  if ((options.given & kOptValues) && (options.given & kOptNames))
    return usage_error("-n and -N exclude each other");
  Entry top;
  std::string prefix;
  if (const int rc = load_listing(options, args, &top, &prefix); rc != kExitOk)
    return rc;
  list_entry(options, top, prefix);
  return kExitOk;
}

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

void draw_entry(const Options &options, const Entry &entry,
                const std::string &indent, const TreeGlyphs &glyphs,
                TreeCounts *counts) {
  for (size_t i = 0; i < entry.children.size(); ++i) {
    const Entry &child = entry.children[i];
    const bool last = i + 1 == entry.children.size();
    ++(child.node ? counts->nodes : counts->attributes);
    write_out(indent + (last ? glyphs.last : glyphs.branch) +
              tree_label(options, child, child.name) + "\n");
    if (child.node)
      draw_entry(options, child, indent + (last ? glyphs.blank : glyphs.pipe),
                 glyphs, counts);
  }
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
  if (const int rc = load_listing(options, args, &top, &prefix); rc != kExitOk)
    return rc;
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  std::string text, error;
  const int rc = dump_database(current_root(options), options.given & kOptRoot,
                               prefix, &text, &error);
  if (rc != kExitOk) {
    fprintf(stderr, "zemdb: %s\n", error.c_str());
    return rc;
  }
  write_out(text);
  return kExitOk;
}

int cmd_load(const Options &options, const std::vector<std::string> &args) {
  const std::string path = args.empty() ? "-" : args[0];
  std::string text;
  int error = 0;
  if (!read_file(path, &text, &error))
    return report(kExitFailure, path, strerror(error));
  if (service_down())
    return report(kExitNoService, path, not_running_message());
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  LoadOptions load;
  load.name = path == "-" ? "(stdin)" : path;
  load.root = current_root(options);
  load.replace = options.given & kOptReplace;
  load.timeout_s = options.timeout_s;
  std::string message;
  const int rc = load_database(text, load, &message);
  if (rc != kExitOk) fprintf(stderr, "zemdb: %s\n", message.c_str());
  return rc;
}

// The commands.  A command of another file is one more row here, its
// function (command.h's Command::run) declared in zemdb_tool.
constexpr Command kCommands[] = {
    {"get", 1, -1, kOptRoot | kOptHex | kOptRaw | kOptValues | kOptNames | kOptQuiet,
     cmd_get},
    {"set", 1, -1, kOptRoot | kOptHex | kOptFile | kOptQuiet | kOptTimeout, cmd_set},
    {"add", 1, 2, kOptRoot | kOptHex | kOptFile | kOptType | kOptTimeout, cmd_add},
    {"rm", 1, -1, kOptRoot | kOptRecursive | kOptQuiet | kOptTimeout, cmd_rm,
     kLetterRRecursive},
    {"exists", 1, -1, kOptRoot, cmd_exists},
    {"tree", 0, 1, kOptRoot | kOptHex | kOptTypes | kOptNames, cmd_tree, kLetterTTypes},
    {"list", 0, 1, kOptRoot | kOptHex | kOptTypes | kOptValues | kOptNames, cmd_list,
     kLetterTTypes},
    {"dump", 0, 1, kOptRoot, cmd_dump},
    {"load", 0, 1, kOptRoot | kOptReplace | kOptTimeout, cmd_load},
    {"info", 0, 0, 0, cmd_info},
};

struct OptionDef {
  char letter;  // 0: long form only
  const char *name;
  bool has_arg;
  unsigned bit;
};

constexpr OptionDef kOptionDefs[] = {
    {'r', "root-node", true, kOptRoot},   {'x', "hex", false, kOptHex},
    {0, "raw", false, kOptRaw},           {'f', "file", true, kOptFile},
    {'t', "type", true, kOptType},        {0, "types", false, kOptTypes},
    {'n', "values", false, kOptValues},   {'N', "names", false, kOptNames},
    {'q', "quiet", false, kOptQuiet},     {'R', "recursive", false, kOptRecursive},
    {0, "replace", false, kOptReplace},   {0, "timeout", true, kOptTimeout},
    {'v', "verbose", false, kOptVerbose}, {'h', "help", false, kOptHelp},
    {0, "version", false, kOptVersion},
};

const OptionDef *find_letter(char letter, const Command *command) {
  static constexpr OptionDef kRecursive = {'r', "recursive", false, kOptRecursive};
  static constexpr OptionDef kTypes = {'t', "types", false, kOptTypes};
  if (command != nullptr) {
    if (letter == 'r' && (command->letters & kLetterRRecursive)) return &kRecursive;
    if (letter == 't' && (command->letters & kLetterTTypes)) return &kTypes;
  }
  for (const OptionDef &def : kOptionDefs)
    if (def.letter == letter && letter != 0) return &def;
  return nullptr;
}

const OptionDef *find_name(std::string_view name) {
  for (const OptionDef &def : kOptionDefs)
    if (name == def.name) return &def;
  return nullptr;
}

std::string option_name(unsigned bit) {
  for (const OptionDef &def : kOptionDefs)
    if (def.bit == bit)
      return def.letter != 0 ? std::string("-") + def.letter : std::string("--") + def.name;
  return "?";
}

bool parse_type(const char *text, int *type) {
  char *end;
  errno = 0;
  const long v = strtol(text, &end, 0);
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
  if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 1e9) return false;
  *seconds = v;
  return true;
}

// Applies one option; kExitOk, or the usage error's exit code.
int apply_option(const OptionDef &def, const char *arg, Options *options) {
  options->given |= def.bit;
  switch (def.bit) {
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
    default:
      break;
  }
  return kExitOk;
}

// An operand that only looks like an option: "-", or a negative number.
bool is_operand(const std::string &arg) {
  return arg.size() < 2 || arg[0] != '-' ||
         (arg[1] >= '0' && arg[1] <= '9') ||
         (arg[1] == '.' && arg.size() > 2 && arg[2] >= '0' && arg[2] <= '9');
}

// Parses args[*at...] as options and operands, on its own (no getopt, so
// no reordering that POSIXLY_CORRECT would turn off).  Before the command
// (command null) it stops at the first operand; after it, options and
// operands may mix until "--".
int parse_words(const std::vector<std::string> &args, size_t *at,
                const Command *command, Options *options,
                std::vector<std::string> *operands) {
  bool only_operands = false;
  while (*at < args.size()) {
    const std::string &arg = args[*at];
    if (only_operands || is_operand(arg)) {
      if (command == nullptr) return kExitOk;
      operands->push_back(arg);
      ++*at;
      continue;
    }
    ++*at;
    if (arg == "--") {
      if (command == nullptr) return kExitOk;
      only_operands = true;
      continue;
    }
    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
      const OptionDef *def = find_name(name);
      if (def == nullptr) return usage_error("unknown option --" + name);
      std::string value;
      if (def->has_arg) {
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
        } else if (*at < args.size()) {
          value = args[(*at)++];
        } else {
          return usage_error("option --" + name + " needs an argument");
        }
      } else if (eq != std::string::npos) {
        return usage_error("option --" + name + " takes no argument");
      }
      if (const int rc = apply_option(*def, value.c_str(), options); rc != kExitOk)
        return rc;
      if (def->bit & (kOptHelp | kOptVersion)) return kExitOk;
      continue;
    }
    for (size_t i = 1; i < arg.size(); ++i) {
      const OptionDef *def = find_letter(arg[i], command);
      if (def == nullptr) return usage_error(std::string("unknown option -") + arg[i]);
      std::string value;
      if (def->has_arg) {
        if (i + 1 < arg.size()) {
          value = arg.substr(i + 1);
        } else if (*at < args.size()) {
          value = args[(*at)++];
        } else {
          return usage_error(std::string("option -") + arg[i] + " needs an argument");
        }
        i = arg.size();
      }
      if (const int rc = apply_option(*def, value.c_str(), options); rc != kExitOk)
        return rc;
      if (def->bit & (kOptHelp | kOptVersion)) return kExitOk;
    }
  }
  return kExitOk;
}

int run(int argc, char **argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  Options options;
  size_t at = 0;
  std::vector<std::string> args;
  int rc = parse_words(words, &at, nullptr, &options, &args);
  const Command *command = nullptr;
  std::string name;
  if (rc == kExitOk && !(options.given & (kOptHelp | kOptVersion))) {
    if (at >= words.size()) return usage_error("no command given");
    name = words[at++];
    // watch and fault talk to the daemon, and parse the rest themselves.
    if (is_daemon_command(name.c_str()))
      return run_daemon_command(argc - static_cast<int>(at),
                                argv + 1 + (at - 1));
    for (const Command &candidate : kCommands)
      if (name == candidate.name) command = &candidate;
    if (command == nullptr) return usage_error("unknown command '" + name + "'");
    rc = parse_words(words, &at, command, &options, &args);
  }
  if (rc != kExitOk) return rc;
  if (options.given & kOptHelp) {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (options.given & kOptVersion) {
    printf("zemdb %s\nlibzemdb %.*s\n", ZEMDB_TOOL_VERSION,
           static_cast<int>(sizeof(tovik_2e746730_libzemdb_sw_version.version)),
           tovik_2e746730_libzemdb_sw_version.version);
    return kExitOk;
  }
  const int count = static_cast<int>(args.size());
  if (count < command->min_args)
    return usage_error(name + ": missing operand");
  if (command->max_args >= 0 && count > command->max_args)
    return usage_error(name + ": too many operands");
  for (unsigned bit = 1; bit <= kOptLast; bit <<= 1)
    if ((options.given & bit) && !(command->allowed & bit))
      return usage_error("option " + option_name(bit) + " does not apply to " + name);
  if ((options.given & kOptHex) && (options.given & kOptRaw))
    return usage_error("-x and --raw exclude each other");
  if (options.given & kOptRoot) {
    const std::string problem = key_problem(options.root_node);
    if (!problem.empty()) {
      fprintf(stderr, "zemdb: %s: invalid node name: %s\n",
              options.root_node.c_str(), problem.c_str());
      return kExitUsage;
    }
  }

  // The library logs with the caller's settings: with -v its lines reach
  // stderr as well, every priority included.
  openlog("zemdb", options.verbose ? LOG_PERROR : LOG_PID, LOG_USER);
  rc = command->run(options, args);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "zemdb: write error: %s\n", strerror(errno));
    if (rc == kExitOk) rc = kExitFailure;
  }
  return rc;
}

}  // namespace
}  // namespace zemdb_tool

int main(int argc, char **argv) {
  setlocale(LC_CTYPE, "");
  return zemdb_tool::run(argc, argv);
}
