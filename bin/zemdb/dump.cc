// dump.cc: the dump format's lines, and dump and load through the library.
#include "dump.h"

#include <errno.h>
#include <string.h>

#include <map>
#include <vector>

#include <zemdb.h>

#include "database.h"
#include "exit_codes.h"
#include "failure.h"
#include "lock_wait.h"
#include "published_tree.h"
#include "value.h"

namespace zemdb_tool {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int kMaxComponents = 15;
constexpr size_t kMaxNameLength = ZEMDB_NAME_MAX - 1;
constexpr char kUnknownType[] = "unknown";
// The type an attribute of unknown type is created with.
constexpr int kLoadedUnknownType = 0;

void append_escape(std::string *out, unsigned char b) {
  *out += "\\x";
  out->push_back(kHexDigits[b >> 4]);
  out->push_back(kHexDigits[b & 0x0fu]);
}

// Printable UTF-8 sequences are kept as they are; is_text tells them.
size_t printable_run(std::string_view s) {
  for (size_t len = 2; len <= 4 && len <= s.size(); ++len)
    if (is_text(s.substr(0, len))) return len;
  return 0;
}

std::string escape_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b > 0x20 && b < 0x7f && b != '"' && b != '#' && b != '=' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b >= 0x80 && printable_run(name.substr(i)) > 0) {
      const size_t len = printable_run(name.substr(i));
      out.append(name.substr(i, len));
      i += len;
    } else {
      append_escape(&out, b);
      ++i;
    }
  }
  return out;
}

// The quoted form of bytes, and how many of them needed a \x escape.
std::string quote(std::string_view bytes, size_t *hex_escapes) {
  std::string out = "\"";
  *hex_escapes = 0;
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == '\n') {
      out += "\\n";
      ++i;
    } else if (b == '\t') {
      out += "\\t";
      ++i;
    } else if (b >= 0x20 && b < 0x7f) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b >= 0x80 && printable_run(bytes.substr(i)) > 0) {
      const size_t len = printable_run(bytes.substr(i));
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      append_escape(&out, b);
      ++*hex_escapes;
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The next blank-separated word of *rest.
std::string_view next_word(std::string_view *rest) {
  *rest = trim(*rest);
  size_t end = 0;
  while (end < rest->size() && !is_blank((*rest)[end])) ++end;
  const std::string_view word = rest->substr(0, end);
  rest->remove_prefix(end);
  return word;
}

bool unescape_name(std::string_view word, std::string *name, std::string *error) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out.push_back(word[i]);
      continue;
    }
    if (i + 3 < word.size() && word[i + 1] == 'x' && hex_value(word[i + 2]) >= 0 &&
        hex_value(word[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_value(word[i + 2]) << 4 | hex_value(word[i + 3])));
      i += 3;
      continue;
    }
    *error = "bad escape in name (\\xHH only)";
    return false;
  }
  *name = std::move(out);
  return true;
}

bool parse_quoted(std::string_view text, std::string *bytes, std::string *error) {
  // text starts with '"'.
  std::string out;
  size_t i = 1;
  for (;; ++i) {
    if (i >= text.size()) {
      *error = "unterminated string";
      return false;
    }
    const char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) {
      *error = "unterminated string";
      return false;
    }
    switch (text[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'x':
        if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
          out.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        *error = "bad escape in string (\\\" \\\\ \\n \\t \\xHH)";
        return false;
    }
  }
  if (!trim(text.substr(i + 1)).empty()) {
    *error = "text after the closing quote";
    return false;
  }
  *bytes = std::move(out);
  return true;
}

int components_of(std::string_view key) {
  int n = 1;
  for (char c : key) n += c == '.';
  return n;
}

bool check_name(std::string_view name, std::string *error) {
  const std::string problem = key_problem(name);
  if (problem.empty()) return true;
  *error = escape_name(name) + ": " + problem;
  return false;
}

}  // namespace

std::string format_root(std::string_view node) {
  return "root " + escape_name(node) + "\n";
}

std::string format_node(std::string_view key) {
  return "node " + escape_name(key) + "\n";
}

std::string format_value(int type, std::string_view value) {
  const std::string_view lead = trim_nuls(value);
  size_t escapes = 0;
  std::string text = quote(lead, &escapes);
  // Mostly binary bytes read better as hex.
  if (escapes * 4 > lead.size()) text = "0x" + to_hex(lead);
  const std::string type_text =
      type == kTypeUnknown ? kUnknownType : std::to_string(type);
  return type_text + " " + std::to_string(value.size()) + " " + text;
}

std::string format_name(std::string_view name) { return escape_name(name); }

std::string format_attribute(std::string_view key, int type,
                             std::string_view value) {
  return "attr " + escape_name(key) + " " + format_value(type, value) + "\n";
}

bool parse_dump_line(std::string_view line, DumpLine *out, std::string *error) {
  *out = DumpLine();
  std::string_view rest = trim(line);
  if (rest.empty() || rest.front() == '#' || rest.front() == ';') return true;
  // KEY = VALUE, as sysctl.conf(5) has it: a first word with a '=' before
  // any blank.
  const size_t eq = rest.find('=');
  size_t blank = 0;
  while (blank < rest.size() && !is_blank(rest[blank])) ++blank;
  const std::string_view first = rest.substr(0, blank);
  const bool keyword = first == "root" || first == "node" || first == "attr";
  const std::string_view after_first = trim(rest.substr(blank));
  if (eq != std::string_view::npos &&
      (!keyword || eq < blank ||
       (!after_first.empty() && after_first.front() == '='))) {
    const std::string key(trim(rest.substr(0, eq)));
    out->kind = DumpLine::kAttribute;
    out->plain = true;
    out->key = key;
    out->value = std::string(trim(rest.substr(eq + 1)));
    out->length = out->value.size();
    if (!check_name(key, error)) return false;
    if (components_of(key) < 2 || components_of(key) > kMaxComponents) {
      *error = key + ": a key needs 2 to 15 components";
      return false;
    }
    if (out->length > kMaxValueLength) {
      *error = key + ": value longer than 65536 bytes";
      return false;
    }
    return true;
  }
  const std::string_view word = next_word(&rest);
  if (!keyword) {
    *error = "not an entry: 'root', 'node', 'attr' or KEY = VALUE";
    return false;
  }
  const std::string_view name_word = next_word(&rest);
  if (name_word.empty()) {
    *error = std::string(word) + " without a name";
    return false;
  }
  if (!unescape_name(name_word, &out->key, error)) return false;
  if (!check_name(out->key, error)) return false;
  const int components = components_of(out->key);
  if (word == "root" || word == "node") {
    if (!trim(rest).empty()) {
      *error = std::string(word) + " takes one name";
      return false;
    }
    out->kind = word == "root" ? DumpLine::kRoot : DumpLine::kNode;
    // A node is made with an attribute of its own inside it, so it can be
    // at most 14 components deep.
    if (out->kind == DumpLine::kNode && components > kMaxComponents - 1) {
      *error = out->key + ": a node can be at most 14 components deep";
      return false;
    }
    return true;
  }
  out->kind = DumpLine::kAttribute;
  if (components < 2 || components > kMaxComponents) {
    *error = out->key + ": a key needs 2 to 15 components";
    return false;
  }
  const std::string type_word(next_word(&rest)), length_word(next_word(&rest));
  char *end;
  errno = 0;
  const bool unknown = type_word == kUnknownType;
  const long type = unknown ? kTypeUnknown : strtol(type_word.c_str(), &end, 10);
  if (!unknown && (type_word.empty() || *end != '\0' || errno != 0 || type < 0 ||
                   type > 255 || type == 3 || type == 8 || type == 9)) {
    *error = out->key + ": bad type '" + type_word + "' (0 to 255, except 3, 8 and 9)";
    return false;
  }
  errno = 0;
  const unsigned long long length = strtoull(length_word.c_str(), &end, 10);
  if (length_word.empty() || length_word[0] == '-' || *end != '\0' || errno != 0 ||
      length > kMaxValueLength) {
    *error = out->key + ": bad length '" + length_word + "' (0 to 65536)";
    return false;
  }
  rest = trim(rest);
  std::string bytes;
  if (!rest.empty() && rest.front() == '"') {
    if (!parse_quoted(rest, &bytes, error)) {
      *error = out->key + ": " + *error;
      return false;
    }
  } else if (rest.size() >= 2 && rest[0] == '0' && rest[1] == 'x') {
    std::string_view digits = rest.substr(2);
    if (digits.size() % 2 != 0) {
      *error = out->key + ": odd number of hex digits";
      return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      const int hi = hex_value(digits[i]), lo = hex_value(digits[i + 1]);
      if (hi < 0 || lo < 0) {
        *error = out->key + ": not a hex digit in the value";
        return false;
      }
      bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
  } else {
    *error = out->key + ": no value (\"text\" or 0xHEX)";
    return false;
  }
  if (bytes.size() > length) {
    *error = out->key + ": value of " + std::to_string(bytes.size()) +
             " bytes is longer than its length " + std::to_string(length);
    return false;
  }
  out->type = static_cast<int>(type);
  out->length = static_cast<size_t>(length);
  bytes.resize(out->length, '\0');
  out->value = std::move(bytes);
  return true;
}

namespace {

// Appends the lines of entry (named key) and everything under it.
int dump_entry(const Entry &entry, const std::string &key, std::string *out,
               std::string *error) {
  if (entry.node) {
    if (!key.empty()) *out += format_node(key);
    for (const Entry &child : entry.children) {
      const int rc = dump_entry(child, key.empty() ? child.name : key + "." + child.name,
                                out, error);
      if (rc != kExitOk) return rc;
    }
    return kExitOk;
  }
  // The value as any client reads it; the listing gave the name and type.
  std::string value;
  int err = 0;
  const int rc = read_value(key, &value, &err);
  if (rc == ZEMDB_NOT_FOUND) return kExitOk;  // removed since the listing
  if (rc != ZEMDB_OK) {
    const Failure failure = describe_failure(kActRead, rc, err);
    *error = key + ": " + failure.words;
    return failure.exit_code;
  }
  *out += format_attribute(key, entry.type, value);
  return kExitOk;
}

struct Planned {
  size_t line;
  DumpLine entry;
  std::string root;
  bool present = false;
};

// The database's entries under a root, by key: true for a node.
using Present = std::map<std::string, bool>;

void collect(const Entry &entry, const std::string &key, Present *present) {
  if (!key.empty()) (*present)[key] = entry.node;
  for (const Entry &child : entry.children)
    collect(child, key.empty() ? child.name : key + "." + child.name, present);
}

std::string parent_of(const std::string &key) {
  const size_t dot = key.rfind('.');
  return dot == std::string::npos ? "" : key.substr(0, dot);
}

constexpr char kNotRunning[] = "the database service zemdbd is not running";

// Whether the stand-in is away: its sockets gone, or its tree not published
// (it is starting or stopping, as in a restart).
bool service_away() {
  const Service s = probe_service();
  if (s == Service::kNotRunning) return true;
  std::string flag;
  return s != Service::kUnknown && read_attribute("hw.re.zemdb_present", &flag) == ENOENT;
}

}  // namespace

int dump_database(const std::string &root, bool root_line,
                  const std::string &prefix, std::string *out,
                  std::string *error) {
  Entry top;
  const std::string full = prefix.empty() ? root : root + "." + prefix;
  const int rc = read_subtree(full, &top);
  if (rc != 0) {
    *error = (prefix.empty() ? root : prefix) + ": " +
             (rc == ENOENT || rc == ENOTDIR ? "no such node or attribute" : strerror(rc));
    return rc == ENOENT || rc == ENOTDIR ? kExitNotFound : kExitFailure;
  }
  std::string text = root_line ? format_root(root) : "";
  const int drc = dump_entry(top, prefix, &text, error);
  if (drc != kExitOk) return drc;
  *out = std::move(text);
  return kExitOk;
}

int load_database(const std::string &text, const LoadOptions &options,
                  std::string *error) {
  const std::string &name = options.name;
  auto at = [&](size_t line) { return name + ":" + std::to_string(line) + ": "; };
  // First the whole file, line by line.
  std::vector<Planned> plan;
  std::vector<std::pair<size_t, std::string>> roots;  // line, node
  std::string root = options.root;
  roots.emplace_back(0, root);
  std::map<std::pair<std::string, std::string>, size_t> seen;
  size_t line_no = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_no;
    DumpLine parsed;
    std::string why;
    if (!parse_dump_line(line, &parsed, &why)) {
      *error = at(line_no) + why;
      return kExitFailure;
    }
    if (parsed.kind == DumpLine::kBlank) continue;
    if (parsed.kind == DumpLine::kRoot) {
      root = parsed.key;
      roots.emplace_back(line_no, root);
      continue;
    }
    if (root.size() + 1 + parsed.key.size() > kMaxNameLength) {
      *error = at(line_no) + parsed.key + ": name too long with the root node " +
               root + " (at most 255 characters)";
      return kExitFailure;
    }
    const auto inserted = seen.emplace(std::make_pair(root, parsed.key), line_no);
    if (!inserted.second) {
      *error = at(line_no) + parsed.key + ": given twice (first on line " +
               std::to_string(inserted.first->second) + ")";
      return kExitFailure;
    }
    plan.push_back(Planned{line_no, std::move(parsed), root});
  }
  // An attribute cannot hold anything.
  std::map<size_t, const Planned *> by_line;
  for (const Planned &p : plan) by_line[p.line] = &p;
  for (const Planned &p : plan) {
    for (std::string up = parent_of(p.entry.key); !up.empty(); up = parent_of(up)) {
      const auto it = seen.find({p.root, up});
      if (it == seen.end()) continue;
      const Planned *other = by_line[it->second];
      if (other->entry.kind == DumpLine::kAttribute) {
        *error = at(p.line) + p.entry.key + ": under the attribute " + up +
                 " of line " + std::to_string(other->line);
        return kExitFailure;
      }
    }
  }
  // Then the database: every root must exist, and what is there already.
  std::map<std::string, Present> present;
  for (const auto &[line, node] : roots) {
    if (present.count(node) != 0) continue;
    Entry top;
    const int rc = read_subtree(node, &top);
    if (rc != 0 || !top.node) {
      if (line == 0 && plan.empty()) break;
      if (rc != 0 && service_away()) {
        *error = (line == 0 ? name + ": " : at(line)) + kNotRunning;
        return kExitNoService;
      }
      *error = (line == 0 ? name + ": " : at(line)) + node + ": " +
               (rc == 0 ? "not a node" : rc == ENOENT ? "no such node" : strerror(rc));
      return rc == ENOENT ? kExitNotFound : kExitFailure;
    }
    collect(top, "", &present[node]);
  }
  for (Planned &p : plan) {
    const Present &there = present[p.root];
    const auto it = there.find(p.entry.key);
    const bool is_node = p.entry.kind == DumpLine::kNode;
    if (it != there.end()) {
      if (!options.replace) {
        *error = at(p.line) + p.entry.key + ": already present";
        return kExitExists;
      }
      if (it->second != is_node) {
        *error = at(p.line) + p.entry.key + ": " +
                 (it->second ? "a node in the database" : "an attribute in the database");
        return kExitFailure;
      }
      p.present = true;
    }
    for (std::string up = parent_of(p.entry.key); !up.empty(); up = parent_of(up)) {
      const auto up_it = there.find(up);
      if (up_it != there.end() && !up_it->second) {
        *error = at(p.line) + p.entry.key + ": under the attribute " + up +
                 " of the database";
        return kExitFailure;
      }
    }
  }
  // Then the changes, in file order.
  std::string current = options.root;
  for (const Planned &p : plan) {
    const std::string &key = p.entry.key;
    auto failed = [&](const std::string &what, int rc, int err) {
      // A daemon that went away in the middle (a restart) is named, not
      // what its going left (ENOENT, ECONNRESET).
      const bool gone = service_away();
      const Failure failure = describe_failure(kActLoad, rc, err);
      *error = at(p.line) + key + ": " +
               (gone ? std::string(kNotRunning) : what + ": " + failure.words) +
               "; the entries of the lines before it are loaded";
      return gone ? kExitNoService : failure.exit_code;
    };
    if (p.root != current) {
      errno = 0;
      const int rc = zemdb_set_rootnode(p.root.c_str());
      if (rc != ZEMDB_OK) return failed("cannot choose the root node " + p.root, rc, errno);
      current = p.root;
    }
    if (p.entry.kind == DumpLine::kNode) {
      if (p.present || zemdb_check_presence(key.c_str()) == 1) continue;
      // The library makes nodes only on the way to an attribute: one made
      // and removed again leaves the node, empty.
      std::string placeholder = key + ".zemdb-load";
      for (int n = 1; zemdb_check_presence(placeholder.c_str()) == 1; ++n)
        placeholder = key + ".zemdb-load" + std::to_string(n);
      BoundedChange change(options.program, options.timeout_s);
      if (!change.ready()) {
        *error = at(p.line) + key + ": timed out; the entries of the lines before it are loaded";
        return kExitTimeout;
      }
      errno = 0;
      int rc = zemdb_add_attribute(placeholder.c_str(), nullptr, 0, 0);
      if (rc != ZEMDB_OK) return failed("cannot create the node", rc, errno);
      errno = 0;
      rc = zemdb_delete_attribute(placeholder.c_str());
      if (rc != ZEMDB_OK) return failed("cannot remove " + placeholder, rc, errno);
      continue;
    }
    BoundedChange change(options.program, options.timeout_s);
    if (!change.ready()) {
      *error = at(p.line) + key + ": timed out; the entries of the lines before it are loaded";
      return kExitTimeout;
    }
    if (p.present) {
      errno = 0;
      const int rc = zemdb_delete_attribute(key.c_str());
      if (rc != ZEMDB_OK) return failed("cannot remove the old attribute", rc, errno);
    }
    // A creation holds the whole 256-byte area; any other length is then
    // written exactly.
    const std::string &value = p.entry.value;
    const bool whole_area = value.size() == ZEMDB_VALUE_MAX;
    errno = 0;
    const int type =
        p.entry.type == kTypeUnknown ? kLoadedUnknownType : p.entry.type;
    int rc = zemdb_add_attribute(key.c_str(), whole_area ? value.data() : nullptr,
                                 whole_area ? value.size() : 0, type);
    if (rc != ZEMDB_OK) return failed("cannot create", rc, errno);
    if (!whole_area) {
      errno = 0;
      rc = zemdb_set_value(key.c_str(), value.data(), value.size());
      if (rc != ZEMDB_OK) return failed("created, but cannot set its value", rc, errno);
    }
  }
  return kExitOk;
}

}  // namespace zemdb_tool
