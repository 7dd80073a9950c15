// standin/layout.h: the layout of a system root as zemdbd makes it, each
// path under the root spelled once, for the daemon, the library's Linux
// host and the zemdb tool.  Not installed.
#ifndef ZEMDB_STANDIN_LAYOUT_H
#define ZEMDB_STANDIN_LAYOUT_H

#include "libzemdb/zemdb_record.h"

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
//   var/run/zemdbd/watch.sock   changes as they happen (standin/wire.h):
//                               AF_UNIX SOCK_SEQPACKET, 0666
//   var/run/zemdbd/control.sock fault rules: 0600 (0660, the writers' group,
//                               with --writers)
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
//                               (standin/index.h) and closed.  Built at
//                               start, changed with the tree before each
//                               answer, retired at a stop.
//   var/run/zemdbd/summary      what a clean stop left of the index for
//                               the next start (sbin/zemdbd/summary.h: a
//                               record of each entry, checked),
//                               mode 0600; written as summary.new, renamed
//                               in place once the tree is stopped, unlinked
//                               by the next start before the tree changes
//   var/run/zemdbd/index, .../index.new
//                               where an earlier daemon kept its index as a
//                               file: retired and removed at start
//   var/run/zemdbd.pid          the serving daemon's pid, 0644
//   var/run/zemdbd.lock         flock(2)ed by the serving daemon: one daemon
//                               per root; mode 0600, the daemon's user's, so
//                               that no one else can open it to hold the lock
//   var/run/zemdbd/roots/       mode 0700: the root each live process has
//                               registered (or inherited), one file per
//                               process named "PID-STAMP" (or
//                               "PID-STAMP-IMAGE") holding the node's name
//                               and a line "UID privileged" or "UID
//                               unprivileged" of whose state it is, so that
//                               a restarted daemon serves a process under
//                               the root it chose and counts it against the
//                               same bounds.  Written whole (rename of
//                               "NAME.new") when the root changes, removed
//                               with the process.
//   var/run/zemdb               the library's lock file; the daemon makes
//                               it (empty, 0644) only with --writers, whose
//                               members may not create files in var/run
//
// The tree, on disk, on any local file system with directories, regular
// files, rename(2) and link(2) (no extended attributes needed):
//   - a node is a directory, mode 0755; tree/hw/product/zem/config is the
//     node "hw.product.zem.config";
//   - an attribute is a regular file, mode 0644, holding exactly its value
//     bytes; its type code is in a side entry beside it, the symbolic link
//     kZemdbdTypePrefix followed by the attribute's name (".zemdbd-type.mtu"
//     for "mtu") whose text is the code in decimal ("200"): kept in the
//     inode where the file system can (tmpfs: no page of its own), read
//     with readlinkat(2) and never followed by the daemon, the tool or any
//     reader (its name has a dot, so no sysctl name reaches it; readers
//     that walk the tree pass dotted names by).  Earlier daemons wrote a
//     regular file holding the code and a newline ("200\n"), which is read
//     alike (standin/type_code.h).  The side entry is made (or replaced) before the attribute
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
//   - at start the daemon removes the temporaries and the side entries
//     without their attribute that a killed daemon left, found in one pass
//     over each directory by its descriptor (the walk of the index's
//     build, while it serves: a temporary is the daemon's only within a
//     request, an orphan side entry gives way to a new attribute of its
//     name); an attribute without a side entry is type 0, or the code of
//     the extended attribute "user.zemdb.type" (kZemdbdTypeXattr) where an
//     older daemon kept it, which then gets its side entry when first read
//     (by that walk, or by a change of the attribute before it).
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
// The published built-ins (created or rewritten at every start; their names
// are the library's, zemdb_record.h):
//   hw.re.zemdb_present            4-byte int in host byte order, 1 (0 with
//                                  --absent), type code 0
//   hw.product.zem.zemdb_rootnode  "hw.product.zem.config" with its NUL
//                                  (absent with --no-rootnode), type code 0
//   hw.product.zem.config          the default root node, and every --node
// ---------------------------------------------------------------------------

// Relative to the system root (its descriptor, or its path and a "/").
// The device and the library's lock file are the library's own paths
// (zemdb_record.h) under the root.
#define ZEMDBD_DEVICE_PATH  (&ZEMDB_DEVICE_PATH[1])     // "dev/zemdb"
#define ZEMDBD_LIBRARY_LOCK_PATH (&ZEMDB_LOCK_PATH[1])  // "var/run/zemdb"
#define ZEMDBD_RUN_DIR      "var/run"
#define ZEMDBD_STATE_DIR    ZEMDBD_RUN_DIR "/zemdbd"
#define ZEMDBD_PID_PATH     ZEMDBD_STATE_DIR ".pid"
#define ZEMDBD_LOCK_PATH    ZEMDBD_STATE_DIR ".lock"
#define ZEMDBD_SYSCTL_PATH  ZEMDBD_STATE_DIR "/sysctl.sock"
#define ZEMDBD_PRIV_DEVICE_PATH ZEMDBD_STATE_DIR "/privileged-device.sock"
#define ZEMDBD_PRIV_SYSCTL_PATH ZEMDBD_STATE_DIR "/privileged-sysctl.sock"
#define ZEMDBD_WATCH_PATH   ZEMDBD_STATE_DIR "/watch.sock"
#define ZEMDBD_CONTROL_PATH ZEMDBD_STATE_DIR "/control.sock"
#define ZEMDBD_TREE_DIR     ZEMDBD_STATE_DIR "/tree"
#define ZEMDBD_STOPPED_DIR  ZEMDBD_TREE_DIR ".stopped"
#define ZEMDBD_ROOTS_DIR    ZEMDBD_STATE_DIR "/roots"
#define ZEMDBD_INDEX_SOCK_NAME "index.sock"
#define ZEMDBD_INDEX_SOCK   ZEMDBD_STATE_DIR "/" ZEMDBD_INDEX_SOCK_NAME
// Where an earlier daemon kept its index as a file.
#define ZEMDBD_LEFT_INDEX_PATH ZEMDBD_STATE_DIR "/index"
#define ZEMDBD_LEFT_INDEX_TEMP ZEMDBD_LEFT_INDEX_PATH ".new"
#define ZEMDBD_SUMMARY_PATH ZEMDBD_STATE_DIR "/summary"
#define ZEMDBD_SUMMARY_TEMP ZEMDBD_SUMMARY_PATH ".new"

inline constexpr const char kZemdbdTypePrefix[] = ".zemdbd-type.";
inline constexpr const char kZemdbdTempPrefix[] = ".zemdbd-tmp.";
// Where older daemons kept the type code; read once at start.
inline constexpr const char kZemdbdTypeXattr[] = "user.zemdb.type";

#endif  // ZEMDB_STANDIN_LAYOUT_H
