// server.cc: the two listening sockets and the single-threaded poll loop
// that reads one message at a time, applies it and answers it.
#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "server.h"
#include "log.h"
#include "peer.h"

namespace {

volatile sig_atomic_t quit_signal;
bool signals_caught;
sigset_t wait_mask;  // the mask inside ppoll: SIGTERM and SIGINT open

void on_signal(int sig) { quit_signal = sig; }

struct Connection {
  int fd;
  bool device;      // the device socket; else the sysctl write socket
  bool privileged;  // the sender may change the database
  ZemdbdSender sender;
  long long last;   // monotonic milliseconds of the last message
};

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A path under the root, reached through the root's descriptor, so that a
// long root does not overflow sun_path.
bool socket_address(int root_fd, const char *path, struct sockaddr_un *sun) {
  memset(sun, 0, sizeof(*sun));
  sun->sun_family = AF_UNIX;
  int n = snprintf(sun->sun_path, sizeof(sun->sun_path), "/proc/self/fd/%d/%s",
                   root_fd, path);
  return n > 0 && static_cast<size_t>(n) < sizeof(sun->sun_path);
}

int listen_at(int root_fd, const char *path, mode_t mode, bool chgrp,
              gid_t group) {
  struct sockaddr_un sun;
  if (!socket_address(root_fd, path, &sun)) fatalx("%s: path too long", path);
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) fatal("socket");
  // The caller holds the pid-file lock: a socket file here is stale.
  if (unlinkat(root_fd, path, 0) != 0 && errno != ENOENT)
    fatal("cannot remove the stale socket %s", path);
  // Nobody but us may connect before the mode is right.
  mode_t old = umask(077);
  int rc = bind(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun));
  umask(old);
  if (rc != 0) fatal("bind %s", path);
  if (chgrp && fchownat(root_fd, path, static_cast<uid_t>(-1), group, 0) != 0)
    fatal("chgrp %s", path);
  if (fchmodat(root_fd, path, mode, 0) != 0) fatal("chmod %s", path);
  if (listen(s, SOMAXCONN) != 0) fatal("listen %s", path);
  return s;
}

void close_connection(std::vector<Connection> &conns, size_t i,
                      size_t &unprivileged) {
  close(conns[i].fd);
  if (!conns[i].privileged) unprivileged--;
  conns[i] = std::move(conns.back());
  conns.pop_back();
}

// At the bound, the connection silent the longest makes room: the library's
// connections carry a request at once, so the ones that go are those that
// say nothing.
void evict_oldest(std::vector<Connection> &conns, size_t &unprivileged) {
  size_t oldest = 0;
  for (size_t i = 1; i < conns.size(); i++)
    if (conns[i].last < conns[oldest].last) oldest = i;
  log_debug("connection bound reached; closed the one of pid %ld",
            static_cast<long>(conns[oldest].sender.pid));
  close_connection(conns, oldest, unprivileged);
}

bool serve_one(ZemdbdDb &db, Connection &c);

// Takes one connection and answers what it sent already; false when there
// was none to take.
bool accept_one(ZemdbdDb &db, int listener, bool device, size_t max_conns,
                std::vector<Connection> &conns, size_t &unprivileged) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !conns.empty()) {
    evict_oldest(conns, unprivileged);
    fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
        errno != ECONNABORTED)
      log_warn("accept");
    return false;
  }
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof(cred)) {
    log_warn("SO_PEERCRED");
    close(fd);
    return true;
  }
  Connection c{fd, device, false, ZemdbdSender(), now_ms()};
  c.sender.pid = cred.pid;
  c.sender.uid = cred.uid;
  c.sender.gid = cred.gid;
  // Writes keep no state of the process, so only the device needs to know
  // which process it is; a record learns it when it needs it.
  if (device) {
    c.sender.peer_fd = fd;
    c.sender.start_known = false;
    c.sender.ppid_known = false;
  }
  if (db.have_writers() && !db.may_write(c.sender))
    c.sender.groups = zemdbd_peer_groups(fd, cred.pid);
  c.privileged = db.may_write(c.sender);
  if (!c.privileged) {
    if (unprivileged >= kZemdbdMaxUnprivilegedConnections) {
      log_debug("too many connections of unprivileged senders; refused pid %ld",
                static_cast<long>(cred.pid));
      close(fd);
      return true;
    }
    unprivileged++;
  }
  if (conns.size() >= max_conns) evict_oldest(conns, unprivileged);
  conns.push_back(std::move(c));
  // The library sends its record right after connect(2), so it is mostly
  // queued by now: answered at once, without a wait in ppoll between.
  if (!serve_one(db, conns.back()))
    close_connection(conns, conns.size() - 1, unprivileged);
  return true;
}

// Reads and answers one message; false when the connection is done.
bool serve_one(ZemdbdDb &db, Connection &c) {
  // One message at a time, so one buffer serves every connection.
  static unsigned char buf[kZemdbdWriteMessageMax + 1];
  struct iovec iov = {buf, sizeof(buf)};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;  // a hang-up (or an empty message)
  c.last = now_ms();
  size_t length = static_cast<size_t>(n);
  ZemdbdAnswer answer;
  // A device message of any other length than a record's is refused there
  // before its bytes are looked at, and ends the sender's chain.
  if (c.device)
    answer.error = db.apply_record(c.sender, buf, length);
  else if ((msg.msg_flags & MSG_TRUNC) || length > kZemdbdWriteMessageMax)
    answer.error = db.reject(c.sender, "sysctl", length);
  else
    answer.error = db.apply_write(c.sender, buf, length);
  if (log_debugging())
    log_debug("pid %ld: %s message of %zu bytes: %s",
              static_cast<long>(c.sender.pid), c.device ? "device" : "sysctl",
              length, answer.error ? strerror(answer.error) : "done");
  ssize_t sent = send(c.fd, &answer, sizeof(answer), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(sizeof(answer));
}

// The connections this process can hold: kZemdbdMaxConnections, unless the
// descriptor limit cannot be raised that far.
size_t connection_bound() {
  constexpr rlim_t kSpare = 32;  // listeners, trace, /proc reads, the tree
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return kZemdbdMaxConnections;
  rlim_t want = kZemdbdMaxConnections + kSpare;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want
                                                : std::min(want, rl.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur >= want) return kZemdbdMaxConnections;
  size_t bound = rl.rlim_cur > 2 * kSpare ? rl.rlim_cur - kSpare : kSpare;
  log_warnx("descriptor limit %llu: serving at most %zu connections",
            static_cast<unsigned long long>(rl.rlim_cur), bound);
  return bound;
}

}  // namespace

ZemdbdListeners zemdbd_listen(int root_fd, bool have_writers, gid_t writers) {
  ZemdbdListeners l;
  l.device = listen_at(root_fd, ZEMDBD_DEVICE_PATH, have_writers ? 0660 : 0600,
                       have_writers, writers);
  l.sysctl = listen_at(root_fd, ZEMDBD_SYSCTL_PATH, 0666, false, 0);
  return l;
}

void zemdbd_unlink_sockets(int root_fd) {
  unlinkat(root_fd, ZEMDBD_DEVICE_PATH, 0);
  unlinkat(root_fd, ZEMDBD_SYSCTL_PATH, 0);
}

void zemdbd_catch_signals(void) {
  if (signals_caught) return;
  signals_caught = true;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // The signals arrive only inside ppoll, so none is lost between the check
  // of the flag and the wait.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
}

void zemdbd_serve(ZemdbdDb &db, ZemdbdListeners listeners) {
  zemdbd_catch_signals();
  size_t max_conns = connection_bound();
  std::vector<Connection> conns;
  std::vector<struct pollfd> fds;
  size_t unprivileged = 0;
  long long next_sweep = now_ms() + kZemdbdSweepIntervalMs;

  while (!quit_signal) {
    long long now = now_ms();
    // Idle connections go; their slots are what bounds memory.
    long long next = next_sweep;
    for (size_t i = 0; i < conns.size();) {
      if (now - conns[i].last >= kZemdbdIdleTimeoutMs) {
        log_debug("idle connection of pid %ld closed",
                  static_cast<long>(conns[i].sender.pid));
        close_connection(conns, i, unprivileged);
        continue;
      }
      next = std::min(next, conns[i].last + kZemdbdIdleTimeoutMs);
      i++;
    }
    if (now >= next_sweep) {
      size_t before = db.process_count();
      db.sweep_processes();
      if (db.process_count() != before)
        log_debug("swept %zu processes that are gone, %zu remain",
                  before - db.process_count(), db.process_count());
      next_sweep = now + kZemdbdSweepIntervalMs;
    }

    fds.clear();
    fds.push_back({listeners.device, POLLIN, 0});
    fds.push_back({listeners.sysctl, POLLIN, 0});
    for (const Connection &c : conns) fds.push_back({c.fd, POLLIN, 0});

    long long wait = std::max(0LL, next - now);
    struct timespec ts = {static_cast<time_t>(wait / 1000),
                          static_cast<long>(wait % 1000) * 1000000};
    int n = ppoll(fds.data(), fds.size(), &ts, &wait_mask);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("ppoll");
    }
    if (n == 0) continue;

    // Connections first, by their index in fds; then new ones.
    size_t count = conns.size();
    for (size_t i = count; i-- > 0;) {
      short ev = fds[i + 2].revents;
      if (ev == 0) continue;
      bool keep = (ev & POLLNVAL) == 0 && serve_one(db, conns[i]);
      if (!keep) close_connection(conns, i, unprivileged);
    }
    // One connection a listener and wake-up: a second accept4 would mostly
    // find none, and the next ppoll returns at once for any other.
    if (fds[0].revents & POLLIN)
      accept_one(db, listeners.device, true, max_conns, conns, unprivileged);
    if (fds[1].revents & POLLIN)
      accept_one(db, listeners.sysctl, false, max_conns, conns, unprivileged);
  }
  log_info("terminating on signal %d", static_cast<int>(quit_signal));
  for (Connection &c : conns) close(c.fd);
  close(listeners.device);
  close(listeners.sysctl);
}
