// fuzz_device_message.cc: arbitrary device messages from several senders,
// through the function the daemon's server calls for each one.
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include <utility>

#include "db_harness.h"

using zemdb_fuzz::Harness;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness harness;
  harness.open_fresh();
  // Each message's tree after is the next one's before.
  zemdb_fuzz::Snapshot before = harness.snapshot();
  Harness::for_each_message(data, size, [&](unsigned char selector, const uint8_t *msg,
                                            size_t len) {
    // Whatever the message, a user who may not write changes nothing with it;
    // only a root registration, which changes no entry, may succeed.
    int refused = harness.db().apply_record(harness.outsider(), msg, len);
    zemdb_fuzz::Snapshot unchanged = harness.snapshot();
    harness.check(before, unchanged, harness.outsider(), refused, "the same from another user");
    const bool registration = len == ZEMDB_REQUEST_SIZE &&
                              msg[offsetof(zemdb_request, action)] == 0 &&
                              msg[offsetof(zemdb_request, anchor)] == 2;
    if (refused == 0 && !registration)
      zemdb_fuzz::violated("another user's message answered 0", "");
    ZemdbdSender &who = harness.sender(selector);
    int result = harness.db().apply_record(who, msg, len);
    zemdb_fuzz::Snapshot after = harness.snapshot();
    struct Next {  // on every way out, this tree is the next message's before
      zemdb_fuzz::Snapshot &before, &after;
      ~Next() { before = std::move(after); }
    } next{before, after};
    harness.check(before, after, who, result, "device message of " + std::to_string(len) +
                                                  " bytes");
    // A removal that succeeded leaves no entry of that name.
    if (result == 0 && len == ZEMDB_REQUEST_SIZE) {
      zemdb_request r;
      memcpy(&r, msg, sizeof(r));
      std::string path;
      if (r.action == 1 && memchr(r.name, '\0', sizeof(r.name)) != nullptr &&
          Harness::name_path(r.name, &path) && after.count(path) != 0)
        zemdb_fuzz::violated("a removal answered 0 left its entry", r.name);
    }
  });
  return 0;
}
