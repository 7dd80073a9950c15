// tool_wire.h: the watch and control sockets of zemdbd, as the daemon and
// the zemdb tool both use them.  Not installed.
#ifndef ZEMDBD_TOOL_WIRE_H
#define ZEMDBD_TOOL_WIRE_H

#include <stddef.h>
#include <stdint.h>

// Paths under the system root.  Both are AF_UNIX SOCK_SEQPACKET.
//   var/run/zemdbd/watch.sock    mode 0666: anyone may watch; the daemon
//                                serves at most kZemdbdMaxWatchers at once
//                                (kZemdbdMaxUnprivilegedWatchers of senders
//                                that may not change the database)
//   var/run/zemdbd/control.sock  mode 0600 (0660, the writers' group, with
//                                --writers): fault rules; the daemon checks
//                                the peer's credentials too
#define ZEMDBD_WATCH_PATH   "var/run/zemdbd/watch.sock"
#define ZEMDBD_CONTROL_PATH "var/run/zemdbd/control.sock"

// Watch: the client sends one ZemdbdWatchRequest; the daemon answers with
// one ZemdbdWatchAnswer (0 or an errno value: EINVAL a bad request, EAGAIN
// too many watchers), then, after 0, one message per event: one line of
// text ending in '\n', or one JSON object and '\n' with kZemdbdWatchJson.
// The client sends nothing more; it stops by hanging up.
inline constexpr uint32_t kZemdbdWatchMagic = 0x5a575431u;  // "ZWT1"
inline constexpr uint32_t kZemdbdWatchJson = 1u << 0;
struct ZemdbdWatchRequest {
  uint32_t magic;   // kZemdbdWatchMagic
  uint32_t flags;   // kZemdbdWatchJson, or 0 for text
  char prefix[256];  // a full sysctl name, NUL-terminated; "" for all
};
static_assert(sizeof(ZemdbdWatchRequest) == 264);
struct ZemdbdWatchAnswer {
  int32_t error;
};
static_assert(sizeof(ZemdbdWatchAnswer) == 4);

// Control: each message is one command in text, without a NUL:
//   "add RULE"   adds a fault rule (see zemdbd(8)); answers "ID RULE"
//   "list"       one line per rule: "ID RULE (matched M, acted A)"
//   "clear"      removes every rule; "clear ID" the rule ID
// The daemon answers each with a ZemdbdControlAnswer and text (the result,
// or why it failed: one line), in one message, then closes the connection.
struct ZemdbdControlAnswer {
  int32_t error;  // 0, EINVAL a bad command or rule, ENOENT no such rule,
                  // ENOSPC too many rules, EPERM a sender who may not
};
static_assert(sizeof(ZemdbdControlAnswer) == 4);
inline constexpr size_t kZemdbdControlMessageMax = 4096;
inline constexpr size_t kZemdbdControlAnswerMax = 64 * 1024;

#endif  // ZEMDBD_TOOL_WIRE_H
