// fault.h: fault rules: requests the daemon fails, delays or drops on
// purpose, so that a client's error paths run against the real library.
#ifndef ZEMDBD_FAULT_H
#define ZEMDBD_FAULT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// What a rule can act on: the requests that change the database.  Reads go
// through the published tree and never reach the daemon.
enum ZemdbdFaultOp : unsigned {
  kZemdbdFaultNode = 1u << 0,       // a node request (anchor 0 or 1)
  kZemdbdFaultAttribute = 1u << 1,  // an attribute request
  kZemdbdFaultRemove = 1u << 2,     // a removal
  kZemdbdFaultWrite = 1u << 3,      // a value write (sysctl socket)
  kZemdbdFaultRoot = 1u << 4,       // a root registration (anchor 2)
  kZemdbdFaultAny = (1u << 5) - 1,
};

// What a rule did to one request.
struct ZemdbdFaultHit {
  int rule = 0;        // the rule's id; 0: no rule acted
  int error = 0;       // the request was not done and is answered so
  int delay_ms = 0;    // the request was done; its answer waits this long
  bool close = false;  // the request was not done; the connection closes
                       // without an answer
  explicit operator bool() const { return rule != 0; }
};

// The rule syntax, one rule a string of words separated by blanks:
//
//   WHAT KEY HOW [WHEN]...
//
//   WHAT  node, attribute, create (node and attribute), remove, write, root
//         or any; several joined by commas ("node,remove").
//   KEY   the full sysctl name the request names (for a node or attribute
//         request: its parent's name, ".", its own), where '*' stands for
//         any run of characters, dots included: "*.a.b", "hw.product.*".
//   HOW   an errno name (EIO, ENOSPC, EPERM, EEXIST, ENOENT, ... see
//         zemdbd(8)) or errno=NAME|NUMBER: the request is answered with it
//         and changes nothing;
//         delay=MS (1 to 60000): the request is done, its answer waits MS
//         milliseconds (other senders are served meanwhile);
//         close: the request is not done and its connection is closed
//         without an answer.
//   WHEN  every matching request unless limited by:
//         nth=N      only the Nth matching request (after=N-1 times=1)
//         after=N    let the first N matching requests through
//         times=N    act on at most N requests
//         p=P        act on each matching request with probability P (0-1)
//         seed=S     the seed of the draws for p (default 1): the same
//                    requests in the same order fail the same way
//
// Rules are consulted in the order they were added until one acts: each
// rule consulted counts the requests that match its WHAT and KEY (nth=,
// after=, times= and the draws of p= go by that count).
struct ZemdbdFaultRule {
  enum Action { kError, kDelay, kClose };
  int id = 0;
  unsigned ops = 0;
  std::string pattern;
  Action action = kError;
  int error = 0;
  int delay_ms = 0;
  unsigned long long after = 0;
  unsigned long long times = 0;  // 0: no bound
  double probability = 1.0;
  bool have_probability = false;
  uint64_t seed = 1;
  uint64_t state = 1;            // of the draws
  unsigned long long matched = 0;
  unsigned long long acted = 0;
};

// Parses text into *rule (id, counters and state unset); false with one
// line in *error that names the bad word.
bool zemdbd_parse_fault_rule(const std::string &text, ZemdbdFaultRule *rule,
                             std::string *error);
// The rule in the syntax above, in a canonical order: parses back to the
// same rule.
std::string zemdbd_format_fault_rule(const ZemdbdFaultRule &rule);
// Whether name matches pattern, '*' standing for any run of characters.
bool zemdbd_fault_match(const std::string &pattern, const std::string &name);
// The errno of a name the rules know ("EIO"), 0 for none; and back.
int zemdbd_errno_by_name(const std::string &name);
const char *zemdbd_errno_name(int error);

inline constexpr size_t kZemdbdMaxFaultRules = 64;

class ZemdbdFaults {
 public:
  // Adds a rule: its id (from 1, never reused in a run), or 0 with *error.
  int add(const std::string &text, std::string *error);
  // Removes every rule, or the one of id: false when there is none.
  bool clear(int id = 0);
  // One line per rule: "ID RULE (matched M, acted A)".
  std::string list() const;
  bool empty() const { return rules_.empty(); }
  bool full() const { return rules_.size() >= kZemdbdMaxFaultRules; }
  // The rule of id, null when there is none.
  const ZemdbdFaultRule *find(int id) const;

  // The rule that acts on a request of op (one ZemdbdFaultOp) naming name,
  // if any.
  ZemdbdFaultHit check(unsigned op, const std::string &name);

 private:
  std::vector<ZemdbdFaultRule> rules_;
  int next_id_ = 1;
};


#endif  // ZEMDBD_FAULT_H
