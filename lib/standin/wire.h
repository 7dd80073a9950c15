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
