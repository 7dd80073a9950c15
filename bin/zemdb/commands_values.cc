// commands_values.cc: zemdb(1)'s commands on one key at a time: get, set,
// add, rm and exists, through the library's calls.
#include <errno.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zemdb.h>

#include "command.h"
#include "lock_wait.h"
#include "database.h"
#include "published_tree.h"
#include "report.h"
#include "value.h"

namespace zemdb_tool {
namespace {

// The library's limits on a creation, as zemdb.h states them.
constexpr size_t kMaxNameLength = ZEMDB_NAME_MAX - 1;
constexpr int kMinComponents = 2;
constexpr int kMaxComponents = 15;

bool refused_for_rights(int error) { return error == EACCES || error == EPERM; }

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

// The value of a set or add: the argument, or the file's bytes; hex text
// with -x.  Returns an exit code, kExitOk when *bytes holds the value.
int value_from(const Options &options, const std::string *argument,
               std::string *bytes) {
  std::string text;
  if (options.given & kOptFile) {
    int error = 0;
    if (!read_file(options.file, &text, &error))
      return report(kExitFailure, options.file, error_text(error));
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

// Whether a command goes on to its next key after this exit code: not when
// there is no database to ask, or no time left to wait for the lock.
bool stops_the_command(int rc) {
  return rc == kExitNoService || rc == kExitUnsupported || rc == kExitTimeout;
}

// A key found absent: kExitNotFound, said unless -q.
int absent(const Options &options, unsigned action, const std::string &key,
           int error) {
  if (options.given & kOptQuiet) return kExitNotFound;
  return report_failure(action, key, ZEMDB_NOT_FOUND, error);
}

// One value read, reported as `get` reports it; *value holds it on kExitOk.
int get_one(const Options &options, const std::string &key, std::string *value) {
  int error = 0;
  const int rc = read_value(key, value, &error);
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc != ZEMDB_UNSUPPORTED && service_down())
    return report(kExitNoService, key, not_running_message());
  if (rc == ZEMDB_NOT_FOUND) return absent(options, kActRead, key, error);
  return report_failure(kActRead, key, rc, error);
}

int set_one(const Options &options, const std::string &key, const std::string &value) {
  BoundedChange change(program_name(), options.timeout_s);
  if (!change.ready()) return kExitTimeout;
  Creation creation = Creation::kNone;
  int error = 0;
  const int rc = set_or_create(key, value, options.given & kOptCreate, &creation, &error);
  change.done();
  if (rc == ZEMDB_OK) return kExitOk;
  if (creation == Creation::kMade)
    return report(kExitFailure, key,
                  "created, but cannot set its value: " + error_text(error));
  if (creation == Creation::kFailed) {
    if (service_down()) return report(kExitNoService, key, not_running_message());
    return report_failure(kActAdd, key, rc, error);
  }
  if (rc != ZEMDB_UNSUPPORTED) {
    if (service_down()) return report(kExitNoService, key, not_running_message());
    // Absent, whatever else the library's errno says, unless the refusal
    // came first.
    if (!refused_for_rights(error) &&
        (error == ENOENT || zemdb_check_presence(key.c_str()) == 0))
      return absent(options, kActSet, key, error);
  }
  return report_failure(kActSet, key, rc, error,
                        std::to_string(value.size()) + " bytes");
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
  BoundedChange change(program_name(), options.timeout_s);
  if (!change.ready()) return kExitTimeout;
  errno = 0;
  const int rc = zemdb_delete_attribute(key.c_str());
  const int error = errno;
  change.done();
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc != ZEMDB_UNSUPPORTED) {
    if (service_down()) return report(kExitNoService, key, not_running_message());
    // Absent, whatever the library's errno: said so before any refusal.
    if (zemdb_check_presence(key.c_str()) == 0)
      return absent(options, kActRemove, key, error);
  }
  return report_failure(kActRemove, key, rc, error);
}

}  // namespace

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
      if (stops_the_command(rc)) break;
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
  BoundedChange change(program_name(), options.timeout_s);
  if (!change.ready()) return kExitTimeout;
  errno = 0;
  const int rc = zemdb_add_attribute(key.c_str(),
                                     has_value ? value.data() : nullptr,
                                     value.size(), options.type);
  const int error = errno;
  change.done();
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc == ZEMDB_UNSUPPORTED || rc == ZEMDB_EXISTS)
    return report_failure(kActAdd, key, rc, error);
  // What the library refuses before it asks the database, as zemdb.h says.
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
  const int type = options.type;
  if (!refused_for_rights(error) &&
      !attribute_type_allowed(type))
    return report(kExitFailure, key,
                  "invalid attribute type " + std::to_string(type) +
                      " (0 to 255, except 3, 8 and 9)");
  return report_failure(kActAdd, key, rc, error);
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
    if (stops_the_command(rc)) break;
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

}  // namespace zemdb_tool
