// wire.h: the system root's layout, the built-in names and the messages of
// both sockets, as the daemon and the library's Linux host both read them.
#ifndef ZEMDBD_WIRE_H
#define ZEMDBD_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "host_linux_wire.h"

// ---------------------------------------------------------------------------
// The system root.  Every path below is relative to it.
//
//   dev/zemdb                   the device: AF_UNIX SOCK_SEQPACKET, 0666;
//                               a sender that may not change the database
//                               may only register a root there
//   var/run/zemdbd/sysctl.sock  sysctl writes: AF_UNIX SOCK_SEQPACKET, 0666;
//                               the sender is checked with SO_PEERCRED
//   var/run/zemdbd/privileged-device.sock, .../privileged-sysctl.sock
//                               the same two for senders that may change the
//                               database: mode 0600 (0660 and the writers'
//                               group with --writers), a backlog of their own
//   var/run/zemdbd/tree/        the published tree, world-readable
//   var/run/zemdbd/tree.stopped the tree while no daemon serves it (a clean
//                               stop renames it here, the next start back
//                               once nothing of the start can fail; a new
//                               tree is made here first), so that names
//                               read as missing meanwhile
//   var/run/zemdbd/index.sock   where readers ask for the read index of
//                               the whole database (name, kind, type code,
//                               value of every entry): AF_UNIX
//                               SOCK_SEQPACKET, 0666; each connection is
//                               handed the daemon's sealed memfd
//                               (host_linux_index.h) and closed.  Built at
//                               start, changed with the tree before each
//                               answer, retired at a stop.
//   var/run/zemdbd/index, .../index.new
//                               where an earlier daemon kept its index as a
//                               file: retired and removed at start
//   var/run/zemdbd.pid          the serving daemon's pid, 0644
//   var/run/zemdbd.lock         flock(2)ed by the serving daemon: one daemon
//                               per root; mode 0600, the daemon's user's, so
//                               that no one else can open it to hold the lock
//   var/run/zemdbd/roots/       mode 0700: the root each live process has
//                               registered (or inherited), one file per
//                               process named "PID-STAMP" holding the node's
//                               name, so that a restarted daemon serves a
//                               process under the root it chose.  Written
//                               whole (rename of "PID-STAMP.new") when the
//                               root changes, removed with the process.
//   var/run/zemdb               the library's lock file; the daemon makes
//                               it (empty, 0644) only with --writers, whose
//                               members may not create files in var/run
//
// The tree, on disk, on any local file system with directories, regular
// files, rename(2) and link(2) (no extended attributes needed):
//   - a node is a directory, mode 0755; tree/hw/product/zem/config is the
//     node "hw.product.zem.config";
//   - an attribute is a regular file, mode 0644, holding exactly its value
//     bytes; its type code is in a side entry beside it, the regular file
//     kZemdbdTypePrefix followed by the attribute's name (".zemdbd-type.mtu"
//     for "mtu"), mode 0644, holding the code in decimal and a newline
//     ("200\n").  The side entry is made (or replaced) before the attribute
//     gets its name and removed after the attribute lost it, so that an
//     attribute is never seen without its type; a value write replaces the
//     attribute's file only.  A regular file without a side entry (none of
//     this daemon's) reads as type 0;
//   - a new attribute is made as a file without a name (O_TMPFILE) in its
//     directory and linked in once finished (linkat(2), which refuses an
//     existing name); where the file system has no O_TMPFILE, and for every
//     write and side entry, a temporary is a regular file named
//     kZemdbdTempPrefix followed by digits, in the directory of the entry it
//     becomes, renamed into place whole (rename(2), or renameat2
//     RENAME_NOREPLACE for creations) or unlinked;
//   - at start, before serving, the daemon removes the temporaries and the
//     side entries without their attribute that a killed daemon left, and
//     gives an attribute without a side entry one (from the extended
//     attribute "user.zemdb.type" (kZemdbdTypeXattr) where an older daemon
//     kept it, else type 0).
// Every name in the tree that contains a dot is outside the database: no
// sysctl name reaches it, since dots separate components.  The daemon never
// follows a link in the tree: every path is resolved beneath the tree with
// no link on the way (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or
// O_NOFOLLOW on each step), and a link at a name is no entry of the
// database.
// Every change is one of mkdir, link of a finished unnamed file, rename of
// a finished temporary, unlink, rmdir, made before the answer is sent (a
// creation or a removal of an attribute adds the rename or unlink of its
// side entry, which no sysctl name reads).  There is no fsync: a SIGKILL of
// the daemon loses nothing the kernel's page cache holds, so every change
// that was answered with success survives any death of the daemon; like the
// kernel's own state (and var/run), the tree is not meant to outlive a crash
// of the machine.
//
// The published built-ins (created or rewritten at every start):
//   hw.re.zemdb_present            4-byte int in host byte order, 1 (0 with
//                                  --absent), type code 0
//   hw.product.zem.zemdb_rootnode  "hw.product.zem.config" with its NUL
//                                  (absent with --no-rootnode), type code 0
//   hw.product.zem.config          the default root node, and every --node
// ---------------------------------------------------------------------------

#define ZEMDBD_DEVICE_PATH  "dev/zemdb"
#define ZEMDBD_SYSCTL_PATH  "var/run/zemdbd/sysctl.sock"
#define ZEMDBD_STATE_DIR    "var/run/zemdbd"
#define ZEMDBD_TREE_DIR     "var/run/zemdbd/tree"
#define ZEMDBD_STOPPED_DIR  "var/run/zemdbd/tree.stopped"
#define ZEMDBD_PID_PATH     "var/run/zemdbd.pid"
#define ZEMDBD_ROOTS_DIR    "var/run/zemdbd/roots"
#define ZEMDBD_INDEX_SOCK   "var/run/zemdbd/index.sock"
static_assert(sizeof(ZEMDB_WIRE_INDEX_SOCK_PATH) ==
                  sizeof(ZEMDBD_INDEX_SOCK) + 1,
              "the index socket's path, as both sides spell it");
#define ZEMDBD_LEFT_INDEX_PATH "var/run/zemdbd/index"
#define ZEMDBD_LEFT_INDEX_TEMP "var/run/zemdbd/index.new"
#define ZEMDBD_PRIV_DEVICE_PATH "var/run/zemdbd/privileged-device.sock"
#define ZEMDBD_PRIV_SYSCTL_PATH "var/run/zemdbd/privileged-sysctl.sock"
#define ZEMDBD_LOCK_PATH    "var/run/zemdbd.lock"

inline constexpr const char kZemdbdTypePrefix[] = ".zemdbd-type.";
inline constexpr const char kZemdbdTempPrefix[] = ".zemdbd-tmp.";
// Where older daemons kept the type code; read once at start.
inline constexpr const char kZemdbdTypeXattr[] = "user.zemdb.type";

inline constexpr const char kZemdbdPresentName[] = "hw.re.zemdb_present";
inline constexpr const char kZemdbdRootnodeName[] =
    "hw.product.zem.zemdb_rootnode";
inline constexpr const char kZemdbdDefaultRoot[] = "hw.product.zem.config";

// ---------------------------------------------------------------------------
// Wire formats.  Both sockets are SOCK_SEQPACKET: one message is one
// request, and every request is answered with one ZemdbdAnswer before the
// next is read.  A connection may carry any number of requests; it is closed
// after kZemdbdIdleTimeoutMs without one.  A message of length 0 reads as a
// hang-up and closes the connection.
// ---------------------------------------------------------------------------

// The answer to every message: 0 or an errno value, host byte order.
using ZemdbdAnswer = zemdb_wire_answer;

// The device record, as the library sends it: exactly 520 bytes.
inline constexpr size_t kZemdbdRecordSize = 520;
struct ZemdbdRecord {
  uint8_t value[256];  // the initial value area of a new attribute
  char name[256];      // NUL-terminated
  uint8_t anchor;      // 0 under the root, 1 under the chain, 2 root
  uint8_t type;        // 9 node; an attribute's type code; 0 removal
  uint8_t action;      // 0 create, 1 remove
  uint8_t reserved[5];
};
static_assert(sizeof(ZemdbdRecord) == kZemdbdRecordSize);
static_assert(offsetof(ZemdbdRecord, name) == 256);
static_assert(offsetof(ZemdbdRecord, anchor) == 512);
static_assert(offsetof(ZemdbdRecord, reserved) == 515);

// What the Linux host sends after a record, in the same message.
using ZemdbdImageTrailer = zemdb_wire_image;
inline constexpr uint32_t kZemdbdImageMagic = ZEMDB_WIRE_IMAGE_MAGIC;

// A sysctl write: the header, then exactly `length` value bytes, in one
// message.  The whole message is checked before anything is done: the
// magic, `length` equal to the bytes that follow, at most kZemdbdWriteMax
// (64 KiB), a NUL in `name`.
using ZemdbdWriteHeader = zemdb_wire_write_header;
inline constexpr uint32_t kZemdbdWriteMagic = ZEMDB_WIRE_WRITE_MAGIC;
inline constexpr size_t kZemdbdWriteMax = ZEMDB_WIRE_WRITE_MAX;
inline constexpr size_t kZemdbdWriteMessageMax =
    sizeof(ZemdbdWriteHeader) + kZemdbdWriteMax;

#endif  // ZEMDBD_WIRE_H
