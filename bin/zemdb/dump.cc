// dump.cc: the dump format's lines, written and parsed, and dump and load
// through the library, as any client could make them.
#include "dump.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdint.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zemdb.h>

#include "change_batch.h"
#include "database.h"
#include "exit_codes.h"
#include "failure.h"
#include "libzemdb/zemdb_record.h"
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

// Appends name as a line has it to *out.
void append_name(std::string *out, std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b > 0x20 && b < 0x7f && b != '"' && b != '#' && b != '=' && b != '\\') {
      out->push_back(static_cast<char>(b));
      ++i;
    } else if (b >= 0x80 && printable_run(name.substr(i)) > 0) {
      const size_t len = printable_run(name.substr(i));
      out->append(name.substr(i, len));
      i += len;
    } else {
      append_escape(out, b);
      ++i;
    }
  }
}

std::string escape_name(std::string_view name) {
  std::string out;
  append_name(&out, name);
  return out;
}

// Appends the quoted form of bytes to *out, and says how many of them
// needed a \x escape.
void append_quoted(std::string *out, std::string_view bytes, size_t *hex_escapes) {
  out->push_back('"');
  *hex_escapes = 0;
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '"' || b == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(b));
      ++i;
    } else if (b == '\n') {
      *out += "\\n";
      ++i;
    } else if (b == '\t') {
      *out += "\\t";
      ++i;
    } else if (b >= 0x20 && b < 0x7f) {
      out->push_back(static_cast<char>(b));
      ++i;
    } else if (b >= 0x80 && printable_run(bytes.substr(i)) > 0) {
      const size_t len = printable_run(bytes.substr(i));
      out->append(bytes.substr(i, len));
      i += len;
    } else {
      append_escape(out, b);
      ++*hex_escapes;
      ++i;
    }
  }
  out->push_back('"');
}

void append_number(std::string *out, long long n) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), n);
  out->append(digits, static_cast<size_t>(r.ptr - digits));
}

// Appends an attribute's "TYPE LENGTH VALUE" to *out.
void append_value(std::string *out, int type, std::string_view value) {
  if (type == kTypeUnknown)
    *out += kUnknownType;
  else
    append_number(out, type);
  out->push_back(' ');
  append_number(out, static_cast<long long>(value.size()));
  out->push_back(' ');
  const std::string_view lead = trim_nuls(value);
  const size_t start = out->size();
  size_t escapes = 0;
  append_quoted(out, lead, &escapes);
  // Mostly binary bytes read better as hex.
  if (escapes * 4 > lead.size()) {
    out->resize(start);
    *out += "0x";
    for (char c : lead) {
      const auto b = static_cast<unsigned char>(c);
      out->push_back(kHexDigits[b >> 4]);
      out->push_back(kHexDigits[b & 0x0fu]);
    }
  }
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

// The name a line's word writes, into *name (whose room is reused).
bool unescape_name(std::string_view word, std::string *name, std::string *error) {
  name->clear();
  for (size_t i = 0; i < word.size(); ++i) {
    const size_t plain = word.find('\\', i);
    if (plain == std::string_view::npos) {
      name->append(word.substr(i));
      break;
    }
    name->append(word.substr(i, plain - i));
    i = plain;
    if (i + 3 < word.size() && word[i + 1] == 'x' && hex_value(word[i + 2]) >= 0 &&
        hex_value(word[i + 3]) >= 0) {
      name->push_back(static_cast<char>(hex_value(word[i + 2]) << 4 | hex_value(word[i + 3])));
      i += 3;
      continue;
    }
    *error = "bad escape in name (\\xHH only)";
    return false;
  }
  return true;
}

// The bytes of a quoted value, into *bytes (whose room is reused).
bool parse_quoted(std::string_view text, std::string *bytes, std::string *error) {
  // text starts with '"'.
  bytes->clear();
  size_t i = 1;
  for (;; ++i) {
    // The run up to the next quote or escape, at once.
    size_t stop = i;
    while (stop < text.size() && text[stop] != '"' && text[stop] != '\\') ++stop;
    bytes->append(text.substr(i, stop - i));
    i = stop;
    if (i >= text.size()) {
      *error = "unterminated string";
      return false;
    }
    if (text[i] == '"') break;
    if (++i >= text.size()) {
      *error = "unterminated string";
      return false;
    }
    switch (text[i]) {
      case '"': bytes->push_back('"'); break;
      case '\\': bytes->push_back('\\'); break;
      case 'n': bytes->push_back('\n'); break;
      case 't': bytes->push_back('\t'); break;
      case 'x':
        if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
          bytes->push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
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
  std::string line;
  append_node(&line, key);
  return line;
}

void append_node(std::string *line, std::string_view key) {
  *line += "node ";
  append_name(line, key);
  line->push_back('\n');
}

std::string format_value(int type, std::string_view value) {
  std::string out;
  append_value(&out, type, value);
  return out;
}

std::string format_name(std::string_view name) { return escape_name(name); }

std::string format_change(std::string_view name, const ChangeEntry *before,
                          const ChangeEntry *after) {
  const ChangeEntry &shown = before != nullptr ? *before : *after;
  std::string line = std::string(before == nullptr ? "add" : after == nullptr ? "rm" : "set") +
                     (shown.node ? " node " : " attr ") + escape_name(name);
  if (!shown.node) line += " " + format_value(shown.type, shown.value);
  if (before != nullptr && after != nullptr) line += " -> " + format_value(after->type, after->value);
  return line;
}

std::string format_attribute(std::string_view key, int type,
                             std::string_view value) {
  std::string line;
  append_attribute(&line, key, type, value);
  return line;
}

void append_attribute(std::string *line, std::string_view key, int type,
                      std::string_view value) {
  *line += "attr ";
  append_name(line, key);
  line->push_back(' ');
  append_value(line, type, value);
  line->push_back('\n');
}

bool parse_dump_line(std::string_view line, DumpLine *out, std::string *error) {
  // The strings keep their room, for a caller that parses line after line.
  out->kind = DumpLine::kBlank;
  out->key.clear();
  out->key_text = {};
  out->type = 0;
  out->length = 0;
  out->value.clear();
  out->plain = false;
  std::string_view rest = trim(line);
  if (rest.empty() || rest.front() == '#' || rest.front() == ';') return true;
  // KEY = VALUE, as sysctl.conf(5) has it: a first word with a '=' before
  // any blank.
  size_t blank = 0;
  while (blank < rest.size() && !is_blank(rest[blank])) ++blank;
  const std::string_view first = rest.substr(0, blank);
  const bool keyword = first == "root" || first == "node" || first == "attr";
  const std::string_view after_first = trim(rest.substr(blank));
  // After a keyword, which holds none, the first '=' can only be where the
  // next word starts.
  const size_t eq = !keyword ? rest.find('=')
                    : !after_first.empty() && after_first.front() == '='
                        ? static_cast<size_t>(after_first.data() - rest.data())
                        : std::string_view::npos;
  if (eq != std::string_view::npos) {
    out->key_text = trim(rest.substr(0, eq));
    out->kind = DumpLine::kAttribute;
    out->plain = true;
    out->key.assign(out->key_text);
    const std::string &key = out->key;
    out->value.assign(trim(rest.substr(eq + 1)));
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
  out->key_text = name_word;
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
  if (!unknown && (type_word.empty() || *end != '\0' || errno != 0 ||
                   !attribute_type_allowed(type))) {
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
  std::string &bytes = out->value;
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
  return true;
}

namespace {

std::string_view parent_of(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(0, dot);
}

// Whether the stand-in is away: its sockets gone, or its tree not published
// (it is starting or stopping, as in a restart).
bool service_away() {
  const Service s = probe_service();
  if (s == Service::kNotRunning) return true;
  std::string flag;
  return s != Service::kUnknown && read_attribute("hw.re.zemdb_present", &flag) == ENOENT;
}

// A line without its newline.
std::string_view without_newline(const std::string &line) {
  return std::string_view(line).substr(0, line.empty() ? 0 : line.size() - 1);
}

}  // namespace

int dump_database(const std::string &root, bool root_line,
                  const std::string &prefix, const DumpSink &sink,
                  std::string *error) {
  const std::string full = prefix.empty() ? root : root + "." + prefix;
  bool sunk = true;
  auto put = [&](const std::string &line) {
    sunk = sink(line);
    return sunk;
  };
  if (root_line && !put(format_root(root))) {
    *error = "write error";
    return kExitFailure;
  }
  // Each entry as the walk reaches it: nothing of the database is held
  // but the names of the node being walked.  The key and the line are
  // made in place, in room that grows to the longest once.
  std::string key, line;
  const int rc = walk_tree(full, [&](const std::string &below, const Entry &entry) {
    key = prefix;
    if (!prefix.empty() && !below.empty()) key.push_back('.');
    key += below;
    if (entry.node && key.empty()) return true;
    line.clear();
    if (entry.node)
      append_node(&line, key);
    else
      append_attribute(&line, key, entry.type, entry.value);
    return put(line);
  });
  if (rc == 0) return kExitOk;
  if (!sunk) {
    *error = "write error";
    return kExitFailure;
  }
  const Failure failure = describe_failure(kActListPrefix, ZEMDB_FAILURE, rc);
  *error = (prefix.empty() ? root : prefix) + ": " + failure.words;
  return failure.exit_code;
}

int dump_database(const std::string &root, bool root_line,
                  const std::string &prefix, std::string *out,
                  std::string *error) {
  std::string text;
  const int rc = dump_database(root, root_line, prefix,
                               [&](std::string_view line) {
                                 text.append(line);
                                 return true;
                               },
                               error);
  if (rc == kExitOk) *out = std::move(text);
  return rc;
}

namespace {

// What a line of a load does to the database, decided when the file is
// checked.
enum class Step : unsigned char {
  kNone,       // the entry is already as the line says
  kMakeNode,   // a node of its own
  kNodeByNext, // a node the next line's entry, under it, makes
  kCreate,     // an attribute, exactly as the line says
  kSet,        // an attribute's value, set in place, its type kept
  kRecreate,   // an attribute of another type: removed, then made
};

// An entry of the plan, 24 bytes a line: where its key stands in the text,
// as the line writes it (the line is parsed again from there when its
// change is made), and what is to be done.
struct Planned {
  uint64_t key_at;      // the key as written, in the text
  uint64_t line;        // the line's number
  uint32_t root;        // the index of its root node
  uint16_t key_length;  // of the key as written
  Step step;
  bool attribute : 1;   // else a node
  bool verbatim : 1;    // the key as written is the key: no escapes
  // A creation made with the root node two components above its key
  // (Loader::choose_root), as the line before it was.
  bool shortcut : 1;
};
static_assert(sizeof(Planned) == 24, "a plan's entry a line");

// The plan's entries by root and name, for a name given twice and the
// nodes above a key: open addressing over the entries' numbers, each slot
// holding 32 bits of its name's hash beside the number, the names read
// again from the text where the hashes match.  8 bytes a slot, at most 7
// of 10 slots used.
class PlanNames {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The entry of hash for which same(entry) holds, or kNone.
  template <typename Same>
  uint32_t find(uint32_t hash, const Same &same) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return kNone;
      const uint32_t entry = static_cast<uint32_t>(slot) - 1;
      if (static_cast<uint32_t>(slot >> 32) == hash && same(entry)) return entry;
    }
  }

  // entry, below kNone, under hash.
  void insert(uint32_t hash, uint32_t entry) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    place(static_cast<uint64_t>(hash) << 32 | (static_cast<uint64_t>(entry) + 1));
    ++used_;
  }

 private:
  void place(uint64_t slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<uint32_t>(slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<uint64_t> old(slots_.empty() ? 64 : slots_.size() * 2, 0);
    old.swap(slots_);
    for (const uint64_t slot : old)
      if (slot != 0) place(slot);
  }

  std::vector<uint64_t> slots_;  // hash << 32 | (entry + 1); 0 is free
  size_t used_ = 0;
};

// The name two components above key (empty for fewer than three).
std::string_view grandparent(std::string_view key) {
  const size_t last = key.rfind('.');
  if (last == std::string_view::npos) return {};
  const size_t before = key.rfind('.', last - 1);
  return before == std::string_view::npos ? std::string_view() : key.substr(0, before);
}

// What the database holds at a full name, as far as a load is concerned.
enum class Held : unsigned char { kMissing, kNode, kAttribute };

class Loader {
 public:
  Loader(std::string_view text, const LoadOptions &options, std::string *error)
      : text_(text), options_(options), error_(error) {
    roots_.push_back(options.root);
    checked_roots_.push_back(false);
  }

  int run() {
    int rc = check();
    if (rc == kExitOk) rc = apply();
    // The process's root as it was, for what the caller does next.
    if (library_root_ != roots_[0]) zemdb_set_rootnode(roots_[0].c_str());
    return rc;
  }

 private:
  std::string at(size_t line) const {
    return options_.name + ":" + std::to_string(line) + ": ";
  }

  int fail(size_t line, const std::string &what, int code) {
    *error_ = at(line) + what;
    return code;
  }

  // The lines of the text, one at a time: false at its end.
  bool next_line(size_t *start, std::string_view *line, size_t *offset) const {
    if (*start >= text_.size()) return false;
    size_t end = text_.find('\n', *start);
    if (end == std::string_view::npos) end = text_.size();
    *offset = *start;
    *line = text_.substr(*start, end - *start);
    *start = end + 1;
    return true;
  }

  std::string full_name(size_t root, std::string_view key) const {
    std::string full;
    compose(&full, roots_[root], key);
    return full;
  }

  // *out = node "." key, in the room *out has.
  static void compose(std::string *out, std::string_view node, std::string_view key) {
    out->assign(node);
    out->push_back('.');
    out->append(key);
  }

  // The key of p's line (a view into the text, or into room of the loader's
  // own for a key written with escapes, valid until the next call).
  std::string_view key_of(const Planned &p) {
    const std::string_view written = text_.substr(p.key_at, p.key_length);
    if (p.verbatim) return written;
    std::string why;
    unescape_name(written, &escaped_, &why);  // as when its line was checked
    return escaped_;
  }

  // p's line, parsed again into parsed_.
  bool reparse(const Planned &p, std::string *why) {
    size_t begin = text_.rfind('\n', p.key_at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = text_.find('\n', p.key_at);
    if (end == std::string_view::npos) end = text_.size();
    return parse_dump_line(text_.substr(begin, end - begin), &parsed_, why);
  }

  // Makes root the library's root node, as the line's keys need it.
  int use_root(size_t root, size_t line) {
    if (roots_[root] == library_root_) return kExitOk;
    errno = 0;
    const int rc = zemdb_set_rootnode(roots_[root].c_str());
    const int err = errno;
    if (rc != ZEMDB_OK) {
      const Failure failure = describe_failure(kActLoad, rc, err);
      *error_ = (line == 0 ? options_.name + ": " : at(line)) +
                "cannot choose the root node " + roots_[root] + ": " + failure.words;
      return failure.exit_code;
    }
    library_root_ = roots_[root];
    return kExitOk;
  }

  // The library makes an attribute by a request for each node of its key
  // and one for the attribute: under a root node closer to it, the key is
  // shorter and so is the chain.  Where a run of creations shares the node
  // two components above their keys, that node, made by the first of
  // them, is the root of the others, as long as the requests a run saves
  // outweigh the two root registrations it costs.
  static constexpr size_t kShortcutSaving = 8;

  // Ends the run of creations from run_begin_ to the plan's end, marking
  // what may take the short way.
  void end_run() {
    const size_t length = plan_.size() - run_begin_;
    if (length > 1 && (length - 1) * run_saving_ >= kShortcutSaving)
      for (size_t i = run_begin_ + 1; i < plan_.size(); ++i) plan_[i].shortcut = true;
  }

  // Before the plan takes the entry of key under root: it continues the run
  // when it is a creation under the same node two components up, else it
  // ends the run and begins the next.
  void before_entry(size_t root, const std::string &key, bool creation) {
    const std::string_view up = creation ? grandparent(key) : std::string_view();
    if (run_begin_ < plan_.size() && plan_[run_begin_].root == root && !up.empty() &&
        up == run_grand_)
      return;
    end_run();
    run_begin_ = plan_.size();
    run_grand_ = std::string(up);
    run_saving_ = static_cast<size_t>(std::count(key.begin(), key.end(), '.')) - 1;
  }

  // Chooses the root for p's entry, key: kExitOk with the key to give the
  // library in *call_key.
  int choose_root(const Planned &p, const std::string &key, std::string *call_key) {
    *call_key = key;
    if (p.shortcut) {
      const std::string_view up = grandparent(key);
      const std::string node = roots_[p.root] + "." + std::string(up);
      if (node == library_root_ || zemdb_set_rootnode(node.c_str()) == ZEMDB_OK) {
        library_root_ = node;
        *call_key = key.substr(up.size() + 1);
        return kExitOk;
      }
      // Gone since the run's first creation: the long way, which says why.
    }
    return use_root(p.root, p.line);
  }

  // Whether the library counts the database present, as its support probe
  // reads the flag (a read of 0 is none; anything else, or no read, is
  // one): to a library that does not, every name is missing.
  bool library_supported() {
    if (supported_ < 0) {
      std::string flag;
      int32_t present = 1;
      if (read_attribute(ZEMDB_SYSCTL_PRESENT, &flag) == 0)
        memcpy(&present, flag.data(), std::min(flag.size(), sizeof(present)));
      supported_ = present != 0;
    }
    return supported_ != 0;
  }

  // What the database holds at key under root, read for this name alone:
  // the daemon's read index where it answers for the tree (as dump reads
  // it); else the library's presence test, and the published tree for
  // what is there.
  int held(size_t root, std::string_view key, size_t line, Held *what, Entry *entry) {
    compose(&full_, roots_[root], key);
    if (library_supported()) {
      const int rc = read_indexed_entry(full_, entry);
      if (rc == 0 || rc == ENOENT) {
        *what = rc == ENOENT ? Held::kMissing : entry->node ? Held::kNode : Held::kAttribute;
        return kExitOk;
      }
    }
    if (const int rc = use_root(root, line); rc != kExitOk) return rc;
    *what = Held::kMissing;
    if (zemdb_check_presence(std::string(key).c_str()) == 0) return kExitOk;
    const int rc = read_one(full_, entry);
    if (rc == ENOENT || rc == ENOTDIR) return kExitOk;
    if (rc != 0)
      return fail(line, std::string(key) + ": cannot read: " + strerror(rc), kExitFailure);
    *what = entry->node ? Held::kNode : Held::kAttribute;
    return kExitOk;
  }

  // A root node named by the file, or the first one, checked once.
  int check_root(size_t root, size_t line) {
    if (checked_roots_[root]) return kExitOk;
    Entry top;
    const int rc = read_one(roots_[root], &top);
    if (rc != 0 && service_away()) {
      *error_ = (line == 0 ? options_.name + ": " : at(line)) + not_running_message();
      return kExitNoService;
    }
    if (rc != 0 || !top.node) {
      *error_ = (line == 0 ? options_.name + ": " : at(line)) + roots_[root] + ": " +
                (rc == 0 ? "not a node" : rc == ENOENT ? "no such node" : strerror(rc));
      return rc == ENOENT ? kExitNotFound : kExitFailure;
    }
    checked_roots_[root] = true;
    return kExitOk;
  }

  static uint32_t hash_of(size_t root, std::string_view key) {
    const uint64_t h = std::hash<std::string_view>()(key) ^ (root * 0x9e3779b97f4a7c15ull);
    return static_cast<uint32_t>(h ^ h >> 32);
  }

  // The plan's entry for key under root, or null.
  const Planned *find(size_t root, std::string_view key) {
    const uint32_t i = names_.find(hash_of(root, key), [&](uint32_t entry) {
      const Planned &p = plan_[entry];
      return p.root == root && key_of(p) == key;
    });
    return i == PlanNames::kNone ? nullptr : &plan_[i];
  }

  // Whether a missing key can be made: no node above it is an attribute,
  // in the file or in the database.
  int check_above(size_t root, std::string_view key, size_t line) {
    for (std::string_view up = parent_of(key); !up.empty(); up = parent_of(up)) {
      if (const Planned *p = find(root, up)) {
        if (p->attribute)
          return fail(line, std::string(key) + ": under the attribute " + std::string(up) +
                                " of line " + std::to_string(p->line),
                      kExitFailure);
        return kExitOk;  // a node the file names was checked on its line
      }
      compose(&full_, roots_[root], up);
      auto cached = above_.find(full_);
      if (cached == above_.end()) {
        const std::string full = full_;
        Held what;
        if (const int rc = held(root, up, line, &what, &above_entry_); rc != kExitOk) return rc;
        cached = above_.emplace(full, what).first;
      }
      if (cached->second == Held::kAttribute)
        return fail(line, std::string(key) + ": under the attribute " + std::string(up) +
                              " of the database",
                    kExitFailure);
      if (cached->second == Held::kNode) return kExitOk;
    }
    return kExitOk;
  }

  // A node to be made on its own: its name must leave room for the
  // attribute that makes it.
  int settle_pending() {
    if (pending_ == kNoPending) return kExitOk;
    Planned &p = plan_[pending_];
    pending_ = kNoPending;
    if (p.step != Step::kMakeNode) return kExitOk;
    const size_t length = roots_[p.root].size() + 1 + pending_key_.size();
    if (length + 2 > kMaxNameLength)
      return fail(p.line,
                  pending_key_ + ": a node of " + std::to_string(length) +
                      " characters cannot be made (at most " +
                      std::to_string(kMaxNameLength - 2) + " with the root node " +
                      roots_[p.root] + ")",
                  kExitFailure);
    return kExitOk;
  }

  // Decides what the line's entry needs, from the database's entry.
  int decide(const DumpLine &entry, size_t root, size_t line, Step *step) {
    Held what;
    Entry &there = there_;
    if (const int rc = held(root, entry.key, line, &what, &there); rc != kExitOk) return rc;
    const std::string &key = entry.key;
    const bool plain = entry.kind == DumpLine::kAttribute && entry.plain;
    *step = Step::kNone;
    if (what == Held::kMissing) {
      if (const int rc = check_above(root, key, line); rc != kExitOk) return rc;
      if (!options_.create)
        return fail(line,
                    key + (entry.kind == DumpLine::kNode ? ": no such node"
                                                         : ": no such attribute"),
                    kExitNotFound);
      *step = entry.kind == DumpLine::kNode ? Step::kMakeNode : Step::kCreate;
      return kExitOk;
    }
    if (entry.kind == DumpLine::kNode) {
      if (what == Held::kAttribute)
        return fail(line, key + ": an attribute in the database", kExitFailure);
      return kExitOk;
    }
    if (what == Held::kNode)
      return fail(line, key + (plain ? ": a node, not an attribute"
                                     : ": a node in the database"),
                  kExitFailure);
    if (plain) {
      if (!reads_back_as(there.value, entry.value)) *step = Step::kSet;
      return kExitOk;
    }
    // A dump's line: exactly this type, length and bytes.
    const bool same_type = entry.type == kTypeUnknown || there.type == kTypeUnknown ||
                           entry.type == there.type;
    if (same_type && there.value == entry.value) return kExitOk;
    if (!options_.replace) return fail(line, key + ": already present", kExitExists);
    *step = same_type ? Step::kSet : Step::kRecreate;
    return kExitOk;
  }

  // Every line of the text, and what the database holds at each name it
  // names; nothing is changed.
  int check() {
    size_t start = 0, offset = 0, line_no = 0, root = 0;
    std::string_view line;
    DumpLine &parsed = parsed_;
    std::string why;
    // Room for an entry a line, taken once: only what entries use of it is
    // ever touched.
    size_t lines = 1;
    for (const char *at = text_.data(), *end = at + text_.size();
         (at = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)))) !=
         nullptr;
         ++at)
      ++lines;
    plan_.reserve(lines);
    while (next_line(&start, &line, &offset)) {
      ++line_no;
      if (!parse_dump_line(line, &parsed, &why)) return fail(line_no, why, kExitFailure);
      if (parsed.kind == DumpLine::kBlank) continue;
      if (parsed.kind == DumpLine::kRoot) {
        if (const int rc = settle_pending(); rc != kExitOk) return rc;
        root = roots_.size();
        for (size_t i = 0; i < roots_.size(); ++i)
          if (roots_[i] == parsed.key) root = i;
        if (root == roots_.size()) {
          roots_.push_back(parsed.key);
          checked_roots_.push_back(false);
        }
        if (const int rc = check_root(root, line_no); rc != kExitOk) return rc;
        continue;
      }
      const std::string &key = parsed.key;
      if (roots_[root].size() + 1 + key.size() > kMaxNameLength)
        return fail(line_no,
                    key + ": name too long with the root node " + roots_[root] +
                        " (at most 255 characters)",
                    kExitFailure);
      if (const Planned *twice = find(root, key))
        return fail(line_no,
                    key + ": given twice (first on line " + std::to_string(twice->line) + ")",
                    kExitFailure);
      // A node made by this entry, which is under it, needs no step of
      // its own.
      if (pending_ != kNoPending && plan_[pending_].root == root &&
          key.size() > pending_key_.size() && key.compare(0, pending_key_.size(), pending_key_) == 0 &&
          key[pending_key_.size()] == '.')
        plan_[pending_].step = Step::kNodeByNext;
      if (const int rc = settle_pending(); rc != kExitOk) return rc;
      if (const int rc = check_root(root, 0); rc != kExitOk) return rc;
      Step step;
      if (const int rc = decide(parsed, root, line_no, &step); rc != kExitOk) return rc;
      if (plan_.size() >= PlanNames::kNone || root >= UINT32_MAX)
        return fail(line_no, key + ": more entries than one load takes (4294967294)",
                    kExitFailure);
      before_entry(root, key, step == Step::kCreate);
      names_.insert(hash_of(root, key), static_cast<uint32_t>(plan_.size()));
      Planned planned;
      planned.key_at = static_cast<uint64_t>(parsed.key_text.data() - text_.data());
      planned.line = line_no;
      planned.root = static_cast<uint32_t>(root);
      planned.key_length = static_cast<uint16_t>(parsed.key_text.size());
      planned.step = step;
      planned.attribute = parsed.kind == DumpLine::kAttribute;
      planned.verbatim = parsed.key_text.size() == key.size();
      planned.shortcut = false;
      plan_.push_back(planned);
      if (step == Step::kMakeNode) {
        pending_ = plan_.size() - 1;
        pending_key_ = key;
      }
    }
    end_run();
    return settle_pending();
  }

  // How much of the file is in the database when the entry of line failed.
  std::string loaded_before(size_t line) const {
    if (unmade_ != 0 && unmade_ < line)
      return "; the entries of the lines before line " + std::to_string(unmade_) +
             " are loaded";
    return "; the entries of the lines before it are loaded";
  }

  int failed(const Planned &p, const std::string &key, const std::string &what,
             int rc, int err, const std::string &after = "") {
    // A daemon that went away in the middle (a restart) is named, not what
    // its going left (ENOENT, ECONNRESET).
    const bool gone = service_away();
    const Failure failure = describe_failure(kActLoad, rc, err);
    *error_ = at(p.line) + key + ": " +
              (gone ? not_running_message() + (after.empty() ? "" : ", " + what + after)
                    : what + ": " + failure.words + after) +
              loaded_before(p.line);
    return gone ? kExitNoService : failure.exit_code;
  }

  // Makes p's change; entry.key names it in messages, call_key (the same,
  // or shorter under a closer root: choose_root) to the library.
  int apply_one(const Planned &p, const DumpLine &entry, const std::string &call_key) {
    const std::string &key = entry.key;
    int err = 0;
    bool created = false;
    switch (p.step) {
      case Step::kNone:
      case Step::kNodeByNext:
        return kExitOk;
      case Step::kMakeNode: {
        // The library makes nodes only on the way to an attribute: one
        // made and removed again leaves the node, empty.  The node is
        // missing, so nothing is under it yet.
        const std::string inner = key + "._";
        errno = 0;
        int rc = zemdb_add_attribute(inner.c_str(), nullptr, 0, 0);
        if (rc != ZEMDB_OK) return failed(p, key, "cannot create the node", rc, errno);
        errno = 0;
        rc = zemdb_delete_attribute(inner.c_str());
        if (rc != ZEMDB_OK) return failed(p, key, "cannot remove " + inner, rc, errno);
        return kExitOk;
      }
      case Step::kCreate: {
        const int type = entry.type == kTypeUnknown ? kLoadedUnknownType : entry.type;
        const int rc = create_exact(call_key, entry.value, type, &created, &err);
        if (rc == ZEMDB_OK) return kExitOk;
        return failed(p, key, created ? "created, but cannot set its value" : "cannot create",
                      rc, err);
      }
      case Step::kSet: {
        errno = 0;
        const int rc = zemdb_set_value(key.c_str(), entry.value.empty() ? "" : entry.value.data(),
                                       entry.value.size());
        if (rc == ZEMDB_OK) return kExitOk;
        return failed(p, key, "cannot set its value", rc, errno);
      }
      case Step::kRecreate: {
        // What the old attribute was, so that a failure can say it.
        Entry old;
        const int read = read_one(full_name(p.root, key), &old);
        const std::string was =
            read == 0 && !old.node
                ? " (it was: " +
                      std::string(without_newline(format_attribute(key, old.type, old.value))) +
                      ")"
                : "";
        errno = 0;
        int rc = zemdb_delete_attribute(key.c_str());
        if (rc != ZEMDB_OK) return failed(p, key, "cannot remove the old attribute", rc, errno);
        rc = create_exact(key, entry.value, entry.type, &created, &err);
        if (rc == ZEMDB_OK) return kExitOk;
        return failed(p, key,
                      created ? "removed and made again, but cannot set its value"
                              : "removed, and not made again",
                      rc, err, was);
      }
    }
    return kExitOk;
  }

  // The changes, in file order: in batches where the daemon takes them,
  // else each through the library.
  int apply() {
    // Nothing to change: nothing opened (a load that changes nothing
    // leaves everything as it was, the writers' lock file too).
    const bool changes = std::any_of(plan_.begin(), plan_.end(), [](const Planned &p) {
      return p.step != Step::kNone && p.step != Step::kNodeByNext;
    });
    if (!changes) return kExitOk;
    ChangeBatch batch;
    size_t from = 0;
    if (batch.open()) {
      const int rc = apply_batched(batch, &from);
      if (rc != kFallBack) return rc;
    }
    return apply_library(from);
  }

  // Whether p needs no step of its own.  A node that the entry after it
  // makes is noted as the first line still to be made.
  bool passed_over(const Planned &p) {
    if (p.step == Step::kNodeByNext && unmade_ == 0) unmade_ = p.line;
    return p.step == Step::kNone || p.step == Step::kNodeByNext;
  }

  // The changes from the plan's entry from on, each through the library.
  int apply_library(size_t from) {
    for (size_t i = from; i < plan_.size(); ++i) {
      const Planned &p = plan_[i];
      if (passed_over(p)) continue;
      std::string why;
      if (!reparse(p, &why)) return fail(p.line, why, kExitFailure);  // the text changed under us
      const DumpLine &entry = parsed_;
      std::string call_key;
      if (const int rc = choose_root(p, entry.key, &call_key); rc != kExitOk) {
        *error_ += loaded_before(p.line);
        return rc;
      }
      BoundedChange change(options_.program, options_.timeout_s);
      if (!change.ready()) {
        *error_ = at(p.line) + entry.key + ": timed out" + loaded_before(p.line);
        return kExitTimeout;
      }
      const int rc = apply_one(p, entry, call_key);
      change.done();
      if (rc != kExitOk) return rc;
      unmade_ = 0;
    }
    return kExitOk;
  }

  // What an item of a batch is to the change it belongs to: the part of
  // the library's calls it stands for, which names a failure.
  enum class Role : unsigned char {
    kRoot,      // a root registration (zemdb_set_rootnode)
    kShortcut,  // the closer root of a run (choose_root)
    kMake,      // a node or attribute request of a creation
    kValue,     // the write of a value
    kRemove,    // a removal
    kRestore,   // the first root again, at the end: as run() leaves the
                // library's, whatever comes of it
  };
  // A change in the batch being filled.
  struct Queued {
    size_t plan;          // its entry
    size_t unmade;        // unmade_ before it
    std::string was;      // kRecreate: the old attribute, as a failure says it
    size_t root;          // the batch connection's root before it, in roots_before_
    size_t roles_begin;   // its items' roles, in order, in roles_
    size_t roles_end;
  };
  static constexpr int kFallBack = -1;

  // A change to be queued now, the batch connection's root as it stands.
  Queued queued_change(size_t plan) {
    if (roots_before_.empty() || roots_before_.back() != batch_root_)
      roots_before_.push_back(batch_root_);
    return Queued{plan, unmade_, {}, roots_before_.size() - 1, roles_.size(), roles_.size()};
  }

  // The changes queued are gone: their roles and roots with them.
  void forget_queued(std::vector<Queued> *queued) {
    queued->clear();
    roles_.clear();
    roots_before_.clear();
  }

  // The next item of q, the last queued.
  void role(Queued &q, Role r) {
    roles_.push_back(r);
    q.roles_end = roles_.size();
  }

  // The root of the batch connection: registered when it is not the one
  // the change needs, as choose_root does the library's.
  void batch_root(ChangeBatch &batch, Queued &q, std::string_view node, bool shortcut) {
    if (node == batch_root_) return;
    batch.root(node);
    batch_root_.assign(node);
    role(q, shortcut ? Role::kShortcut : Role::kRoot);
  }

  // The items the library would send for zemdb_add_attribute(key) under
  // the batch's root (create_exact: the area, then the write of any other
  // length than 256).
  void queue_create(ChangeBatch &batch, Queued &q, std::string_view key,
                    std::string_view value, int type, bool exact) {
    size_t start = 0;
    bool first = true;
    for (size_t dot; (dot = key.find('.', start)) != std::string_view::npos; start = dot + 1) {
      batch.node(key.substr(start, dot - start), first);
      first = false;
      role(q, Role::kMake);
    }
    batch.attribute(key.substr(start), type, value);
    role(q, Role::kMake);
    if (exact && value.size() != ZEMDB_VALUE_MAX) {
      compose(&name_, batch_root_, key);
      batch.write(name_, value);
      role(q, Role::kValue);
    }
  }

  // Puts p's change, its line parsed in parsed_, in the batch.
  void queue(ChangeBatch &batch, const Planned &p, Queued *q) {
    const DumpLine &entry = parsed_;
    const std::string &key = entry.key;
    const std::string &root = roots_[p.root];
    if (p.shortcut) {
      const std::string_view up = grandparent(key);
      compose(&name_, root, up);
      batch_root(batch, *q, name_, true);
      const int type = entry.type == kTypeUnknown ? kLoadedUnknownType : entry.type;
      queue_create(batch, *q, std::string_view(key).substr(up.size() + 1), entry.value, type,
                   true);
      return;
    }
    batch_root(batch, *q, root, false);
    switch (p.step) {
      case Step::kNone:
      case Step::kNodeByNext:
        break;
      case Step::kMakeNode:
        // As the library path makes it: an attribute made and removed.
        queue_create(batch, *q, key + "._", {}, 0, false);
        batch.remove(root + "." + key + "._");
        role(*q, Role::kRemove);
        break;
      case Step::kCreate:
        queue_create(batch, *q, key, entry.value,
                     entry.type == kTypeUnknown ? kLoadedUnknownType : entry.type, true);
        break;
      case Step::kSet:
        compose(&name_, root, key);
        batch.write(name_, entry.value);
        role(*q, Role::kValue);
        break;
      case Step::kRecreate: {
        Entry old;
        const int read = read_one(full_name(p.root, key), &old);
        if (read == 0 && !old.node)
          q->was = " (it was: " +
                   std::string(without_newline(format_attribute(key, old.type, old.value))) +
                   ")";
        batch.remove(root + "." + key);
        role(*q, Role::kRemove);
        queue_create(batch, *q, key, entry.value, entry.type, true);
        break;
      }
    }
  }

  // The failure of item role of q's change, as the library's calls for it
  // would have told it.
  int batch_failed(const Queued &q, Role role, int err) {
    const Planned &p = plan_[q.plan];
    unmade_ = q.unmade;
    std::string why;
    if (!reparse(p, &why)) return fail(p.line, why, kExitFailure);
    const std::string &key = parsed_.key;
    // A creation that finds its name taken: the library's presence test
    // says it is there.
    const int rc = role == Role::kMake && err == EEXIST ? ZEMDB_EXISTS : ZEMDB_FAILURE;
    if (role == Role::kRoot || role == Role::kShortcut) {
      if (service_away()) return failed(p, key, "", rc, err);
      const Failure failure = describe_failure(kActLoad, ZEMDB_FAILURE, err);
      *error_ = at(p.line) + "cannot choose the root node " + roots_[p.root] + ": " +
                failure.words + loaded_before(p.line);
      return failure.exit_code;
    }
    switch (p.step) {
      case Step::kMakeNode:
        if (role == Role::kRemove) return failed(p, key, "cannot remove " + key + "._", rc, err);
        return failed(p, key, "cannot create the node", rc, err);
      case Step::kSet:
        return failed(p, key, "cannot set its value", rc, err);
      case Step::kRecreate:
        if (role == Role::kRemove) return failed(p, key, "cannot remove the old attribute", rc, err);
        return failed(p, key,
                      role == Role::kValue ? "removed and made again, but cannot set its value"
                                           : "removed, and not made again",
                      rc, err, q.was);
      default:
        return failed(p, key,
                      role == Role::kValue ? "created, but cannot set its value" : "cannot create",
                      rc, err);
    }
  }

  // Sends the batch; kExitOk when every change in it was made, else a
  // failure, or kFallBack (with *from the first change not made) when the
  // daemon takes no batches.
  int flush(ChangeBatch &batch, std::vector<Queued> *queued, size_t *from) {
    if (queued->empty()) return kExitOk;
    const Planned &first = plan_[queued->front().plan];
    // The writers' lock at once where no one holds it; else the wait for
    // it, announced and bounded as each of the library's changes waits, and
    // with a bound, the daemon's answer within it.
    std::optional<BoundedChange> change;
    if (options_.timeout_s >= 0 || !batch.try_lock()) change.emplace(options_.program, options_.timeout_s);
    if (change && !change->ready()) {
      unmade_ = queued->front().unmade;
      std::string why;
      reparse(first, &why);
      *error_ = at(first.line) + parsed_.key + ": timed out" + loaded_before(first.line);
      return kExitTimeout;
    }
    size_t taken = 0;
    int item_error = 0;
    const int rc = batch.send(&taken, &item_error);
    if (change) change->done();
    if (rc == EPROTONOSUPPORT) {
      *from = queued->front().plan;
      unmade_ = queued->front().unmade;
      return kFallBack;
    }
    // The change of the item that failed, or whose fate is unknown.
    size_t item = 0;
    for (size_t i = 0; i < queued->size(); ++i) {
      Queued &q = (*queued)[i];
      const size_t end = item + (q.roles_end - q.roles_begin);
      const bool reached = rc != 0 ? taken < end : item_error != 0 && taken <= end;
      if (reached) {
        const size_t at_item = rc != 0 ? std::max(taken, item) : taken - 1;
        const Role role = roles_[q.roles_begin + (at_item - item)];
        if (role == Role::kRestore && rc == 0) break;
        if (role == Role::kShortcut && rc == 0) {
          // The run's closer root is gone: this change and what follows
          // take the long way, which says why where it fails.
          for (size_t j = q.plan; j < plan_.size(); ++j) plan_[j].shortcut = false;
          *from = q.plan;
          unmade_ = q.unmade;
          // The failed registration changed nothing.
          batch_root_ = std::string(roots_before_[q.root]);
          forget_queued(queued);
          return kRetry;
        }
        return batch_failed(q, role, rc != 0 ? rc : item_error);
      }
      item = end;
    }
    forget_queued(queued);
    return kExitOk;
  }
  static constexpr int kRetry = -2;

  // The changes in batches; *from is where the library takes over when
  // the daemon takes none (kFallBack).
  int apply_batched(ChangeBatch &batch, size_t *from) {
    std::vector<Queued> queued;
    for (size_t start = 0;;) {
      int rc = kExitOk;
      size_t i = start;
      for (; i < plan_.size() && rc == kExitOk; ++i) {
        const Planned &p = plan_[i];
        if (passed_over(p)) continue;
        std::string why;
        // The text changed under us, where the line no longer parses.
        if (!reparse(p, &why)) {
          rc = fail(p.line, why, kExitFailure);
          continue;
        }
        // A change's items all in one message: at most a record for each
        // component of its key, a root, a removal, the inner attribute of a
        // node, the first root again at the end, and one value write.
        if (!batch.room_for(static_cast<size_t>(components_of(parsed_.key)) + 4,
                            parsed_.value.size())) {
          rc = flush(batch, &queued, from);
          if (rc != kExitOk) continue;
          if (!reparse(p, &why)) {
            rc = fail(p.line, why, kExitFailure);
            continue;
          }
        }
        queued.push_back(queued_change(i));
        queue(batch, p, &queued.back());
        unmade_ = 0;
      }
      if (rc == kExitOk) {
        // The first root again, as the library's is left (run()).
        if (batch_root_ != roots_[0] && !queued.empty()) {
          batch.root(roots_[0]);
          batch_root_ = roots_[0];
          role(queued.back(), Role::kRestore);
        }
        rc = flush(batch, &queued, from);
      }
      if (rc != kRetry) return rc;
      // The daemon's state of the connection is as the failed item left it.
      start = *from;
    }
  }

  static constexpr size_t kNoPending = static_cast<size_t>(-1);

  std::string_view text_;
  const LoadOptions &options_;
  std::string *error_;
  std::vector<std::string> roots_;
  std::vector<bool> checked_roots_;
  std::string library_root_ = options_.root;  // the library's, as the load left it
  // The batch connection's, from the daemon's default on.
  std::string batch_root_ = ZEMDB_DEFAULT_ROOT;
  size_t run_begin_ = 0;   // the first entry of a run of creations
  std::string run_grand_;  // the node two components above their keys
  size_t run_saving_ = 0;  // node requests each saves under that node
  std::vector<Planned> plan_;
  PlanNames names_;
  std::unordered_map<std::string, Held> above_;  // by full name
  size_t pending_ = kNoPending;  // a kMakeNode entry the next line may make
  std::string pending_key_;
  size_t unmade_ = 0;  // the first line of nodes still to be made
  int supported_ = -1;  // library_supported(), once known
  // The queued changes' roles and the batch roots before them (Queued).
  std::vector<Role> roles_;
  std::vector<std::string> roots_before_;
  // Room used line after line: the line parsed, the names composed, the
  // entries read.
  DumpLine parsed_;
  std::string escaped_, full_, name_;
  Entry there_, above_entry_;
};

}  // namespace

int load_database(std::string_view text, const LoadOptions &options,
                  std::string *error) {
  Loader loader(text, options, error);
  return loader.run();
}

namespace {

// A file's bytes: mapped when it is a regular file, else read whole.
class FileText {
 public:
  FileText() = default;
  ~FileText() {
    if (map_ != nullptr) munmap(map_, size_);
  }
  FileText(const FileText &) = delete;
  FileText &operator=(const FileText &) = delete;

  // 0, or the errno value of the failing call.
  int read(const std::string &path) {
    const bool is_stdin = path == "-";
    const int fd = is_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The standard input is read from where it stands, which a map would
    // not do.
    const int rc = read_fd(fd, !is_stdin);
    if (!is_stdin) close(fd);
    return rc;
  }

  std::string_view text() const {
    return map_ != nullptr ? std::string_view(static_cast<const char *>(map_), size_)
                           : std::string_view(bytes_);
  }

 private:
  int read_fd(int fd, bool may_map) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (may_map && S_ISREG(st.st_mode) && st.st_size > 0) {
      void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        map_ = map;
        size_ = static_cast<size_t>(st.st_size);
        madvise(map_, size_, MADV_SEQUENTIAL);
        return 0;
      }
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      bytes_.append(buf, static_cast<size_t>(n));
    }
  }

  void *map_ = nullptr;
  size_t size_ = 0;
  std::string bytes_;
};

// The files a directory stands for: "*.conf", in byte order of name.
int conf_files(const std::string &dir_path, std::vector<std::string> *files) {
  DIR *dir = opendir(dir_path.c_str());
  if (dir == nullptr) return errno;
  constexpr std::string_view kSuffix = ".conf";
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent *d = readdir(dir);
    if (d == nullptr) break;
    const std::string_view name = d->d_name;
    if (name.size() <= kSuffix.size() ||
        name.substr(name.size() - kSuffix.size()) != kSuffix)
      continue;
    struct stat st;
    if (fstatat(dirfd(dir), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) return error;
  std::sort(names.begin(), names.end());
  const std::string prefix = dir_path.back() == '/' ? dir_path : dir_path + "/";
  for (const std::string &name : names) files->push_back(prefix + name);
  return 0;
}

}  // namespace

int load_files(const std::vector<std::string> &paths, const LoadOptions &options,
               std::string *error) {
  std::vector<std::string> files;
  for (const std::string &path : paths) {
    struct stat st;
    if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (const int rc = conf_files(path, &files); rc != 0) {
        *error = path + ": " + strerror(rc);
        return kExitFailure;
      }
      continue;
    }
    files.push_back(path);
  }
  for (const std::string &path : files) {
    FileText file;
    if (const int rc = file.read(path); rc != 0) {
      *error = path + ": " + strerror(rc);
      return kExitFailure;
    }
    LoadOptions one = options;
    one.name = path == "-" ? "(stdin)" : path;
    if (const int rc = load_database(file.text(), one, error); rc != kExitOk) return rc;
  }
  return kExitOk;
}

}  // namespace zemdb_tool
