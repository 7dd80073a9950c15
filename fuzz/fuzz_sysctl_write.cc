// fuzz_sysctl_write.cc: arbitrary sysctl-write messages from several
// senders, through the function the daemon's server calls for each one,
// against a tree holding a few nodes and attributes.
#include <stdint.h>
#include <string.h>

#include <utility>

#include "db_harness.h"

using zemdb_fuzz::Harness;

namespace {

zemdb_request record(const char *name, uint8_t anchor, uint8_t type, const char *value) {
  zemdb_request r;
  memset(&r, 0, sizeof(r));
  strncpy(r.name, name, sizeof(r.name) - 1);
  r.anchor = anchor;
  r.type = type;
  if (value != nullptr) memcpy(r.value, value, strlen(value));
  return r;
}

// hw.product.zem.config.a (node) with the attributes v and n.w, as the
// library would create them.
void populate(Harness &h) {
  const zemdb_request steps[] = {
      record("a", 0, 9, nullptr), record("v", 0, 1, "value"),
      record("a", 0, 9, nullptr), record("n", 1, 9, nullptr),
      record("w", 0, 2, "other"),
  };
  for (const zemdb_request &r : steps)
    if (h.db().apply_record(h.sender(0), &r, sizeof(r)) != 0)
      zemdb_fuzz::violated("setting up the tree failed", r.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness harness;
  harness.open_fresh();
  populate(harness);
  // Each message's tree after is the next one's before.
  zemdb_fuzz::Snapshot before = harness.snapshot();
  Harness::for_each_message(data, size, [&](unsigned char selector, const uint8_t *msg,
                                            size_t len) {
    // Whatever the message, a user who may not write changes nothing with it.
    int refused = harness.db().apply_write(harness.outsider(), msg, len);
    zemdb_fuzz::Snapshot unchanged = harness.snapshot();
    harness.check(before, unchanged, harness.outsider(), refused, "the same from another user");
    if (refused == 0) zemdb_fuzz::violated("another user's message answered 0", "");
    const ZemdbdSender &who = harness.sender(selector);
    int result = harness.db().apply_write(who, msg, len);
    zemdb_fuzz::Snapshot after = harness.snapshot();
    struct Next {  // on every way out, this tree is the next message's before
      zemdb_fuzz::Snapshot &before, &after;
      ~Next() { before = std::move(after); }
    } next{before, after};
    harness.check(before, after, who, result,
                  "sysctl write of " + std::to_string(len) + " bytes");
    if (result != 0) return;
    // A write answered 0 replaced the value with exactly the bytes sent and
    // kept the type.
    ZemdbdWriteHeader h;
    if (len < sizeof(h)) zemdb_fuzz::violated("a short write message answered 0", "");
    memcpy(&h, msg, sizeof(h));
    std::string path;
    if (memchr(h.name, '\0', sizeof(h.name)) == nullptr || !Harness::name_path(h.name, &path))
      zemdb_fuzz::violated("a write to an impossible name answered 0", "");
    auto was = before.find(path), is = after.find(path);
    if (was == before.end() || is == after.end() || is->second.dir)
      zemdb_fuzz::violated("a write answered 0 names no attribute", h.name);
    if (is->second.bytes != std::string(reinterpret_cast<const char *>(msg) + sizeof(h),
                                        len - sizeof(h)))
      zemdb_fuzz::violated("a write answered 0 did not store its bytes", h.name);
    if (is->second.type != was->second.type)
      zemdb_fuzz::violated("a write changed the type code", h.name);
  });
  return 0;
}
