// fuzz_fault_rule.cc: zemdbd's fault rules as the control socket receives
// them from root or a writer: any text parses or is refused with a reason,
// a rule's canonical form parses back to itself, and the key patterns
// match in bounded time.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "control.h"
#include "fault.h"

namespace {

[[noreturn]] void violated(const char *what, const std::string &text) {
  fprintf(stderr, "fuzz invariant violated: %s: %s\n", what, text.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input: a rule, then after the first newline a name to match.
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nl = input.find('\n');
  const std::string text = input.substr(0, nl);
  const std::string name = nl == std::string::npos ? "" : input.substr(nl + 1);

  ZemdbdFaultRule rule;
  std::string error;
  if (!zemdbd_parse_fault_rule(text, &rule, &error)) {
    if (error.empty()) violated("refused without a reason", text);
  } else {
    const std::string canonical = zemdbd_format_fault_rule(rule);
    ZemdbdFaultRule again;
    if (!zemdbd_parse_fault_rule(canonical, &again, &error))
      violated("canonical form refused", canonical);
    if (zemdbd_format_fault_rule(again) != canonical)
      violated("canonical form changed", canonical);
    // A rule that acts at all acts through check() on what matches.
    ZemdbdFaults faults;
    if (faults.add(text, &error) != 1) violated("add refused a valid rule", text);
    for (unsigned op = 1; op < kZemdbdFaultAny; op <<= 1) {
      ZemdbdFaultHit hit = faults.check(op, name);
      if (hit && (!(rule.ops & op) || !zemdbd_fault_match(rule.pattern, name)))
        violated("acted on what it does not match", text + " ~ " + name);
      if (hit && hit.error == 0 && hit.delay_ms == 0 && !hit.close)
        violated("acted without an action", text);
    }
  }
  // The commands around it, as the control socket takes them.
  std::string out;
  ZemdbdFaults fresh;
  zemdbd_control_command(fresh, text, &out);
  (void)zemdbd_fault_match(text, name);
  return 0;
}
