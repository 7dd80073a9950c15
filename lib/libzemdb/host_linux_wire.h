// host_linux_wire.h: the messages between the Linux host and zemdbd, the
// stand-in kernel, shared by both sides.  Not installed.
#ifndef ZEMDB_HOST_LINUX_WIRE_H
#define ZEMDB_HOST_LINUX_WIRE_H

#include <stddef.h>
#include <stdint.h>

// Paths under the system root ("/" or $ZEMDB_ROOT).  The device and the
// lock file keep the library's own spelling ("/dev/zemdb",
// "/var/run/zemdb") under the root.
#define ZEMDB_WIRE_TREE_DIR    "/var/run/zemdbd/tree"
#define ZEMDB_WIRE_SYSCTL_PATH "/var/run/zemdbd/sysctl.sock"
// Where the host's sysctl read asks for the read index of the whole
// database (host_linux_index.h): anyone may connect, and is handed the
// daemon's sealed memfd.
#define ZEMDB_WIRE_INDEX_SOCK_PATH "/var/run/zemdbd/index.sock"
// The same two sockets for senders that may change the database only (mode
// 0600, or 0660 with the writers' group): the host tries these first, so
// that other users' connections never stand in the way of its own.
#define ZEMDB_WIRE_PRIV_DEVICE_PATH "/var/run/zemdbd/privileged-device.sock"
#define ZEMDB_WIRE_PRIV_SYSCTL_PATH "/var/run/zemdbd/privileged-sysctl.sock"

// Both sockets are AF_UNIX SOCK_SEQPACKET.  On the device socket one
// message is one 520-byte request record; on the sysctl socket one message
// is a zemdb_wire_write_header followed by exactly `length` value bytes.
// zemdbd answers every message with one zemdb_wire_answer before it reads
// the next.
struct zemdb_wire_answer {
  int32_t error;  // 0 or an errno value, host byte order
};

#define ZEMDB_WIRE_WRITE_MAGIC 0x5a575231u  // "ZWR1"
// The bound of a value write; a longer value is EINVAL.
#define ZEMDB_WIRE_WRITE_MAX (64u * 1024u)

struct zemdb_wire_write_header {
  uint32_t magic;   // ZEMDB_WIRE_WRITE_MAGIC
  uint32_t length;  // value bytes that follow the header
  char name[256];   // the sysctl name, NUL-terminated
};

// The host follows each device record, in the same message, with this
// trailer: which process image sent it, so that a program started by exec
// never takes over the state of the image before it.  zemdbd takes it off
// before it reads the record; a record without it is served as one from an
// image that is not told apart from the others of its process.
#define ZEMDB_WIRE_IMAGE_MAGIC 0x5a494d31u  // "ZIM1"
struct zemdb_wire_image {
  uint32_t magic;     // ZEMDB_WIRE_IMAGE_MAGIC
  uint32_t reserved;  // zero
  uint64_t token;     // random and nonzero, made at the image's first record
};

static_assert(sizeof(struct zemdb_wire_answer) == 4, "answer size");
static_assert(sizeof(struct zemdb_wire_image) == 16, "image trailer size");
static_assert(sizeof(struct zemdb_wire_write_header) == 264, "header size");
static_assert(offsetof(struct zemdb_wire_write_header, name) == 8,
              "header layout");

#endif  // ZEMDB_HOST_LINUX_WIRE_H
