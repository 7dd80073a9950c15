// zemdbd.h: the stand-in kernel's wire formats, its on-disk tree, and the
// prototypes of every file of the daemon, grouped by file.
#ifndef ZEMDBD_H
#define ZEMDBD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_linux_wire.h"

// ---------------------------------------------------------------------------
// The system root.  Every path below is relative to it.
//
//   dev/zemdb                   the device: AF_UNIX SOCK_SEQPACKET, mode 0600
//                               (0660 and the writers' group with --writers)
//   var/run/zemdbd/sysctl.sock  sysctl writes: AF_UNIX SOCK_SEQPACKET, 0666;
//                               the sender is checked with SO_PEERCRED
//   var/run/zemdbd/tree/        the published tree, world-readable
//   var/run/zemdbd/tree.stopped the tree while no daemon serves it (a clean
//                               stop renames it here, the next start back),
//                               so that names read as missing meanwhile
//   var/run/zemdbd.pid          the serving daemon's pid, flock(2)ed by it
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
// The tree, on disk:
//   - a node is a directory, mode 0755; tree/hw/product/zem/config is the
//     node "hw.product.zem.config";
//   - an attribute is a regular file, mode 0644, holding exactly its value
//     bytes, with its type code as a one-byte extended attribute
//     "user.zemdb.type" (kZemdbdTypeXattr) set before the file gets its name;
//   - a new attribute is made as a file without a name (O_TMPFILE) in its
//     directory and linked in once finished (linkat(2), which refuses an
//     existing name); where the file system has no O_TMPFILE, and for every
//     write, a temporary is a regular file named kZemdbdTempPrefix followed
//     by digits, in the directory of the entry it becomes, renamed into
//     place whole (rename(2), or renameat2 RENAME_NOREPLACE for creations)
//     or unlinked.  Temporaries left by a killed daemon are removed at the
//     next start.  Every name in the tree that contains a dot is outside the
//     database: no sysctl name reaches it, since dots separate components.
// Every change is one of mkdir, link of a finished unnamed file, rename of
// a finished temporary, unlink, rmdir, made before the answer is sent.  There is no fsync: a SIGKILL of the
// daemon loses nothing the kernel's page cache holds, so every change that
// was answered with success survives any death of the daemon; like the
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

inline constexpr const char kZemdbdTypeXattr[] = "user.zemdb.type";
inline constexpr const char kZemdbdTempPrefix[] = ".zemdbd-tmp.";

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

// A sysctl write: the header, then exactly `length` value bytes, in one
// message.  The whole message is checked before anything is done: the
// magic, `length` equal to the bytes that follow, at most kZemdbdWriteMax
// (64 KiB), a NUL in `name`.
using ZemdbdWriteHeader = zemdb_wire_write_header;
inline constexpr uint32_t kZemdbdWriteMagic = ZEMDB_WIRE_WRITE_MAGIC;
inline constexpr size_t kZemdbdWriteMax = ZEMDB_WIRE_WRITE_MAX;
inline constexpr size_t kZemdbdWriteMessageMax =
    sizeof(ZemdbdWriteHeader) + kZemdbdWriteMax;

// Bounds of the server.  At kZemdbdMaxConnections a new connection closes
// the one that has been silent the longest.
inline constexpr int kZemdbdIdleTimeoutMs = 10000;
inline constexpr size_t kZemdbdMaxConnections = 1024;
// Of which senders that may not change the database may hold at most:
inline constexpr size_t kZemdbdMaxUnprivilegedConnections = 128;
// Processes with a root of their own or a chain in progress.
inline constexpr size_t kZemdbdMaxProcesses = 16384;
inline constexpr int kZemdbdSweepIntervalMs = 5000;

// ---------------------------------------------------------------------------
// db.cc: the database on the tree.  This is the daemon without sockets.
// ---------------------------------------------------------------------------

// Who sent a message: its credentials as SO_PEERCRED (and SO_PEERGROUPS)
// tell them at connect time; its process's start stamp and parent as the
// records that need them learn them (zemdbd_learn_sender).
struct ZemdbdSender {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // When the process started, as a stamp that two processes of one pid never
  // share and that orders processes by their start, so that a pid reused by
  // another process is a new process: the inode number of the process's
  // pidfd where the kernel gives every process one, numbered in the order
  // processes are made (pidfs, Linux 6.9, 64-bit), else its start time
  // (field 22 of /proc/PID/stat).
  mutable unsigned long long start_time = 0;
  // Supplementary groups (for the writers' group check).
  std::vector<gid_t> groups;
  // The parent process, 0 when unknown: a process without a state of its
  // own starts with its parent's root, as the library's own state passes
  // across fork(2).
  mutable pid_t ppid = 0;
  // The server sets these for a device connection: start_time and ppid are
  // then learnt from the connection peer_fd when a record first needs them,
  // and kept for the connection's later records; a removal, which reads no
  // state, costs no look-up.  Left as they are, the fields above are given.
  int peer_fd = -1;
  mutable bool start_known = true;
  mutable bool ppid_known = true;
};

struct ZemdbdOptions {
  std::string root = "/";          // the system root
  bool absent = false;             // publish hw.re.zemdb_present as 0
  bool no_rootnode = false;        // publish no hw.product.zem.zemdb_rootnode
  std::vector<std::string> nodes;  // further nodes to create at start
  bool have_writers = false;       // the writers' group is set
  gid_t writers = 0;
  std::string trace;               // trace file, empty for none
};

class ZemdbdDb {
 public:
  // Opens the database of options.root: creates the directories above the
  // tree, brings back a stopped tree, removes temporaries a killed daemon
  // left, publishes the built-ins and the --node nodes, opens the trace
  // file.  Keeps a descriptor of the root; never changes the working
  // directory.  On failure returns null with a message in *error.
  static std::unique_ptr<ZemdbdDb> open(const ZemdbdOptions &options,
                                        std::string *error);
  ~ZemdbdDb();
  ZemdbdDb(const ZemdbdDb &) = delete;
  ZemdbdDb &operator=(const ZemdbdDb &) = delete;

  // Applies one device message of any length (a ZemdbdRecord when it is
  // valid) from sender, and traces it.  Returns 0 or an errno value:
  //   EINVAL  not 520 bytes; unknown action, anchor or type (3 and 8 are no
  //           attribute types); no NUL in the name; a bad component (empty,
  //           with '.' or '/'); a full name over 255 characters; nonzero
  //           reserved bytes, or a nonzero value in a record that has none;
  //           a chained request (anchor 1, an attribute) with no node before
  //   EPERM   the sender may not change the database; removing a built-in
  //           name, a root node of the options or a node above them;
  //           creating a built-in name
  //   ENOENT  the parent node, the registered node, the removed entry is
  //           missing
  //   ENOTDIR a root registration or a parent names an attribute
  //   EEXIST  an attribute request's name exists; a node request's name is
  //           an attribute
  //   ENOTEMPTY  removal of a node with children
  //   ENOMEM  too many processes hold a state (kZemdbdMaxProcesses)
  //   ESRCH   a request that needs the sender's state from a sender whose
  //           process ended before it could be told apart from another
  //           (zemdbd_learn_sender): nobody is left to read the answer
  //   or the errno of a failed file system call.
  // Nothing changes on the tree unless the result is 0.  A failed request
  // ends the sender's chain; an attribute request ends it whatever its
  // result.
  int apply_record(const ZemdbdSender &sender, const void *message,
                   size_t length);

  // Applies one sysctl-write message of any length (ZemdbdWriteHeader and
  // the value) from sender, and traces it.  Returns 0 or:
  //   EINVAL  a malformed message (see ZemdbdWriteHeader), a value over
  //           kZemdbdWriteMax
  //   ENOENT  no such name (or one that cannot exist in the tree)
  //   EISDIR  the name is a node
  //   EPERM   a built-in (read-only) name, or a sender that may not write
  // Replaces the value with exactly the bytes sent; the type code stays.
  int apply_write(const ZemdbdSender &sender, const void *message,
                  size_t length);

  // Answers a sysctl-write message longer than the server can receive whole
  // (more than kZemdbdWriteMessageMax bytes): traces it as a message of
  // socket (the server passes "sysctl") and returns EINVAL.  A device message
  // of any length goes to apply_record.
  int reject(const ZemdbdSender &sender, const char *socket, size_t length);

  // Whether sender may change the database: root, the daemon's own user,
  // a member of the writers' group.
  bool may_write(const ZemdbdSender &sender) const;
  // Whether a writers' group is set, so that a sender's supplementary
  // groups matter.
  bool have_writers() const { return have_writers_; }

  // Forgets the state of every process that is gone: its pid is free, or
  // taken by a process of another start stamp.
  void sweep_processes();
  size_t process_count() const { return processes_.size(); }

  // Renames the tree to its stopped place, so that no name reads while no
  // daemon runs.  For a clean stop.
  void unpublish();

  // The descriptors of the system root and of the tree directory.
  int root_fd() const { return root_fd_; }
  int tree_fd() const { return tree_fd_; }

 private:
  struct Process {
    std::string root;   // registered (or inherited) root, empty: default
    std::string chain;  // the last node request's node, empty: none
  };
  using ProcessKey = std::pair<pid_t, unsigned long long>;

  ZemdbdDb() = default;
  bool setup(const ZemdbdOptions &options, std::string *error);
  int record(const ZemdbdSender &sender, const ZemdbdRecord &r);
  int create_node(Process &p, int anchor, const char *name);
  int create_attribute(Process &p, const char *name, uint8_t type,
                       const uint8_t *value);
  int remove(const std::string &name);
  int register_root(Process &p, const std::string &name);
  int write_value(const std::string &name, const void *value, size_t length);
  int put_file(const std::string &dir, const std::string &entry,
               const void *data, size_t length, uint8_t type, bool replace);
  bool is_protected(const std::string &name) const;
  // fstatat of a path under the tree: 0 or an errno value, ENOENT for a
  // path through an attribute.
  int lookup(const std::string &path, struct stat *st) const;
  // Why a parent node path under the tree cannot take an entry: ENOENT
  // (missing, or an attribute above it), ENOTDIR (an attribute); 0 when it
  // is a node.
  int parent_error(const std::string &ppath) const;
  // The type code of the entry at path under the tree, and that it is an
  // attribute: 0, EISDIR for a node, ENOENT for anything else or nothing.
  int attribute_type(const std::string &path, uint8_t *type);
  void store(const ZemdbdSender &sender, const Process &p);
  // Keeps (or, for an empty root, forgets) the root of process key in
  // ZEMDBD_ROOTS_DIR; load_roots() reads them back at start.
  void save_root(const ProcessKey &key, const std::string &root);
  void load_roots();
  Process inherited(const ZemdbdSender &sender) const;
  // Clears the chain of the sender's state, if it has one.
  void end_chain(const ZemdbdSender &sender);
  // Whether lines go to a trace file: they are made only then.
  bool tracing() const { return trace_fd_ >= 0; }
  void trace(const std::string &line);

  int root_fd_ = -1;
  int tree_fd_ = -1;
  int roots_fd_ = -1;  // ZEMDBD_ROOTS_DIR
  int trace_fd_ = -1;
  uid_t euid_ = 0;
  bool have_writers_ = false;
  gid_t writers_ = 0;
  std::vector<std::string> roots_;  // protected root nodes
  std::map<ProcessKey, Process> processes_;
  unsigned long temp_counter_ = 0;
  bool tmpfile_ = true;          // creations use O_TMPFILE (until refused)
  bool link_empty_path_ = true;  // linkat AT_EMPTY_PATH (until refused)
  bool getxattrat_ = true;       // the kernel has getxattrat (until ENOSYS)
};

// Name checks shared by db.cc and its tests.
// A full sysctl name as the tree knows it: one trailing dot dropped, then
// non-empty components without '/', at most 255 characters.  Returns the
// path under the tree (dots turned into slashes) in *path.
bool zemdbd_full_name_path(const std::string &name, std::string *path);
// A single component: non-empty, no '.', no '/'.
bool zemdbd_valid_component(const char *name);
// Whether the directories the daemon works in under the root (the root,
// dev, var, var/run, var/run/zemdbd, the tree) are safe: each belongs to
// this user or to root and no one else may write it, so that no other user
// can redirect the daemon's writes through a link.  Missing ones are fine.
bool zemdbd_check_root(int root_fd, const std::string &root,
                       std::string *error);
// mkdir -p of path relative to dirfd, mode 0755; 0 or an errno value.
int zemdbd_make_dirs(int dirfd, const std::string &path);

// ---------------------------------------------------------------------------
// peer.cc: who a sender is.
// ---------------------------------------------------------------------------

// Fills what sender still lacks of start_time and, when parent is set, of
// ppid, from its connection (the peer's pidfd, SO_PEERPIDFD) or from /proc;
// false when its process can no longer be told apart from another that took
// its pid (it ended).
bool zemdbd_learn_sender(const ZemdbdSender &sender, bool parent);
// Whether start stamps are pidfd inode numbers on this kernel (see
// ZemdbdSender::start_time); decided once.
bool zemdbd_pidfd_stamps();
// The start stamp of process pid; false when it is gone.
bool zemdbd_process_start_time(pid_t pid, unsigned long long *start_time);
// The same, and its parent's pid in *ppid (when not null).
bool zemdbd_process_stat(pid_t pid, unsigned long long *start_time,
                         pid_t *ppid);
// The supplementary groups of the peer of connection fd as it connected
// (SO_PEERGROUPS); where the kernel lacks it, those process pid has now.
std::vector<gid_t> zemdbd_peer_groups(int fd, pid_t pid);
// The supplementary groups of process pid, from /proc.
std::vector<gid_t> zemdbd_process_groups(pid_t pid);

// ---------------------------------------------------------------------------
// trace.cc: the --trace lines.
// ---------------------------------------------------------------------------

// {"pid":P,"op":"record","action":A,"anchor":N,"type":T,"name":"...",
//  "value":"<hex without trailing zero bytes>","errno":E}
std::string zemdbd_trace_record(pid_t pid, const ZemdbdRecord &r, int error);
// {"pid":P,"op":"write","name":"...","len":L,"errno":E}
std::string zemdbd_trace_write(pid_t pid, const char *name, size_t len,
                               int error);
// {"pid":P,"op":"bad","socket":"device"|"sysctl","len":L,"errno":E}: a
// message whose fields cannot be read.
std::string zemdbd_trace_bad(pid_t pid, const char *socket, size_t len,
                             int error);
// A JSON string with its quotes: '"', '\\' and every byte outside printable
// ASCII escaped (\u00XX for the bytes 0x80-0xff, one per byte).
std::string zemdbd_json_string(const char *s, size_t len);

// ---------------------------------------------------------------------------
// server.cc: the sockets and the poll loop.
// ---------------------------------------------------------------------------

struct ZemdbdListeners {
  int device = -1;
  int sysctl = -1;
};
// Binds and listens on both sockets under the root (root_fd); a stale
// socket file is replaced (the caller holds the pid-file lock).  Exits
// through fatal() on failure.
ZemdbdListeners zemdbd_listen(int root_fd, bool have_writers, gid_t writers);
// Catches SIGTERM and SIGINT (and ignores SIGPIPE, SIGHUP): blocked from
// now on, delivered only inside the server's wait, so that one sent at any
// time after this call ends the daemon cleanly.  Call before anyone can
// know the daemon serves.
void zemdbd_catch_signals(void);
// Serves until SIGTERM or SIGINT (catching them first if the caller did
// not).
void zemdbd_serve(ZemdbdDb &db, ZemdbdListeners listeners);
// Removes the socket files.
void zemdbd_unlink_sockets(int root_fd);

// ---------------------------------------------------------------------------
// log.cc: logging to stderr in the foreground, syslog once detached.
// ---------------------------------------------------------------------------

void log_init(int foreground, int verbose);
void log_detached(void);  // from now on, syslog
void log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether debug messages are logged, for callers whose arguments cost.
bool log_debugging(void);
[[noreturn]] void fatal(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalx(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

#endif  // ZEMDBD_H
