// standin/wire.h: the messages on zemdbd's sockets, as the daemon and its
// clients (the library's Linux host, the zemdb tool) both read them.  Where
// each socket is under the system root: standin/layout.h.  Not installed.
#ifndef ZEMDB_STANDIN_WIRE_H
#define ZEMDB_STANDIN_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "libzemdb/zemdb_record.h"

// Every socket is AF_UNIX SOCK_SEQPACKET: one message is one request, and
// every request is answered before the next is read.  A connection of the
// device or sysctl socket may carry any number of requests; it is closed
// after kZemdbdIdleTimeoutMs without one.  A message of length 0 reads as a
// hang-up and closes the connection.

// A release of zemdb on the wire: its major, minor and patch numbers in one
// word, as each side names its own to the other.
constexpr uint32_t zemdbd_release(uint32_t major, uint32_t minor,
                                  uint32_t patch) {
  return major << 16 | minor << 8 | patch;
}
#define ZEMDBD_RELEASE_FORMAT "%u.%u.%u"
#define ZEMDBD_RELEASE_PARTS(r) \
  static_cast<unsigned>((r) >> 16), static_cast<unsigned>(((r) >> 8) & 0xff), \
      static_cast<unsigned>((r) & 0xff)
static_assert(ZEMDB_RELEASE_MAJOR < 65536 && ZEMDB_RELEASE_MINOR < 256 &&
                  ZEMDB_RELEASE_PATCH < 256,
              "the release fits its word");
// This build's release (the project's version).
inline constexpr uint32_t kZemdbdRelease = zemdbd_release(
    ZEMDB_RELEASE_MAJOR, ZEMDB_RELEASE_MINOR, ZEMDB_RELEASE_PATCH);

// The answer to every device and sysctl message: 0 or an errno value, and
// the daemon's release, host byte order.  The daemon of the first release,
// 1.0.0, answered with `error` alone: a reader takes an answer of 4 bytes
// for one of that daemon, and a reader of that release, which asks for 4
// bytes, gets `error`.
struct ZemdbdAnswer {
  int32_t error = 0;
  uint32_t release = kZemdbdRelease;
};
static_assert(sizeof(ZemdbdAnswer) == 8, "answer size");
inline constexpr size_t kZemdbdFirstReleaseAnswerSize = sizeof(int32_t);

// ---------------------------------------------------------------------------
// The device socket: one message is one 520-byte zemdb_request, as the
// library writes it to the device, followed by this trailer: which process
// image sent it, so that a program started by exec never takes over the
// state of the image before it.  zemdbd takes it off before it reads the
// record; a record without it is served as one from an image that is not
// told apart from the others of its process, as the first release's
// library sends them (that release's daemon takes no trailer).
//
// A later release that sends another form after the record keeps the
// trailer's first eight bytes: a magic of the image family
// (kZemdbdImageFamily and a form of its own in the last byte) and its
// release.  A daemon given a form it does not take answers EPROTONOSUPPORT
// and logs the sender's release; the library logs the daemon's, from the
// answer.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kZemdbdImageMagic = 0x5a494d31u;  // "ZIM1"
inline constexpr uint32_t kZemdbdImageFamily = 0x5a494d00u;  // "ZIM", a form
struct ZemdbdImageTrailer {
  uint32_t magic;     // kZemdbdImageMagic
  uint32_t release;   // the library's; 0 from a library that does not say
  uint64_t token;     // random and nonzero, made at the image's first record
};
static_assert(sizeof(ZemdbdImageTrailer) == 16, "image trailer size");
static_assert(offsetof(ZemdbdImageTrailer, release) == 4, "trailer layout");

// ---------------------------------------------------------------------------
// The sysctl socket: a value write is the header, then exactly `length`
// value bytes, in one message.  The whole message is checked before
// anything is done: the magic, `length` equal to the bytes that follow, at
// most kZemdbdWriteMax (64 KiB; a longer value is EINVAL), a NUL in `name`.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kZemdbdWriteMagic = 0x5a575231u;  // "ZWR1"
inline constexpr size_t kZemdbdWriteMax = 64 * 1024;

struct ZemdbdWriteHeader {
  uint32_t magic;               // kZemdbdWriteMagic
  uint32_t length;              // value bytes that follow the header
  char name[ZEMDB_NAME_MAX];    // the sysctl name, NUL-terminated
};
static_assert(sizeof(ZemdbdWriteHeader) == 264, "header size");
static_assert(offsetof(ZemdbdWriteHeader, name) == 8, "header layout");
inline constexpr size_t kZemdbdWriteMessageMax =
    sizeof(ZemdbdWriteHeader) + kZemdbdWriteMax;

// ---------------------------------------------------------------------------
// A batch on the device socket: many changes in one message, for bulk work
// (zemdb load).  The header, then `count` items, each a ZemdbdBatchItem and
// `length` bytes: a 520-byte device record (kZemdbdBatchRecord) or a whole
// sysctl-write message (kZemdbdBatchWrite, as on the sysctl socket).  The
// daemon applies the items in order, each as its own message would be
// applied (the same checks, errors, fault rules, trace lines and changes
// told), on a root and chain of the connection's own: a batch connection
// has the state a process of its own would have, from the default root
// on, whatever its process registered elsewhere.  It stops at the first
// item that fails and answers a ZemdbdBatchAnswer; it may also stop early
// (a fault rule's delay), and the sender sends what is left again.  A
// message of a record's length (520, or 520 and an image trailer) is a
// record, never a batch: the sender pads a batch of that length with an
// empty item (kZemdbdBatchPad).  A daemon of an earlier release answers a
// batch as a device message it cannot read: a ZemdbdAnswer alone, with
// EINVAL or EPROTONOSUPPORT, having applied nothing.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kZemdbdBatchMagic = 0x5a424b31u;  // "ZBK1"
inline constexpr uint32_t kZemdbdBatchRecord = 1;
inline constexpr uint32_t kZemdbdBatchWrite = 2;
inline constexpr uint32_t kZemdbdBatchPad = 3;
// A batch message holds at most this many bytes, and at most
// kZemdbdBatchMaxItems items.
inline constexpr size_t kZemdbdBatchMessageMax = 128 * 1024;
inline constexpr uint32_t kZemdbdBatchMaxItems = 1024;
struct ZemdbdBatchHeader {
  uint32_t magic;    // kZemdbdBatchMagic
  uint32_t release;  // the sender's
  uint32_t count;    // items that follow
  uint32_t length;   // of the whole message, this header included
};
static_assert(sizeof(ZemdbdBatchHeader) == 16, "batch header size");
struct ZemdbdBatchItem {
  uint32_t kind;    // kZemdbdBatchRecord, kZemdbdBatchWrite, kZemdbdBatchPad
  uint32_t length;  // bytes that follow: 520 for a record, 0 for a pad
};
static_assert(sizeof(ZemdbdBatchItem) == 8, "batch item size");
static_assert(kZemdbdBatchMessageMax >= sizeof(ZemdbdBatchHeader) +
                                            sizeof(ZemdbdBatchItem) +
                                            kZemdbdWriteMessageMax,
              "a batch holds the longest write");
// The answer to a batch: `error` is 0 when the batch was read (EINVAL a
// malformed one, and nothing applied); then the first `taken` items were
// applied, all but the last with success, and `item_error` is the last
// one's result (0, or its errno value: the daemon stopped there).  With
// item_error 0 and taken below count the daemon stopped early: the rest
// was not applied.
inline constexpr uint32_t kZemdbdBatchAnswerMagic = 0x5a424131u;  // "ZBA1"
struct ZemdbdBatchAnswer {
  int32_t error = 0;
  uint32_t release = kZemdbdRelease;
  uint32_t magic = kZemdbdBatchAnswerMagic;
  uint32_t taken = 0;
  int32_t item_error = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(ZemdbdBatchAnswer) == 24, "batch answer size");
static_assert(offsetof(ZemdbdBatchAnswer, release) == 4,
              "a batch answer begins as every answer does");

// ---------------------------------------------------------------------------
// The watch socket (anyone may watch; the daemon serves at most
// kZemdbdMaxWatchers at once, kZemdbdMaxUnprivilegedWatchers of senders
// that may not change the database): the client sends one
// ZemdbdWatchRequest; the
// daemon answers with one ZemdbdWatchAnswer (0 or an errno value: EINVAL a
// bad request, EAGAIN too many watchers), then, after 0, one message per
// event: one line of text ending in '\n', or one JSON object and '\n' with
// kZemdbdWatchJson.  The client sends nothing more; it stops by hanging up.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kZemdbdWatchMagic = 0x5a575431u;  // "ZWT1"
inline constexpr uint32_t kZemdbdWatchJson = 1u << 0;
struct ZemdbdWatchRequest {
  uint32_t magic;   // kZemdbdWatchMagic
  uint32_t flags;   // kZemdbdWatchJson, or 0 for text
  char prefix[ZEMDB_NAME_MAX];  // a full sysctl name, NUL-terminated; "" for all
};
static_assert(sizeof(ZemdbdWatchRequest) == 264);
struct ZemdbdWatchAnswer {
  int32_t error;
};
static_assert(sizeof(ZemdbdWatchAnswer) == 4);
// The longest event message: a value of kZemdbdWriteMax bytes in hex, and
// the other fields.  A watcher receives into a buffer of this size.
inline constexpr size_t kZemdbdWatchLineMax = 3 * kZemdbdWriteMax;

// ---------------------------------------------------------------------------
// The control socket (the daemon checks the peer's credentials too): each
// message is one command in text, without a NUL:
//   "add RULE"   adds a fault rule (see zemdbd(8)); answers "ID RULE"
//   "list"       one line per rule: "ID RULE (matched M, acted A)"
//   "clear"      removes every rule; "clear ID" the rule ID
// The daemon answers each with a ZemdbdControlAnswer and text (the result,
// or why it failed: one line), in one message, then closes the connection.
// ---------------------------------------------------------------------------
struct ZemdbdControlAnswer {
  int32_t error;  // 0, EINVAL a bad command or rule, ENOENT no such rule,
                  // ENOSPC too many rules, EPERM a sender who may not
};
static_assert(sizeof(ZemdbdControlAnswer) == 4);
inline constexpr size_t kZemdbdControlMessageMax = 4096;
inline constexpr size_t kZemdbdControlAnswerMax = 64 * 1024;

#endif  // ZEMDB_STANDIN_WIRE_H
