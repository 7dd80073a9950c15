// fuzz_check.cc: the daemon's message checks (check.h) in memory, every
// message read both as a device record and as a sysctl write, against a
// plain reading of their rules written here; and what an accepted message
// asks for is well formed.
//
// The input is framed as the stateful targets' are (db_harness.h: a byte
// choosing the sender, two bytes of length, the message), so that their
// corpora seed this one.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "check.h"

namespace {

// Decides each message twice, once by the daemon's check function and once by a plain rule written
// here, and aborts on the first difference in verdict or in the fields filled in. The input is cut
// into messages, and each goes through the record, write and name comparisons in turn, with no
// state kept between them. Name rules rest on one splitter, reference_components, and join
// rebuilds from its parts the dotted name and the slashed path that the daemon's results must
// equal.
[[noreturn]] void violated(const char *what, const std::string &detail) {
  fprintf(stderr, "fuzz invariant violated: %s: %s\n", what, detail.c_str());
  abort();
}

// The components of a full name as the tree knows it, or false.
bool reference_components(std::string name, std::vector<std::string> *out) {
  // Cleared first, but a refused name may still leave the parts found before the fault, so callers
  // use *out only after true.
  out->clear();
  // A NUL ends a C string: a name holding one is none.
  if (name.find('\0') != std::string::npos) return false;
  // Dropped before the length test, so 255 characters and a final dot pass. Only one goes: "a.b."
  // gives a and b, while "a.." becomes "a." and fails on its empty last part.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 255) return false;
  std::string part;
  // Runs one step past the end so that the last part is closed like the others.
  for (size_t i = 0; i <= name.size(); i++) {
    if (i == name.size() || name[i] == '.') {
      if (part.empty()) return false;
      out->push_back(part);
      part.clear();
    } else if (name[i] == '/') {
      return false;
    } else {
      part += name[i];
    }
  }
  return true;
}

std::string join(const std::vector<std::string> &parts, char sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) s += sep;
    s += parts[i];
  }
  return s;
}

void check_name(const std::string &name) {
  std::vector<std::string> parts;
  const bool want = reference_components(name, &parts);
  // Marker values show whether a refused name left both results untouched.
  std::string normal = "unset", path = "unset";
  const bool got = zemdbd_normalize_name(name, &normal, &path);
  if (got != want) violated("a name's validity differs", name);
  if (!got) {
    if (normal != "unset" || path != "unset")
      violated("a refused name filled its results", name);
    return;
  }
  if (normal != join(parts, '.') || path != join(parts, '/'))
    violated("a name's normal form or path differs", name);
  std::string only;
  if (!zemdbd_full_name_path(name, &only) || only != path)
    violated("zemdbd_full_name_path differs", name);
  // The normal form is its own normal form.
  std::string again;
  // Also exercises the call with no path wanted.
  if (!zemdbd_normalize_name(normal, &again, nullptr) || again != normal)
    violated("a normal form is not stable", name);
}

void check_record(const uint8_t *msg, size_t len) {
  ZemdbdRecordRequest request;
  request.name = "unset";
  const int got = zemdbd_check_record(msg, len, &request);
  if (got != 0 && got != EINVAL) violated("a record check's errno", std::to_string(got));
  // Settled before any byte is read here, as the fixed offsets below hold only for a full-size
  // record.
  if (len != ZEMDB_REQUEST_SIZE) {
    if (got != EINVAL) violated("a record of the wrong size passed", std::to_string(len));
    return;
  }
  // Byte by byte, as the record's layout reads.
  const uint8_t *value = msg, *name = msg + 256;
  const uint8_t anchor = msg[512], type = msg[513], action = msg[514];
  bool no_value = true, reserved_clear = true;
  for (size_t i = 0; i < 256; i++) no_value = no_value && value[i] == 0;
  for (size_t i = 515; i < 520; i++) reserved_clear = reserved_clear && msg[i] == 0;
  size_t name_len = 0;
  while (name_len < 256 && name[name_len] != 0) name_len++;
  // Refusal is the default; only a branch that finds its whole rule met sets 0.
  int want = EINVAL;
  ZemdbdRecordRequest::Op op = ZemdbdRecordRequest::kRemove;
  // A name area with no NUL in its 256 bytes yields empty text, and the test below refuses it.
  std::string text(reinterpret_cast<const char *>(name), name_len < 256 ? name_len : 0);
  std::vector<std::string> parts;
  const bool component = !text.empty() && text.find_first_of("./") == std::string::npos;
  if (reserved_clear && name_len < 256) {
    // Order matters: anchor 2 is used up by the first two branches, and type 9 by the node branch
    // before attributes are tried. With action 0, anchor 0 and name "eth0", type 9 is a node and
    // needs a zero value, while type 1 is an attribute and may carry one. Anchor 1 with type 1
    // fits no branch and stays EINVAL.
    if (action == 0 && anchor == 2 && type == 9 && no_value) {
      op = ZemdbdRecordRequest::kRoot;
      if (reference_components(text, &parts)) want = 0;
    } else if (action == 0 && anchor == 2) {
      // a root registration with a value or another type
    } else if (action == 0 && anchor <= 1 && type == 9) {
      op = ZemdbdRecordRequest::kNode;
      if (no_value && component) want = 0;
    } else if (action == 0 && anchor == 0 && type != 3 && type != 8) {
      op = ZemdbdRecordRequest::kAttribute;
      if (component) want = 0;
    } else if (action == 1 && anchor == 0 && type == 0 && no_value) {
      op = ZemdbdRecordRequest::kRemove;
      if (reference_components(text, &parts)) want = 0;
    }
  }
  if (got != want)
    violated("a record's verdict differs",
             "expected " + std::to_string(want) + ", got " + std::to_string(got));
  if (got != 0) {
    if (request.name != "unset") violated("a refused record filled its request", text);
    return;
  }
  if (request.op != op) violated("a record's operation differs", text);
  const bool full = op == ZemdbdRecordRequest::kRoot || op == ZemdbdRecordRequest::kRemove;
  // Roots and removals carry full names and come back normalized, "hw.a." as "hw.a"; nodes and
  // attributes carry one component, returned as sent.
  if (request.name != (full ? join(parts, '.') : text)) violated("a record's name differs", text);
  if (op == ZemdbdRecordRequest::kNode && request.anchor != anchor)
    violated("a node record's anchor differs", text);
  if (op == ZemdbdRecordRequest::kAttribute && request.type != type)
    violated("an attribute record's type differs", text);
}

void check_write(const uint8_t *msg, size_t len) {
  ZemdbdWriteRequest request;
  const int got = zemdbd_check_write(msg, len, &request);
  constexpr size_t kHeader = sizeof(ZemdbdWriteHeader);
  int want;
  bool readable = false;
  std::string text;
  if (len < kHeader) {
    want = EINVAL;
  } else {
    uint32_t magic, length;
    // Copied out rather than read through a cast, as the message bytes need not be aligned for a
    // uint32_t.
    memcpy(&magic, msg, 4);
    memcpy(&length, msg + 4, 4);
    const uint8_t *name = msg + 8;
    size_t name_len = 0;
    while (name_len < 256 && name[name_len] != 0) name_len++;
    if (magic != kZemdbdWriteMagic || name_len == 256) {
      want = EINVAL;
    } else {
      // Readable means only that the magic matched and the name ends; it stays true when the
      // length or the name is refused below.
      readable = true;
      text.assign(reinterpret_cast<const char *>(name), name_len);
      std::vector<std::string> parts;
      // The stated length must equal the bytes that follow the header. This comes before the name
      // check, so a write wrong in both gives EINVAL, not ENOENT.
      if (length != len - kHeader || len - kHeader > kZemdbdWriteMax)
        want = EINVAL;
      else
        want = reference_components(text, &parts) ? 0 : ENOENT;
      if (want == 0 && (request.name != join(parts, '.') || request.path != join(parts, '/')))
        violated("a write's name differs", text);
    }
  }
  if (got != want)
    violated("a write's verdict differs",
             "expected " + std::to_string(want) + ", got " + std::to_string(got));
  if (request.readable != readable) violated("a write's readability differs", text);
  if (readable) {
    // Compares pointers, not just text: the raw name must lie in the message itself, so it is
    // valid only as long as the message is.
    if (request.raw_name != reinterpret_cast<const char *>(msg) + 8 ||
        strcmp(request.raw_name, text.c_str()) != 0)
      violated("a write's raw name is not the message's", text);
    if (request.value_length != len - kHeader) violated("a write's value length differs", text);
  }
  // Holds for an empty value too, where the pointer is the message's end; null is kept for
  // refusals.
  if (got == 0 && request.value != msg + kHeader)
    violated("a write's value is not the bytes after its header", text);
  if (got != 0 && request.value != nullptr) violated("a refused write gave a value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t pos = 0;
  while (pos + 3 <= size) {
    // Little-endian: bytes 0x08 0x02 give 8 + 2 * 256 = 520. A length past the end is cut to what
    // is left, and the sender byte is skipped because these checks take no sender.
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    // A copy of its own, so that a read past the message is caught.
    std::vector<uint8_t> msg(data + pos, data + pos + len);
    check_record(msg.data(), msg.size());
    check_write(msg.data(), msg.size());
    // Takes the whole message, embedded NULs included, so the rule against them is tried as well.
    check_name(std::string(msg.begin(), msg.end()));
    pos += len;
  }
  return 0;
}
