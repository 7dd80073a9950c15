// main.cc: zemdb(1), the command-line tool over libzemdb: its options and
// commands, and the library's statuses turned into messages and exit codes.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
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

#include "daemon_commands.h"
#include "published_tree.h"
#include "value.h"

#ifndef ZEMDB_TOOL_VERSION
#error "the build defines ZEMDB_TOOL_VERSION"
#endif

namespace zemdb_tool {
namespace {

// Exit codes; zemdb(1) lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // also: `exists` found no such key
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;
constexpr int kExitUnsupported = 4;
constexpr int kExitExists = 5;
constexpr int kExitPermission = 6;
constexpr int kExitNoService = 7;

// The library's limits on a creation, as zemdb.h states them.
constexpr size_t kMaxNameLength = ZEMDB_NAME_MAX - 1;
constexpr int kMinComponents = 2;
constexpr int kMaxComponents = 15;
// The largest value `get` reads and `-f` takes; the stand-in stores at most
// 64 KiB.
constexpr size_t kMaxReadSize = 16u << 20;

constexpr char kUsage[] =
    "usage: zemdb [-v] [-r NODE] COMMAND [ARG...]\n"
    "Try 'zemdb --help' for more information.\n";

constexpr char kHelp[] =
    "usage: zemdb [-v] [-r NODE] COMMAND [ARG...]\n"
    "\n"
    "Reads and changes the attribute database through libzemdb.  Keys are\n"
    "dotted names relative to the root node.\n"
    "\n"
    "Commands:\n"
    "  get [-x | --raw] KEY         print an attribute's value\n"
    "  set [-x] KEY VALUE           replace an attribute's value\n"
    "  set [-x] -f FILE KEY         ... with the value from FILE ('-': stdin)\n"
    "  add [-x] [-t TYPE] KEY [VALUE]\n"
    "  add [-x] [-t TYPE] -f FILE KEY\n"
    "                               create an attribute and its chain of nodes\n"
    "  rm KEY                       remove an attribute or an empty node\n"
    "  exists KEY                   exit 0 if KEY exists, 1 if not\n"
    "  tree [-x] [PREFIX]           draw the subtree with its values\n"
    "  list [-x] [PREFIX]           print 'key = value' for every attribute\n"
    "  info                         print the library's banner and FRU kinds\n"
    "  watch [--json] [PREFIX]      print each change as the daemon makes it\n"
    "  fault add RULE | list | clear [ID]\n"
    "                               the daemon's fault rules (zemdbd(8))\n"
    "\n"
    "Options:\n"
    "  -r, --root-node NODE  resolve keys under NODE, an existing node's full\n"
    "                        name, instead of the system's default root\n"
    "  -x, --hex             values are given and shown as hex digits\n"
    "      --raw             get: write the value's bytes as they are\n"
    "  -f, --file FILE       take the value from FILE\n"
    "  -t, --type TYPE       add: the attribute's type code (default 0)\n"
    "  -v, --verbose         show the library's log lines on stderr\n"
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "\n"
    "Values print as text when they are printable, as hex otherwise.\n"
    "Exit status: 0 done, 1 failure (exists: absent), 2 usage, 3 no such\n"
    "attribute, 4 no database on this system, 5 already present, 6 not\n"
    "permitted, 7 the database service is not running.  See zemdb(1).\n";

enum OptionBit : unsigned {
  kOptRoot = 1u << 0,
  kOptHex = 1u << 1,
  kOptRaw = 1u << 2,
  kOptFile = 1u << 3,
  kOptType = 1u << 4,
};

struct Options {
  unsigned given = 0;  // OptionBit
  bool verbose = false;
  std::string root_node;
  std::string file;
  int type = 0;
};

struct Command {
  const char *name;
  int min_args;
  int max_args;
  unsigned allowed;  // OptionBit
  int (*run)(const Options &, const std::vector<std::string> &);
};

int usage_error(const std::string &message) {
  fprintf(stderr, "zemdb: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

int report(int code, const std::string &subject, const std::string &what) {
  fprintf(stderr, "zemdb: %s: %s\n", subject.c_str(), what.c_str());
  return code;
}

std::string not_running_message() {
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

// Reads the value of key with its exact length.  The library does not pass
// the length back, so the value is read into a buffer filled with zeros and
// then into one filled with 0xff: the bytes delivered are the same in both,
// those beyond the value differ.  A third read, into zeros again, confirms
// that no writer changed the value in between.
int read_value(const std::string &key, std::string *value, int *error) {
  size_t size = 4096;
  for (int attempt = 0;;) {
    std::vector<unsigned char> zeros(size, 0x00), ones(size, 0xff),
        again(size, 0x00);
    errno = 0;
    int rc = zemdb_get_value(key.c_str(), zeros.data(), size);
    if (rc == ZEMDB_FAILURE && errno == ENOMEM && size < kMaxReadSize) {
      size *= 4;  // the value is longer than the buffer
      continue;
    }
    if (rc == ZEMDB_OK) rc = zemdb_get_value(key.c_str(), ones.data(), size);
    if (rc == ZEMDB_OK) rc = zemdb_get_value(key.c_str(), again.data(), size);
    *error = errno;
    if (rc != ZEMDB_OK) {
      // A value that grew past the buffer between the reads.
      if (rc == ZEMDB_FAILURE && *error == ENOMEM && size < kMaxReadSize) {
        size *= 4;
        continue;
      }
      return rc;
    }
    size_t length = size;
    while (length > 0 && zeros[length - 1] != ones[length - 1]) --length;
    const bool steady = zeros == again &&
                        std::equal(zeros.begin(), zeros.begin() + length,
                                   ones.begin());
    if (steady || ++attempt == 8) {
      value->assign(reinterpret_cast<const char *>(zeros.data()), length);
      return ZEMDB_OK;
    }
  }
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

int cmd_get(const Options &options, const std::vector<std::string> &args) {
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  const std::string &key = args[0];
  std::string value;
  int error = 0;
  const int rc = read_value(key, &value, &error);
  switch (rc) {
    case ZEMDB_OK:
      break;
    case ZEMDB_UNSUPPORTED:
      return report(kExitUnsupported, key, "no database on this system");
    case ZEMDB_NOT_FOUND:
      if (service_down()) return report(kExitNoService, key, not_running_message());
      return report(kExitNotFound, key, "no such attribute");
    default:
      if (service_down()) return report(kExitNoService, key, not_running_message());
      if (error == EISDIR)
        return report(kExitFailure, key, "a node, not an attribute");
      if (error == EACCES || error == EPERM)
        return report(kExitPermission, key, "not permitted");
      if (error == ENOMEM) return report(kExitFailure, key, "value too large");
      return report(kExitFailure, key, "cannot read: " + error_text(error));
  }
  if (options.given & kOptRaw) {
    write_out(value);
  } else {
    write_out(display_value(value, options.given & kOptHex));
    write_out("\n");
  }
  return kExitOk;
}

int cmd_set(const Options &options, const std::vector<std::string> &args) {
  const bool from_file = options.given & kOptFile;
  if (from_file == (args.size() == 2))
    return usage_error(from_file ? "set takes a VALUE or -f FILE, not both"
                                 : "set needs a VALUE or -f FILE");
  std::string value;
  if (const int rc = value_from(options, from_file ? nullptr : &args[1], &value);
      rc != kExitOk)
    return rc;
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  const std::string &key = args[0];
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
    return report(kExitNotFound, key, "no such attribute");
  if (error == EISDIR)
    return report(kExitFailure, key, "a node, not an attribute");
  if (error == EINVAL)
    return report(kExitFailure, key,
                  "value refused (" + std::to_string(value.size()) +
                      " bytes): " + error_text(error));
  return report(kExitFailure, key, "cannot set value: " + error_text(error));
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
  // The library cuts an initial value to the creation area; refusing a
  // longer one keeps the caller's bytes from being lost without a word.
  if (value.size() > ZEMDB_VALUE_MAX)
    return report(kExitFailure, key,
                  "initial value too long (" + std::to_string(value.size()) +
                      " bytes, at most 256); add the attribute, then set it");
  if (const int rc = select_root(options); rc != kExitOk) return rc;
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

int cmd_rm(const Options &options, const std::vector<std::string> &args) {
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  const std::string &key = args[0];
  errno = 0;
  const int rc = zemdb_delete_attribute(key.c_str());
  const int error = errno;
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc == ZEMDB_UNSUPPORTED)
    return report(kExitUnsupported, key, "no database on this system");
  if (service_down()) return report(kExitNoService, key, not_running_message());
  if (zemdb_check_presence(key.c_str()) == 0)
    return report(kExitNotFound, key, "no such attribute");
  if (error == EACCES || error == EPERM)
    return not_permitted(key);
  if (error == ENOTEMPTY) return report(kExitFailure, key, "node not empty");
  return report(kExitFailure, key, "cannot remove: " + error_text(error));
}

int cmd_exists(const Options &options, const std::vector<std::string> &args) {
  if (const int rc = select_root(options); rc != kExitOk) return rc;
  const std::string &key = args[0];
  if (zemdb_check_presence(key.c_str()) == 1) return kExitOk;
  // Absent, as the library answers; say so when the reason is that there is
  // no database to ask.
  if (service_down()) report(kExitFailure, key, not_running_message());
  return kExitFailure;
}

int cmd_info(const Options &, const std::vector<std::string> &) {
  const auto &stamp = tovik_2e746730_libzemdb_sw_version;
  const std::string_view banner(stamp.banner,
                                strnlen(stamp.banner, sizeof(stamp.banner)));
  write_out(banner);
  if (!banner.empty() && banner.back() != '\n') write_out("\n");
  write_out("FRU kind names:");
  for (const char *name : fru_zemdb_names) {
    write_out(" ");
    write_out(name);
  }
  write_out("\n");
  return kExitOk;
}

// The entry a `tree` or `list` starts from, read from the published tree.
int load_listing(const Options &options, const std::vector<std::string> &args,
                 Entry *top, std::string *prefix) {
  *prefix = args.empty() ? "" : args[0];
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

void list_entry(const Entry &entry, const std::string &key, bool hex) {
  if (!entry.node) {
    write_out(key + " = " + display_value(entry.value, hex) + "\n");
    return;
  }
  for (const Entry &child : entry.children)
    list_entry(child, key.empty() ? child.name : key + "." + child.name, hex);
}

int cmd_list(const Options &options, const std::vector<std::string> &args) {
  Entry top;
  std::string prefix;
  if (const int rc = load_listing(options, args, &top, &prefix); rc != kExitOk)
    return rc;
  list_entry(top, prefix, options.given & kOptHex);
  return kExitOk;
}

struct TreeGlyphs {
  const char *branch, *last, *pipe, *blank;
};

struct TreeCounts {
  unsigned long nodes = 0, attributes = 0;
};

void draw_entry(const Entry &entry, const std::string &indent,
                const TreeGlyphs &glyphs, bool hex, TreeCounts *counts) {
  for (size_t i = 0; i < entry.children.size(); ++i) {
    const Entry &child = entry.children[i];
    const bool last = i + 1 == entry.children.size();
    std::string line = indent + (last ? glyphs.last : glyphs.branch) + child.name;
    if (child.node) {
      ++counts->nodes;
    } else {
      ++counts->attributes;
      line += " = " + display_value(child.value, hex);
    }
    write_out(line + "\n");
    if (child.node)
      draw_entry(child, indent + (last ? glyphs.blank : glyphs.pipe), glyphs,
                 hex, counts);
  }
}

int cmd_tree(const Options &options, const std::vector<std::string> &args) {
  Entry top;
  std::string prefix;
  if (const int rc = load_listing(options, args, &top, &prefix); rc != kExitOk)
    return rc;
  const bool hex = options.given & kOptHex;
  // As tree(1): line drawing in a UTF-8 locale, ASCII in any other.
  const bool utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  const TreeGlyphs glyphs =
      utf8 ? TreeGlyphs{"\u251c\u2500\u2500 ", "\u2514\u2500\u2500 ",
                        "\u2502   ", "    "}
           : TreeGlyphs{"|-- ", "`-- ", "|   ", "    "};
  TreeCounts counts;
  if (top.node) {
    write_out(top.name + "\n");
    draw_entry(top, "", glyphs, hex, &counts);
  } else {
    ++counts.attributes;
    write_out(top.name + " = " + display_value(top.value, hex) + "\n");
  }
  write_out("\n" + std::to_string(counts.nodes) +
            (counts.nodes == 1 ? " node, " : " nodes, ") +
            std::to_string(counts.attributes) +
            (counts.attributes == 1 ? " attribute\n" : " attributes\n"));
  return kExitOk;
}

constexpr Command kCommands[] = {
    {"get", 1, 1, kOptRoot | kOptHex | kOptRaw, cmd_get},
    {"set", 1, 2, kOptRoot | kOptHex | kOptFile, cmd_set},
    {"add", 1, 2, kOptRoot | kOptHex | kOptFile | kOptType, cmd_add},
    {"rm", 1, 1, kOptRoot, cmd_rm},
    {"exists", 1, 1, kOptRoot, cmd_exists},
    {"tree", 0, 1, kOptRoot | kOptHex, cmd_tree},
    {"list", 0, 1, kOptRoot | kOptHex, cmd_list},
    {"info", 0, 0, 0, cmd_info},
};

const char *option_name(unsigned bit) {
  switch (bit) {
    case kOptRoot: return "-r";
    case kOptHex: return "-x";
    case kOptRaw: return "--raw";
    case kOptFile: return "-f";
    default: return "-t";
  }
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

int run(int argc, char **argv) {
  enum { kLongRaw = 256, kLongVersion };
  static const struct option kLongOptions[] = {
      {"root-node", required_argument, nullptr, 'r'},
      {"hex", no_argument, nullptr, 'x'},
      {"raw", no_argument, nullptr, kLongRaw},
      {"file", required_argument, nullptr, 'f'},
      {"type", required_argument, nullptr, 't'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kLongVersion},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":r:xf:t:vh", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'r':
        if (optarg[0] == '\0') return usage_error("-r needs a node name");
        options.given |= kOptRoot;
        options.root_node = optarg;
        break;
      case 'x':
        options.given |= kOptHex;
        break;
      case kLongRaw:
        options.given |= kOptRaw;
        break;
      case 'f':
        options.given |= kOptFile;
        options.file = optarg;
        break;
      case 't':
        options.given |= kOptType;
        if (!parse_type(optarg, &options.type))
          return usage_error(std::string("invalid type: ") + optarg);
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'h':
        fputs(kHelp, stdout);
        return kExitOk;
      case kLongVersion:
        printf("zemdb %s\nlibzemdb %.*s\n", ZEMDB_TOOL_VERSION,
               static_cast<int>(sizeof(tovik_2e746730_libzemdb_sw_version.version)),
               tovik_2e746730_libzemdb_sw_version.version);
        return kExitOk;
      case ':':
        return usage_error(std::string("option ") + argv[optind - 1] +
                           " needs an argument");
      default:
        if (optopt != 0)
          return usage_error(std::string("unknown option -") +
                             static_cast<char>(optopt));
        return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind >= argc) return usage_error("no command given");
  const std::string name = argv[optind++];
  const Command *command = nullptr;
  for (const Command &candidate : kCommands)
    if (name == candidate.name) command = &candidate;
  if (command == nullptr) return usage_error("unknown command '" + name + "'");
  const std::vector<std::string> args(argv + optind, argv + argc);
  const int count = static_cast<int>(args.size());
  if (count < command->min_args)
    return usage_error(name + ": missing operand");
  if (count > command->max_args)
    return usage_error(name + ": too many operands");
  for (unsigned bit = 1; bit <= kOptType; bit <<= 1)
    if ((options.given & bit) && !(command->allowed & bit))
      return usage_error(std::string("option ") + option_name(bit) +
                         " does not apply to " + name);
  if ((options.given & kOptHex) && (options.given & kOptRaw))
    return usage_error("-x and --raw exclude each other");

  // The library logs with the caller's settings: with -v its lines reach
  // stderr as well, every priority included.
  openlog("zemdb", options.verbose ? LOG_PERROR : LOG_PID, LOG_USER);
  int rc = command->run(options, args);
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
  if (argc > 1 && zemdb_tool::is_daemon_command(argv[1]))
    return zemdb_tool::run_daemon_command(argc - 1, argv + 1);
  return zemdb_tool::run(argc, argv);
}
