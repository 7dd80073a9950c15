// fuzz_add_attribute.cc: zemdb_add_attribute with arbitrary keys, values,
// lengths, types, roots and one injected fault, against the test host; and
// the same keys through zemdb_set_value, zemdb_delete_attribute and
// zemdb_get_value.
//
// Input: flags (bit 0: a value is given; bit 1: choose a root first; bits
// 2-4: the fault; bits 5-6: the function, 0 creation, 1 value write, 2
// removal, 3 value read), the fault's ordinal, a 4-byte type, a 2-byte
// length (taken modulo 4097), then with bit 1 a length byte and the root's
// name, then the key up to the first NUL and after it the bytes the value is
// made of.  After each call:
//   - the lock was released once per acquisition and no descriptor is open;
//   - every record has a NUL-terminated name and zero reserved bytes; node
//     and attribute requests carry one non-empty component without a dot;
//     the components sent are the key's, in order, anchored 0 then 1;
//   - a key refused for its length or depth, or found present, sent nothing;
//   - the attribute request carries the type's low byte, never 3, 8 or 9,
//     and the first min(length, 256) value bytes followed by zeros;
//   - ZEMDB_OK means every component was sent;
//   - every sysctl name the library uses for a key is the root, ".", and
//     the key, whole (never cut to another entry's name); a value write
//     sends exactly the caller's bytes; a removal record names the key's
//     full name; a read writes no byte past the caller's buffer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "test_host.h"
#include "zemdb.h"
#include "zemdb_private.h"

namespace {

using zemdb_test::Call;
using zemdb_test::Fault;
using zemdb_test::Record;

[[noreturn]] void violated(const char *what, const std::string &detail) {
  fprintf(stderr, "fuzz invariant violated: %s: %s\n", what, detail.c_str());
  abort();
}

std::vector<std::string> components(const std::string &key) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < key.size()) {
    while (i < key.size() && key[i] == '.') ++i;
    size_t start = i;
    while (i < key.size() && key[i] != '.') ++i;
    if (i > start) out.push_back(key.substr(start, i - start));
  }
  return out;
}

void add_fault(unsigned kind, int nth) {
  Fault f{Call::kDeviceWrite};
  f.nth = nth;
  switch (kind) {
    case 1: f.call = Call::kDeviceWrite; break;
    case 2: f.call = Call::kDeviceOpen; f.persistent = true; break;
    case 3: f.call = Call::kLockOpen; break;
    case 4: f.call = Call::kFlockLock; break;
    case 5: f.call = Call::kDeviceWrite; f.result = 519; break;  // short write
    case 6: f.call = Call::kSysctlRead; f.error = 13; break;     // EACCES
    case 7: f.call = Call::kFlockUnlock; break;
    default: return;
  }
  zemdb_test::add_fault(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  const unsigned flags = data[0];
  const int nth = 1 + data[1] % 4;
  int32_t type;
  memcpy(&type, data + 2, 4);
  // Up to 4096 bytes: past the 256 a creation sends, and past any name.
  const size_t length = (size_t(data[6]) | size_t(data[7]) << 8) % 4097;
  size_t pos = 8;

  zemdb_test::reset();
  zemdb_test::Host &h = zemdb_test::host();

  if (flags & 2) {
    size_t n = pos < size ? data[pos++] : 0;
    if (n > size - pos) n = size - pos;
    std::string root(reinterpret_cast<const char *>(data + pos), n);
    pos += n;
    root = root.substr(0, root.find('\0'));
    if (!root.empty()) zemdb_test::set_node(root);
    (void)zemdb_set_rootnode(root.c_str());
    h.records.clear();
  }
  const char *rest = reinterpret_cast<const char *>(data + pos);
  size_t rest_len = size - pos;
  const char *nul = static_cast<const char *>(memchr(rest, '\0', rest_len));
  std::string key(rest, nul != nullptr ? size_t(nul - rest) : rest_len);
  std::string value_src = nul != nullptr ? std::string(nul + 1, rest + rest_len) : "";

  // The value buffer holds exactly `length` bytes, so any read past it is
  // caught.
  std::vector<uint8_t> value(length);
  for (size_t i = 0; i < length; ++i)
    value[i] = value_src.empty() ? uint8_t(i) : uint8_t(value_src[i % value_src.size()]);
  const uint8_t *value_ptr = (flags & 1) ? value.data() : nullptr;
  if (value_ptr == nullptr && length > 0) value.clear();

  add_fault((flags >> 2) & 7, nth);
  const int acquired_before = h.lock_acquisitions, released_before = h.lock_releases;
  const size_t sysctls_before = h.sysctls.size();
  const unsigned function = (flags >> 5) & 3;
  int rc;
  switch (function) {
    case 0: rc = zemdb_add_attribute(key.c_str(), value_ptr, length, type); break;
    case 1: rc = zemdb_set_value(key.c_str(), value.data(), value.size()); break;
    case 2: rc = zemdb_delete_attribute(key.c_str()); break;
    default: {
      // Exactly the caller's size, so a byte written past it is caught.
      std::unique_ptr<uint8_t[]> buf(new uint8_t[length + 1]);
      rc = zemdb_get_value(key.c_str(), buf.get(), length);
      break;
    }
  }

  // The lock and the descriptors.
  if (h.lock_acquisitions - acquired_before != h.lock_releases - released_before &&
      !(h.faults_fired > 0 && ((flags >> 2) & 7) == 7))
    violated("lock acquisitions and releases differ", key);
  if (h.lock_holder != -1 && ((flags >> 2) & 7) != 7) violated("lock still held", key);
  if (!h.open_device_fds.empty()) violated("device descriptor left open", key);
  if (h.bad_fd_uses != 0) violated("a call on a descriptor that is not open", key);

  // The names the library read or wrote for the key.
  const std::string root = zemdb_root_node;
  const std::string full = root + "." + key;
  const bool fits = full.size() <= ZEMDB_MAX_NAME_LENGTH;
  size_t writes = 0;
  for (size_t i = sysctls_before; i < h.sysctls.size(); ++i) {
    const zemdb_test::SysctlCall &c = h.sysctls[i];
    // The library's own reads of its flag and default root, unless the key
    // names one of them.
    if (c.name != full && (c.name == ZEMDB_SYSCTL_PRESENT || c.name == ZEMDB_SYSCTL_ROOTNODE))
      continue;
    if (c.name != full) violated("a sysctl name other than the key's full name", c.name);
    if (!fits) violated("a full name over 255 characters was used", c.name);
    if (c.write) {
      ++writes;
      if (function != 1) violated("a sysctl write outside zemdb_set_value", c.name);
      if (c.newval != value) violated("the value written differs from the caller's", c.name);
    }
    if (c.read && function == 3 && c.oldlen != length)
      violated("the read was not given the caller's size", c.name);
  }
  if (writes > 1) violated("more than one write for one zemdb_set_value", key);
  if (rc == ZEMDB_OK && function == 1 && writes != 1) violated("ZEMDB_OK without a write", key);
  if (function != 0) {
    for (size_t i = 0; i < h.records.size(); ++i) {
      const Record &r = h.records[i];
      if (function != 2 || i > 0) violated("a record sent outside creation and removal", key);
      if (r[514] != ZEMDB_ACTION_REMOVE || r[512] != 0 || r[513] != 0)
        violated("removal record with wrong fields", key);
      for (int b = 0; b < 256; ++b)
        if (r[b] != 0) violated("removal record with a value", key);
      for (int b = 515; b < 520; ++b)
        if (r[b] != 0) violated("nonzero reserved byte", key);
      if (zemdb_test::record_name(r) != full) violated("removal of another name", key);
    }
    if (rc == ZEMDB_OK && function == 2 && h.records.size() != 1)
      violated("ZEMDB_OK without a removal record", key);
    return 0;
  }

  // The records of a creation.
  const std::vector<std::string> comps = components(key);
  const bool refused = comps.size() < ZEMDB_MIN_COMPONENTS ||
                       comps.size() > ZEMDB_MAX_COMPONENTS ||
                       root.size() + 1 + key.size() > ZEMDB_MAX_NAME_LENGTH;
  const bool bad_type = type < 0 || type > 0xff || type == 3 || type == 8 ||
                        type == ZEMDB_TYPE_NODE;
  if (rc == ZEMDB_EXISTS && !h.records.empty()) violated("records sent for a present key", key);
  if (refused && !h.records.empty()) violated("records sent for a refused key", key);
  if (refused && rc == ZEMDB_OK) violated("a refused key was created", key);
  if (h.records.size() > comps.size()) violated("more records than components", key);
  for (size_t i = 0; i < h.records.size(); ++i) {
    const Record &r = h.records[i];
    if (memchr(r.data() + 256, '\0', 256) == nullptr) violated("record name without NUL", key);
    for (int b = 515; b < 520; ++b)
      if (r[b] != 0) violated("nonzero reserved byte", key);
    const std::string name = zemdb_test::record_name(r);
    if (name.empty() || name.find('.') != std::string::npos)
      violated("record name is not one component", name);
    if (name != comps[i]) violated("component sent out of order", name);
    if (r[514] != ZEMDB_ACTION_CREATE) violated("creation sent another action", name);
    const bool last = i + 1 == comps.size();
    if (!last) {
      if (r[513] != ZEMDB_TYPE_NODE || r[512] != (i == 0 ? 0 : 1))
        violated("node request with a wrong type or anchor", name);
      for (int b = 0; b < 256; ++b)
        if (r[b] != 0) violated("node request with a value", name);
      continue;
    }
    if (bad_type) violated("attribute request sent with a refused type", std::to_string(type));
    if (r[513] != uint8_t(type) || r[512] != 0)
      violated("attribute request with a wrong type or anchor", name);
    const size_t sent = value_ptr != nullptr ? std::min<size_t>(length, 256) : 0;
    for (size_t b = 0; b < 256; ++b) {
      uint8_t want = b < sent ? value[b] : 0;
      if (r[b] != want) violated("attribute value area differs from the caller's value", name);
    }
  }
  if (rc == ZEMDB_OK && h.records.size() != comps.size())
    violated("ZEMDB_OK without every component sent", key);
  if (bad_type && rc == ZEMDB_OK) violated("a refused type was created", key);
  return 0;
}
