// host_linux.cc: the platform seam on Linux, the client side of zemdbd:
// sysctl reads from the published tree, writes and device records over its
// sockets, every built-in path under the process's system root ($ZEMDB_ROOT
// or "/"), fixed at its first call and used only when it is owned safely.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "standin/index_read.h"
#include "standin/layout.h"
#include "standin/name.h"
#include "standin/retry.h"
#include "standin/root.h"
#include "standin/wire.h"

// Everything lives on the stack in buffers of this size; a longer path is
// ENAMETOOLONG.
#define ZEMDB_HOST_PATH_MAX 4096

namespace {

// The process's system root, fixed at its first call and kept for its life
// (as a kernel is the machine's): the library's lock descriptor, opened
// once, must stay the lock of the root it writes under.  A static buffer,
// as the library allocates nothing.
struct SystemRoot {
  bool fixed;      // path holds the root
  bool decided;    // trusted holds the verdict on it
  bool trusted;
  bool said_missing;  // the root's absence is logged
  size_t len;      // of path, without trailing slashes; 0 stands for "/"
  char path[ZEMDB_HOST_PATH_MAX];
};
SystemRoot g_root;

// The system root without its trailing slashes ("" for "/"), or nullptr
// when the process's root is not trusted: then there is no database, as on
// a system without the kernel component.
const char *system_root(size_t *len) {
  SystemRoot &r = g_root;
  if (!r.fixed) {
    // secure_getenv: a set-id program ignores the variable.
    const char *env = secure_getenv("ZEMDB_ROOT");
    if (env == nullptr || env[0] == '\0') env = "/";
    size_t n = 0;
    if (env[0] != '/') {
      // Relative to the directory of the first call, for good.
      if (getcwd(r.path, sizeof(r.path)) == nullptr) {
        const int error = errno;
        r.path[0] = '\0';
        zemdb_host_syslog(LOG_ERR,
                          "zemdb: system root %s: the working directory "
                          "cannot be read (%s), no database",
                          env, strerror(error));
      }
      n = strlen(r.path);
      if (n > 0 && n + 1 < sizeof(r.path)) r.path[n++] = '/';
    }
    size_t elen = strlen(env);
    if (n == 0 && env[0] != '/') {
      r.path[0] = '\0';  // no working directory: nothing to trust
      r.decided = true;
    } else if (n + elen >= sizeof(r.path)) {
      r.path[0] = '\0';
      r.decided = true;
      zemdb_host_syslog(LOG_ERR, "zemdb: system root %s: name too long", env);
    } else {
      memcpy(r.path + n, env, elen + 1);
      n += elen;
    }
    while (n > 0 && r.path[n - 1] == '/') n--;
    r.path[n] = '\0';
    r.len = n;
    r.fixed = true;
  }
  if (!r.decided) {
    // Decided once the root exists; until then there is nothing to use.
    char why[ZEMDB_HOST_PATH_MAX + 64];
    const enum zemdb_root_verdict v = zemdb_linux_walk_root(
        r.len ? r.path : "/", geteuid(), false, nullptr, why, sizeof(why));
    if (v == ZEMDB_ROOT_MISSING) {
      // Tested again at each call, said once.
      if (!r.said_missing)
        zemdb_host_syslog(LOG_ERR,
                          "zemdb: system root %s does not exist, no database",
                          r.len ? r.path : "/");
      r.said_missing = true;
      return nullptr;
    }
    r.decided = true;
    r.trusted = v == ZEMDB_ROOT_TRUSTED;
    if (!r.trusted)
      zemdb_host_syslog(LOG_ERR,
                        "zemdb: system root %s is not trusted, no database: %s "
                        "(it and every directory above it must belong to root "
                        "or to this user, writable by no one else)",
                        r.len ? r.path : "/", why);
  }
  if (!r.trusted) return nullptr;
  *len = r.len;
  return r.path;
}

// out = root + a + b, bounded to size.  0, ENAMETOOLONG when it does not
// fit, or ENOENT when the process's system root is missing or not trusted.
int join(char *out, size_t size, const char *a, const char *b) {
  size_t rlen;
  const char *root = system_root(&rlen);
  if (root == nullptr) return ENOENT;
  size_t alen = strlen(a), blen = strlen(b);
  if (rlen + alen + blen + 1 > size) return ENAMETOOLONG;
  memcpy(out, root, rlen);
  memcpy(out + rlen, a, alen);
  memcpy(out + rlen + alen, b, blen);
  out[rlen + alen + blen] = '\0';
  return 0;
}

// A built-in path under the root: the library's absolute one
// ("/dev/zemdb"), or one of the root's layout (ZEMDBD_SYSCTL_PATH).
int builtin_path(char *out, size_t size, const char *path) {
  return join(out, size, path[0] == '/' ? "" : "/", path);
}

// The path of a sysctl name in the tree, or an errno value.
int name_to_file(const char *name, char *out, size_t size) {
  char rel[ZEMDB_NAME_MAX];
  int rc = zemdb_linux_name_path(name, rel, sizeof(rel));
  if (rc != 0) return rc;
  return join(out, size, "/" ZEMDBD_TREE_DIR "/", rel);
}

// Connects to zemdbd's socket at path.
int connect_to(const char *path) {
  const int s = zemdb_linux_connect(path);
  // No daemon (no socket, or a stale one of a killed daemon): as on a
  // system without the kernel component.
  if (s < 0 && errno == ECONNREFUSED) errno = ENOENT;
  return s;
}

// Connects to the privileged socket priv (a built-in path) when this
// process may, else to the one anyone may use: the daemon's privileged
// sockets have a backlog and turn of their own.  *privileged (when not
// null) tells which one it is.
int connect_privileged_first(const char *priv, const char *path,
                             bool *privileged = nullptr) {
  char full[ZEMDB_HOST_PATH_MAX];
  int rc = builtin_path(full, sizeof(full), priv);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  if (privileged != nullptr) *privileged = true;
  int s = connect_to(full);
  if (s >= 0) return s;
  // Not ours to use (EACCES), or a daemon without it (ENOENT): the other.
  if (errno != EACCES && errno != EPERM && errno != ENOENT) return -1;
  rc = builtin_path(full, sizeof(full), path);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  if (privileged != nullptr) *privileged = false;
  return connect_to(full);
}

// Which process image this is, as the device records tell the daemon: made
// at the first record, copied by fork(2) with the rest of the library's
// state and made anew after exec(2), so that a new program never takes over
// the root its parent or its own earlier image registered.  Nonzero; no
// descriptor, no allocation.
uint64_t image_token() {
  static uint64_t token;  // 0 until made
  uint64_t t = __atomic_load_n(&token, __ATOMIC_ACQUIRE);
  if (t != 0) return t;
  uint64_t fresh = 0;
  if (getrandom(&fresh, sizeof(fresh), GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof(fresh))) {
    // No entropy yet (early boot): what tells images apart well enough.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fresh = (static_cast<uint64_t>(ts.tv_sec) * 1000000007u) ^
            static_cast<uint64_t>(ts.tv_nsec) ^
            (static_cast<uint64_t>(getpid()) << 40) ^
            reinterpret_cast<uintptr_t>(&fresh);
  }
  if (fresh == 0) fresh = 1;
  // Threads that race here all end up with the first one's.
  if (!__atomic_compare_exchange_n(&token, &t, fresh, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return t;
  return fresh;
}

// Waits for zemdbd's answer to the message just sent: 0 or an errno value,
// and in *release the daemon's release (0: the first release's daemon,
// whose answers do not say).  *unread (when not null) is set when the
// daemon closed the connection with the message still unread (the kernel
// says so with ECONNRESET: the daemon went away or gave up on the
// connection before it took the message), so that nothing was done with
// it; a daemon that took the message and ended before its answer shows as
// the end of the connection.  *answered (when not null) is set when an
// answer came whole.
int read_answer(int s, uint32_t *release = nullptr, bool *unread = nullptr,
                bool *answered = nullptr) {
  ZemdbdAnswer answer;
  const ssize_t n =
      zemdb_retry([&] { return recv(s, &answer, sizeof(answer), 0); });
  if (unread != nullptr) *unread = n < 0 && errno == ECONNRESET;
  if (answered != nullptr) *answered = false;
  if (n < 0) return errno;
  if (n == 0) return ECONNRESET;  // the daemon went away before answering
  if (n == static_cast<ssize_t>(kZemdbdFirstReleaseAnswerSize)) answer.release = 0;
  else if (n != static_cast<ssize_t>(sizeof(answer))) return EPROTO;
  if (answer.error < 0 || answer.error > 4095) return EPROTO;
  if (release != nullptr) *release = answer.release;
  if (answered != nullptr) *answered = true;
  return answer.error;
}

int fail(int error) {
  errno = error;
  return -1;
}

// The daemon takes records without the image trailer only (its answers
// said so): the first release's.  Kept for the process, across fork(2).
bool g_bare_records;
bool g_said_bare, g_said_refused;

// Logs the line once in the process: *said tells whether it was.
__attribute__((format(printf, 3, 4))) void say_once(bool *said, int priority,
                                                     const char *format, ...) {
  if (*said) return;
  *said = true;
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

// Sends one record, with the image trailer or bare, and waits for the
// answer: 0 or an errno value, the daemon's release in *release.
int send_record(int fd, const void *buf, size_t len, bool trailer,
                uint32_t *release) {
  ZemdbdImageTrailer image;
  image.magic = kZemdbdImageMagic;
  image.release = kZemdbdRelease;
  image.token = image_token();
  struct iovec iov[2] = {{const_cast<void *>(buf), len},
                         {&image, sizeof(image)}};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = trailer ? 2 : 1;
  const size_t want = len + (trailer ? sizeof(image) : 0);
  const ssize_t n =
      zemdb_retry([&] { return sendmsg(fd, &msg, MSG_NOSIGNAL); });
  if (n < 0) return errno;
  if (static_cast<size_t>(n) != want) return EIO;
  return read_answer(fd, release);
}

ssize_t read_some(int fd, void *buf, size_t len) {
  return zemdb_retry([&] { return read(fd, buf, len); });
}

// A caller's buffer up to this size is read through one on the stack with a
// byte to spare, so that a single read(2) both copies the value and tells a
// longer one; a larger buffer is read in place and probed with one more
// byte only when the value filled it.
constexpr size_t kReadScratch = 512;

// A read of the file at path, with sysctl's results.  The read needs no
// fstat(2): a node's read(2) fails with EISDIR, and an attribute is a
// regular file that is replaced whole, never changed in place, so a read
// that returns less than it asked for has reached the end of the value.
// Only zemdbd makes entries in the tree, directories and regular files;
// anything else there (a FIFO, a socket) is no name, as the index and the
// daemon see it: a socket does not open, and a FIFO, like an empty value,
// reads nothing, which is when fstat(2) tells them apart.
int read_file(const char *path, void *oldp, size_t *oldlenp) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // An attribute in the middle of the name, or anything but a plain
    // entry: no such name.
    if (errno == ENOTDIR || errno == ELOOP || errno == ENXIO) return fail(ENOENT);
    return -1;
  }
  if (oldp == nullptr) {
    // The size alone: the open file's, as nothing is read.
    struct stat st;
    int error = fstat(fd, &st) != 0   ? errno
                : S_ISDIR(st.st_mode) ? EISDIR
                : !S_ISREG(st.st_mode) ? ENOENT
                                       : 0;
    close(fd);
    if (error != 0) return fail(error);
    *oldlenp = static_cast<size_t>(st.st_size);
    return 0;
  }
  const size_t want = *oldlenp;
  size_t got;
  bool longer;
  ssize_t n;
  if (want < kReadScratch) {
    char scratch[kReadScratch];
    n = read_some(fd, scratch, want + 1);
    got = n > 0 ? static_cast<size_t>(n) : 0;
    longer = got > want;
    if (longer) got = want;
    memcpy(oldp, scratch, got);
  } else {
    n = read_some(fd, oldp, want);
    got = n > 0 ? static_cast<size_t>(n) : 0;
    longer = false;
    if (got == want) {
      char probe;
      n = read_some(fd, &probe, 1);
      longer = n > 0;
    }
  }
  int serrno = errno;
  if (n == 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      n = -1;
      serrno = ENOENT;
    }
  }
  close(fd);
  // EISDIR: a node.
  if (n < 0) return fail(serrno);
  *oldlenp = got;
  // Like sysctl: a value longer than the buffer is copied in part.
  return longer ? fail(ENOMEM) : 0;
}

// The connection a process keeps to zemdbd's privileged sysctl socket
// between its value writes, as a kernel takes every sysctl write without a
// descriptor.  zemdbd learns who is at the other end once, when it accepts
// the connection (pid, user, group and supplementary groups, as connect(2)
// left them; the command at the first message), so the connection serves
// only while all of that is still so:
// - made by this process: a child forked by fork(2) closes its copy at
//   once (the handler below) and connects anew; one made otherwise, which
//   ran no handler, leaves the copy alone (its number may since be the
//   caller's) and connects anew;
// - with the same effective user, group and supplementary groups: after a
//   change the old one is closed and a new one checked as the process is
//   now;
// - still the same socket at that number (a caller that closed it, and
//   opened something else there, is never written to);
// - close-on-exec, so that no program run by exec(2) holds it.
// Only a connection to the privileged socket is kept: the one anyone may
// use takes no write, and keeping those would hold the slots the daemon
// bounds per user.  zemdbd closes connections silent for a while, and a
// restarted daemon has none of the old ones: a write finds out when the
// connection takes no message (EPIPE) or the daemon closed it with the
// message unread (ECONNRESET), and makes a new connection once, which is
// safe as the message was not applied.  A daemon that ends after it took
// the message and before its answer leaves the write's fate unknown: that
// is a failure, never a second write.
constexpr int kKeptGroups = 64;  // more supplementary groups: not kept
struct KeptConnection {
  int fd;  // -1: none
  pid_t pid;
  uid_t euid;
  gid_t egid;
  int ngroups;
  gid_t groups[kKeptGroups];
  dev_t dev;  // of the socket, to know it again at fd
  ino_t ino;
};
KeptConnection g_kept = {-1, 0, 0, 0, 0, {}, 0, 0};
bool g_fork_handler;  // registered

// In the child of fork(2), before the caller's code runs: the inherited
// copy is the parent's connection, which the daemon knows as the parent.
// Closed only while it is still that socket (see kept_connection).
void forget_in_child() {
  KeptConnection &k = g_kept;
  struct stat st;
  if (k.fd >= 0 && fstat(k.fd, &st) == 0 && st.st_dev == k.dev &&
      st.st_ino == k.ino)
    close(k.fd);
  k.fd = -1;
}

// The kept connection when it still serves this process as it is now, else
// -1 (after closing one that is this process's own).
int kept_connection() {
  KeptConnection &k = g_kept;
  if (k.fd < 0) return -1;
  struct stat st;
  if (k.pid != getpid() || fstat(k.fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_dev != k.dev || st.st_ino != k.ino) {
    // Another process's copy, or the caller closed it and the number is
    // something else now: not ours to close.
    k.fd = -1;
    return -1;
  }
  gid_t groups[kKeptGroups];
  const int ngroups = getgroups(kKeptGroups, groups);
  if (k.euid != geteuid() || k.egid != getegid() || ngroups != k.ngroups ||
      memcmp(groups, k.groups,
             sizeof(gid_t) * static_cast<size_t>(ngroups)) != 0) {
    close(k.fd);
    k.fd = -1;
    return -1;
  }
  return k.fd;
}

// Keeps s, just connected to the privileged socket, for the next writes;
// closes it when it cannot be kept.
void keep_connection(int s) {
  KeptConnection &k = g_kept;
  struct stat st;
  if (!g_fork_handler) g_fork_handler = pthread_atfork(nullptr, nullptr,
                                                       forget_in_child) == 0;
  k.ngroups = getgroups(kKeptGroups, k.groups);
  if (!g_fork_handler || k.ngroups < 0 || fstat(s, &st) != 0) {
    close(s);
    return;
  }
  k.pid = getpid();
  k.euid = geteuid();
  k.egid = getegid();
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.fd = s;
}

// Ends the use of s: the kept connection is forgotten when s is it.
void drop_connection(int s) {
  if (s == g_kept.fd) g_kept.fd = -1;
  close(s);
}

// A value write over the sysctl socket: zemdbd's answer.
int write_value(const char *name, const void *newp, size_t newlen) {
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  // The name as checked: without its trailing dot, so it fits.
  const size_t len = zemdb_linux_name_length(name);
  if (len == 0) return fail(ENOENT);
  memcpy(h.name, name, len);
  h.name[len] = '\0';
  if (newlen > kZemdbdWriteMax) {
    // Refused as the daemon would, without asking it: but only where there
    // is a daemon to ask.
    if (kept_connection() < 0) {
      int s = connect_privileged_first(ZEMDBD_PRIV_SYSCTL_PATH,
                                       ZEMDBD_SYSCTL_PATH);
      if (s < 0) return -1;
      close(s);
    }
    return fail(EINVAL);
  }
  h.magic = kZemdbdWriteMagic;
  h.length = static_cast<uint32_t>(newlen);
  struct iovec iov[2] = {{&h, sizeof(h)},
                         {const_cast<void *>(newp), newlen}};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = newlen > 0 ? 2 : 1;
  for (bool again = true;; again = false) {
    int s = kept_connection();
    bool privileged = true;
    if (s < 0) {
      s = connect_privileged_first(ZEMDBD_PRIV_SYSCTL_PATH, ZEMDBD_SYSCTL_PATH,
                                   &privileged);
      if (s < 0) return -1;
    }
    const ssize_t n =
        zemdb_retry([&] { return sendmsg(s, &msg, MSG_NOSIGNAL); });
    if (n < 0) {
      const int error = errno;
      drop_connection(s);
      // The message was not taken: a closed connection, or a daemon gone.
      if (again && (error == EPIPE || error == ECONNRESET)) continue;
      return fail(error);
    }
    if (static_cast<size_t>(n) != sizeof(h) + newlen) {
      drop_connection(s);
      return fail(EIO);
    }
    bool unread = false, answered = false;
    const int error = read_answer(s, nullptr, &unread, &answered);
    if (unread) {
      drop_connection(s);
      if (again) continue;
      return fail(error);
    }
    // An answer read whole leaves the connection as good as new; anything
    // else ends it.
    if (!answered || !privileged)
      drop_connection(s);
    else if (s != g_kept.fd)
      keep_connection(s);
    return error != 0 ? fail(error) : 0;
  }
}

}  // namespace

extern "C" {

int zemdb_host_sysctl(const char *name, void *oldp, size_t *oldlenp,
                      const void *newp, size_t newlen) {
  if (name == nullptr) return fail(EINVAL);
  if (oldlenp != nullptr && newp == nullptr) {
    // zemdbd's index answers as the file read below would, or not at all.
    size_t rlen;
    const char *root = system_root(&rlen);
    int rc = root != nullptr
                 ? zemdb_linux_index_read(root, rlen, name, oldp, oldlenp)
                 : -1;
    if (rc >= 0) return rc != 0 ? fail(rc) : 0;
  }
  char path[ZEMDB_HOST_PATH_MAX];
  int rc = name_to_file(name, path, sizeof(path));
  if (rc != 0) return fail(rc);
  if (oldlenp != nullptr && read_file(path, oldp, oldlenp) != 0) return -1;
  if (newp != nullptr) return write_value(name, newp, newlen);
  return 0;
}

int zemdb_host_device_open(const char *path) {
  return connect_privileged_first(ZEMDBD_PRIV_DEVICE_PATH, path);
}

// One record is one message, followed by the image trailer unless the
// daemon takes none; the daemon's answer is the write's result.
ssize_t zemdb_host_device_write(int fd, const void *buf, size_t len) {
  uint32_t release = 0;
  int error = send_record(fd, buf, len, !g_bare_records, &release);
  if (error == EINVAL && release == 0 && !g_bare_records) {
    // The first release's daemon refuses every record with the trailer:
    // this one again without it, and when that is taken, all the others.
    error = send_record(fd, buf, len, false, &release);
    if (error != EINVAL) {
      g_bare_records = true;
      say_once(&g_said_bare, LOG_INFO,
               "zemdb: zemdbd answers as its release 1.0.0 did, taking no "
               "image token: libzemdb " ZEMDBD_RELEASE_FORMAT
               " sends its records without one",
               ZEMDBD_RELEASE_PARTS(kZemdbdRelease));
    }
  } else if (release != 0) {
    g_bare_records = false;  // a daemon of a later release serves now
  }
  if (error == EPROTONOSUPPORT && release != 0)
    say_once(&g_said_refused, LOG_ERR,
             "zemdb: zemdbd " ZEMDBD_RELEASE_FORMAT
             " takes no records of the form libzemdb " ZEMDBD_RELEASE_FORMAT
             " sends: install a zemdbd and a libzemdb that go together",
             ZEMDBD_RELEASE_PARTS(release),
             ZEMDBD_RELEASE_PARTS(kZemdbdRelease));
  if (error != 0) return fail(error);
  return static_cast<ssize_t>(len);
}

int zemdb_host_device_close(int fd) { return close(fd); }

// Linux has no O_EXLOCK: the library's flock after the open takes the lock.
// A link at the lock file's name is never followed (ELOOP), so that an
// O_CREAT open cannot make a file where someone else's link points.
int zemdb_host_lock_open(const char *path, int flags, mode_t mode) {
  char full[ZEMDB_HOST_PATH_MAX];
  int rc = builtin_path(full, sizeof(full), path);
  // Without a trusted root there is no lock to take; system_root said why.
  if (rc == ENOENT) return fail(ENXIO);
  if (rc != 0) return fail(rc);
  return open(full, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int zemdb_host_flock(int fd, int operation) { return flock(fd, operation); }

pid_t zemdb_host_getpid(void) { return getpid(); }

void zemdb_host_syslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

}  // extern "C"
