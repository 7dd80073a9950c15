// check.cc: the checks of both sockets' messages, in memory: what is valid
// and what it asks for, before the database applies it.
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <utility>

#include "check.h"
#include "standin/name.h"

namespace {

// ORs the whole area into one accumulator and tests it once at the end, so the loop does not stop
// early at a nonzero byte.
bool all_zero(const uint8_t *p, size_t n) {
  // Eight bytes at a time, with no branch: a record has 256 of them.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, sizeof(w));
    any |= w;
  }
  // The tail that fills no whole word: for 13 bytes the loop above takes 8 and this one the last
  // 5.
  for (; i < n; i++) any |= p[i];
  return any == 0;
}

}  // namespace

bool zemdbd_valid_component(const char *name) {
  if (name[0] == '\0') return false;
  for (const char *p = name; *p; p++)
    if (*p == '.' || *p == '/') return false;
  return true;
}

bool zemdbd_normalize_name(const std::string &raw, std::string *normal,
                           std::string *path) {
  // A NUL ends the name the rule reads: a string holding one is no name.
  if (raw.find('\0') != std::string::npos) return false;
  // A length of 0 stands for a refused name; otherwise it leaves out a trailing dot, so "hw.re."
  // gives 5 and the path "hw/re".
  const size_t size = zemdb_linux_name_length(raw.c_str());
  if (size == 0) return false;
  if (normal != nullptr) normal->assign(raw, 0, size);
  if (path != nullptr) {
    path->assign(raw, 0, size);
    for (char &c : *path)
      if (c == '.') c = '/';
  }
  return true;
}

bool zemdbd_full_name_path(const std::string &name, std::string *path) {
  return zemdbd_normalize_name(name, nullptr, path);
}

int zemdbd_check_record(const void *message, size_t length,
                        ZemdbdRecordRequest *request) {
  // Must come first: the copy below reads a whole record from the message.
  if (length != ZEMDB_REQUEST_SIZE) return EINVAL;
  zemdb_request r;
  memcpy(&r, message, sizeof(r));
  if (!all_zero(r.reserved, sizeof(r.reserved))) return EINVAL;
  // The name is used as a C string from here on, so its end must lie inside the field.
  if (memchr(r.name, '\0', sizeof(r.name)) == nullptr) return EINVAL;
  const bool no_value = all_zero(r.value, sizeof(r.value));

  ZemdbdRecordRequest::Op op;
  // The order of the cases matters: the node type is taken before the attribute case, which shares
  // anchor 0. Anchor 1 with any other type matches no case and is refused.
  if (r.action == 0 && r.anchor == 2) {
    if (r.type != ZEMDB_TYPE_NODE || !no_value) return EINVAL;
    op = ZemdbdRecordRequest::kRoot;
  } else if (r.action == 0 && r.anchor <= 1 && r.type == ZEMDB_TYPE_NODE) {
    if (!no_value) return EINVAL;
    op = ZemdbdRecordRequest::kNode;
  } else if (r.action == 0 && r.anchor == 0) {
    // The value is not tested here: an attribute may hold all zeros.
    if (!zemdb_attribute_type_allowed(r.type)) return EINVAL;
    op = ZemdbdRecordRequest::kAttribute;
  } else if (r.action == 1) {
    if (r.anchor != 0 || r.type != 0 || !no_value) return EINVAL;
    op = ZemdbdRecordRequest::kRemove;
  } else {
    return EINVAL;
  }

  std::string name;
  if (op == ZemdbdRecordRequest::kRoot || op == ZemdbdRecordRequest::kRemove) {
    if (!zemdbd_normalize_name(r.name, &name, nullptr)) return EINVAL;
  } else if (zemdbd_valid_component(r.name)) {
    name = r.name;
  } else {
    return EINVAL;
  }
  // Filled only once every check has passed; on EINVAL the caller's request stays as it was.
  request->op = op;
  request->name = std::move(name);
  request->anchor = r.anchor;
  request->type = r.type;
  return 0;
}

int zemdbd_check_write(const void *message, size_t length,
                       ZemdbdWriteRequest *request) {
  *request = ZemdbdWriteRequest();
  ZemdbdWriteHeader h;
  if (length < sizeof(h)) return EINVAL;
  memcpy(&h, message, sizeof(h));
  // Points into the message and not into the local copy, which ends with this call; the message
  // must outlive the request.
  const char *raw = static_cast<const char *>(message) +
                    offsetof(ZemdbdWriteHeader, name);
  if (h.magic != kZemdbdWriteMagic ||
      memchr(h.name, '\0', sizeof(h.name)) == nullptr)
    return EINVAL;
  // Set before the length and name checks, so that a write refused by those is still traced under
  // its name.
  request->readable = true;
  request->raw_name = raw;
  // Cannot wrap, as the message is at least a header long.
  request->value_length = length - sizeof(h);
  if (h.length != request->value_length || request->value_length > kZemdbdWriteMax)
    return EINVAL;
  if (!zemdbd_normalize_name(h.name, &request->name, &request->path))
    return ENOENT;
  request->value = static_cast<const uint8_t *>(message) + sizeof(h);
  return 0;
}
