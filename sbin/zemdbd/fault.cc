// fault.cc: parsing fault rules, and deciding which request a rule acts on,
// repeatably (counted matches, seeded draws).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <sstream>

#include "fault.h"
#include "libzemdb/zemdb_record.h"

namespace {

// Turns the text of a fault rule into a ZemdbdFaultRule and later decides, request by request,
// whether a rule acts. ZemdbdFaults::add parses a rule and stores it under a new id; check walks
// the stored rules in order and returns the effect of the first that acts. The counters and the
// generator state live in each stored rule and change with every matching request, so the outcome
// depends on the order of requests. The two name tables serve both directions, parsing and
// formatting, so that a listed rule can be read back.
struct ErrnoName {
  const char *name;
  int error;
};
// The errno values a rule may inject: what a kernel's database device or a
// file system can answer a change with.
const ErrnoName kErrnos[] = {
    {"EIO", EIO},         {"ENOSPC", ENOSPC},   {"EPERM", EPERM},
    {"EEXIST", EEXIST},   {"ENOENT", ENOENT},   {"EACCES", EACCES},
    {"EAGAIN", EAGAIN},   {"EBUSY", EBUSY},     {"EINVAL", EINVAL},
    {"ENOMEM", ENOMEM},   {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},
    {"ENOTEMPTY", ENOTEMPTY}, {"EROFS", EROFS}, {"EDQUOT", EDQUOT},
    {"ETIMEDOUT", ETIMEDOUT}, {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENXIO", ENXIO},     {"ENODEV", ENODEV},   {"EINTR", EINTR},
};

struct OpName {
  const char *name;
  unsigned ops;
};
// The order here is the order in which zemdbd_format_fault_rule writes the words. Entries with
// more than one bit are shorthands that its loop skips.
const OpName kOps[] = {
    {"node", kZemdbdFaultNode},
    {"attribute", kZemdbdFaultAttribute},
    {"create", kZemdbdFaultNode | kZemdbdFaultAttribute},
    {"remove", kZemdbdFaultRemove},
    {"write", kZemdbdFaultWrite},
    {"root", kZemdbdFaultRoot},
    {"any", kZemdbdFaultAny},
};

// The message for a bad delay spells this bound out as 60000, so the two change together.
constexpr int kMaxDelayMs = 60000;

// A decimal number without sign, at most max.
bool parse_count(const std::string &s, unsigned long long max,
                 unsigned long long *out) {
  // 20 digits is the length of the largest 64-bit value; a longer text is refused even if it is
  // only leading zeros.
  if (s.empty() || s.size() > 20) return false;
  // strtoull would take blanks and a sign, and turn "-1" into the largest value.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // strtoull reports overflow only through errno: 99999999999999999999 has 20 digits, passes the
  // length test and fails here.
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  *out = v;
  return true;
}

// ORs together the masks of the comma-separated words, so a repeated word does no harm. An empty
// piece, as in "node,", matches no table entry and fails the whole list.
bool parse_ops(const std::string &word, unsigned *ops) {
  *ops = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = word.find(',', start);
    std::string one = word.substr(start, comma == std::string::npos
                                             ? std::string::npos
                                             : comma - start);
    bool found = false;
    for (const OpName &o : kOps)
      if (one == o.name) {
        *ops |= o.ops;
        found = true;
      }
    if (!found) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// splitmix64: a small generator whose sequence depends on the seed only.
uint64_t next_draw(uint64_t *state) {
  // The unsigned addition wraps, and the state moves on by one step per draw whatever is returned.
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The shortest text that reads back as p: "0.05", not 0.050000000000000003.
std::string format_probability(double p) {
  char text[32];
  // The shortest form of a double fits well within 32 characters. No terminating NUL is written,
  // so the string is built up to r.ptr.
  const std::to_chars_result r = std::to_chars(text, text + sizeof(text), p);
  return std::string(text, r.ptr);
}

}  // namespace

// 0 can mean "unknown" because no errno value in the table is 0.
int zemdbd_errno_by_name(const std::string &name) {
  for (const ErrnoName &e : kErrnos)
    if (name == e.name) return e.error;
  return 0;
}

const char *zemdbd_errno_name(int error) {
  for (const ErrnoName &e : kErrnos)
    if (error == e.error) return e.name;
  return nullptr;
}

bool zemdbd_fault_match(const std::string &pattern, const std::string &name) {
  // Greedy with one point of return: the last '*' seen takes one more
  // character each time the rest fails.
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      p++;
      n++;
    } else if (star != std::string::npos) {
      // Pattern "*.a.b" on "x.a.a.b": after ".a." the 'b' meets the second 'a', so matching
      // resumes just past the star with one more character given to it, until the final ".a.b"
      // fits.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  // Stars left over match the empty run; any other remainder means the name ended too early.
  return p == pattern.size();
}

bool zemdbd_parse_fault_rule(const std::string &text, ZemdbdFaultRule *rule,
                             std::string *error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  // Extraction skips runs of blanks, so no word is empty and back() on the pattern below has a
  // character to read.
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 3) {
    *error = "a rule is WHAT KEY HOW [WHEN]...: '" + text + "'";
    return false;
  }
  // Filled locally and copied out at the very end, so a failed parse leaves *rule as it was.
  ZemdbdFaultRule r;
  if (!parse_ops(words[0], &r.ops)) {
    *error = "'" + words[0] +
             "': WHAT is node, attribute, create, remove, write, root or any";
    return false;
  }
  r.pattern = words[1];
  // One trailing dot is no part of a name, as sysctl reads it; no name
  // ends in a second one.
  if (r.pattern.size() > 1 && r.pattern.back() == '.') r.pattern.pop_back();
  // "a.." still ends in a dot after the one removal and is refused, as is a lone ".", which is
  // never shortened.
  if (r.pattern.back() == '.') {
    *error = "'" + words[1] + "': no name ends in a dot";
    return false;
  }
  if (r.pattern.size() > ZEMDB_MAX_NAME_LENGTH) {
    *error = "the key pattern is longer than 255 characters";
    return false;
  }

  const std::string &how = words[2];
  unsigned long long v = 0;
  if (how == "close") {
    r.action = ZemdbdFaultRule::kClose;
  } else if (how.rfind("delay=", 0) == 0) {
    if (!parse_count(how.substr(6), kMaxDelayMs, &v) || v == 0) {
      *error = "'" + how + "': a delay is 1 to 60000 milliseconds";
      return false;
    }
    r.action = ZemdbdFaultRule::kDelay;
    r.delay_ms = static_cast<int>(v);
  } else {
    std::string name = how.rfind("errno=", 0) == 0 ? how.substr(6) : how;
    r.action = ZemdbdFaultRule::kError;
    r.error = zemdbd_errno_by_name(name);
    // The table is tried first, so "errno=EIO" works as well as a number; a number from 1 to 4095
    // need not be in the table.
    if (r.error == 0 && parse_count(name, 4095, &v) && v > 0)
      r.error = static_cast<int>(v);
    if (r.error == 0) {
      *error = "'" + how +
               "': HOW is an errno name (EIO, ENOSPC, EPERM, EEXIST, ENOENT, "
               "...), errno=NUMBER, delay=MS or close";
      return false;
    }
  }

  bool have_nth = false, have_after = false, have_seed = false;
  for (size_t i = 3; i < words.size(); i++) {
    const std::string &w = words[i];
    size_t eq = w.find('=');
    std::string key = w.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
    // A word without '=' fails every branch below and falls to the last one, as does a repeated or
    // unknown key.
    bool ok = eq != std::string::npos;
    if (ok && key == "nth" && !have_nth && !have_after) {
      ok = parse_count(value, ~0ull, &v) && v > 0;
      // nth=3 becomes after=2 times=1: two matches pass, the third is acted on, and the bound of
      // one stops the rest.
      r.after = v - 1;
      r.times = 1;
      have_nth = true;
    } else if (ok && key == "after" && !have_nth && !have_after) {
      ok = parse_count(value, ~0ull, &r.after);
      have_after = true;
    } else if (ok && key == "times" && !have_nth && r.times == 0) {
      ok = parse_count(value, ~0ull, &r.times) && r.times > 0;
    } else if (ok && key == "p" && !r.have_probability) {
      char *end = nullptr;
      errno = 0;
      r.probability = strtod(value.c_str(), &end);
      // A NaN fails both comparisons, and trailing text such as "0.5x" leaves *end short of the
      // terminator.
      ok = !value.empty() && *end == '\0' && errno == 0 &&
           r.probability >= 0.0 && r.probability <= 1.0;
      r.have_probability = true;
    } else if (ok && key == "seed" && !have_seed) {
      unsigned long long s = 0;
      ok = parse_count(value, ~0ull, &s);
      r.seed = s;
      have_seed = true;
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "'" + w +
               "': WHEN is nth=N, after=N, times=N, p=P (0 to 1) or seed=S, "
               "each at most once (nth with neither after nor times)";
      return false;
    }
  }
  if (have_seed && !r.have_probability) {
    *error = "seed= goes with p=";
    return false;
  }
  // The draws advance state only; seed stays as given so that the rule can be listed with it.
  r.state = r.seed;
  *rule = r;
  return true;
}

std::string zemdbd_format_fault_rule(const ZemdbdFaultRule &r) {
  std::string out;
  unsigned left = r.ops;
  if (left == kZemdbdFaultAny) {
    out = "any";
    left = 0;
  }
  if ((left & (kZemdbdFaultNode | kZemdbdFaultAttribute)) ==
      (kZemdbdFaultNode | kZemdbdFaultAttribute)) {
    out = "create";
    left &= ~(kZemdbdFaultNode | kZemdbdFaultAttribute);
  }
  for (const OpName &o : kOps) {
    // A mask with one bit gives 0 here; create, with two, does not.
    if (o.ops & (o.ops - 1)) continue;  // the single ones only
    if (left & o.ops) {
      if (!out.empty()) out += ",";
      out += o.name;
    }
  }
  out += " " + r.pattern + " ";
  switch (r.action) {
    case ZemdbdFaultRule::kClose:
      out += "close";
      break;
    case ZemdbdFaultRule::kDelay:
      out += "delay=" + std::to_string(r.delay_ms);
      break;
    case ZemdbdFaultRule::kError:
      if (const char *name = zemdbd_errno_name(r.error))
        out += name;
      else
        out += "errno=" + std::to_string(r.error);
      break;
  }
  if (r.after != 0) out += " after=" + std::to_string(r.after);
  if (r.times != 0) out += " times=" + std::to_string(r.times);
  if (r.have_probability)
    out += " p=" + format_probability(r.probability) +
           " seed=" + std::to_string(r.seed);
  return out;
}

int ZemdbdFaults::add(const std::string &text, std::string *error) {
  if (rules_.size() >= kZemdbdMaxFaultRules) {
    *error = "too many rules (at most " +
             std::to_string(kZemdbdMaxFaultRules) + ")";
    return 0;
  }
  ZemdbdFaultRule r;
  if (!zemdbd_parse_fault_rule(text, &r, error)) return 0;
  // Taken only after a successful parse, so a refused rule uses up no id.
  r.id = next_id_++;
  rules_.push_back(r);
  return r.id;
}

bool ZemdbdFaults::clear(int id) {
  // Ids start at 1, so 0 is free to mean all rules; that succeeds even when there are none.
  if (id == 0) {
    rules_.clear();
    return true;
  }
  for (auto it = rules_.begin(); it != rules_.end(); ++it)
    if (it->id == id) {
      rules_.erase(it);
      return true;
    }
  return false;
}

// The pointer leads into the vector: a later add or clear may invalidate it.
const ZemdbdFaultRule *ZemdbdFaults::find(int id) const {
  for (const ZemdbdFaultRule &r : rules_)
    if (r.id == id) return &r;
  return nullptr;
}

std::string ZemdbdFaults::list() const {
  std::string out;
  for (const ZemdbdFaultRule &r : rules_)
    out += std::to_string(r.id) + " " + zemdbd_format_fault_rule(r) +
           " (matched " + std::to_string(r.matched) + ", acted " +
           std::to_string(r.acted) + ")\n";
  return out;
}

ZemdbdFaultHit ZemdbdFaults::check(unsigned op, const std::string &name) {
  ZemdbdFaultHit hit;
  for (ZemdbdFaultRule &r : rules_) {
    if ((r.ops & op) == 0 || !zemdbd_fault_match(r.pattern, name)) continue;
    // Counted before the limits are tested, so a match that is let through still counts. Rules
    // after the one that acts do not see the request at all.
    r.matched++;
    if (r.matched <= r.after) continue;
    if (r.times != 0 && r.acted >= r.times) continue;
    // Reached only past the after and times limits, so matches they hold back use up no draw.
    if (r.have_probability) {
      // 53 random bits as a fraction in [0, 1).
      double draw = static_cast<double>(next_draw(&r.state) >> 11) *
                    (1.0 / 9007199254740992.0);
      // The draw stays below 1, so p=1 acts each time and p=0 never does.
      if (draw >= r.probability) continue;
    }
    r.acted++;
    hit.rule = r.id;
    switch (r.action) {
      case ZemdbdFaultRule::kError:
        hit.error = r.error;
        break;
      case ZemdbdFaultRule::kDelay:
        hit.delay_ms = r.delay_ms;
        break;
      case ZemdbdFaultRule::kClose:
        hit.close = true;
        break;
    }
    return hit;
  }
  return hit;
}
