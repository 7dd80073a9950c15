// server.cc: the listening sockets and the single-threaded event loop that
// reads one message at a time, applies it and answers it, privileged senders
// first.
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "server.h"

#include "db.h"
#include "fault.h"
#include "log.h"
#include "peer.h"
#include "processes.h"
#include "standin/layout.h"
#include "standin/wire.h"

namespace {

volatile sig_atomic_t quit_signal;
bool signals_caught;
sigset_t wait_mask;  // the mask inside the wait: SIGTERM and SIGINT open

void on_signal(int sig) { quit_signal = sig; }

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What an event of the loop stands for (epoll_event.data.ptr).
struct Source {
  enum Kind { kListener, kConnection, kExternal } kind;
  int fd = -1;
  bool privileged = false;
  bool dead = false;  // closed in this turn; freed at its end
  explicit Source(Kind k) : kind(k) {}
  virtual ~Source() = default;
};

struct Listener : Source {
  bool device = false;
  int index = 0;            // ZemdbdSender::listener
  unsigned long long accepted = 0;  // connections taken so far
  Listener() : Source(kListener) {}
};

struct Connection : Source {
  bool device = false;  // a device socket; else a sysctl write socket
  ZemdbdSender sender;
  long long last = 0;   // monotonic milliseconds of the last message
  size_t slot = 0;      // its index in Loop::conns
  // An answer a fault rule holds back until due (monotonic milliseconds);
  // the connection is not read meanwhile.
  bool held = false;
  long long due = 0;
  unsigned char answer[sizeof(ZemdbdBatchAnswer)] = {};
  size_t answer_length = 0;
  // The root and chain of the batches this connection sends (a state of
  // its own, not its process's).
  ZemdbdProcessState batch;
  Connection() : Source(kConnection) {}
};

struct External : Source {
  ZemdbdPollHandler *handler = nullptr;
  External() : Source(kExternal) {}
};

// The loop's state.  Unprivileged sources wait in one epoll set (pub); the
// loop sleeps on another (all) that holds the privileged sources themselves
// and pub, so that one wait both hands over privileged work and tells
// whether there is unprivileged work, and a look at all between
// unprivileged steps finds privileged work alone.
struct Loop {
  int all = -1, pub = -1;  // epoll descriptors
  std::vector<Connection *> conns;    // owned
  std::vector<External *> externals;  // owned
  std::vector<Source *> graveyard;    // dead this turn, freed at its end
  // Connections of senders that may not change the database, in all and
  // per user (none: absent).
  size_t unprivileged = 0;
  std::map<uid_t, size_t> unprivileged_of;
  size_t max_conns = kZemdbdMaxConnections;
  bool serving = false;  // inside zemdbd_serve()

  bool ready() {
    if (all >= 0) return true;
    all = epoll_create1(EPOLL_CLOEXEC);
    pub = epoll_create1(EPOLL_CLOEXEC);
    if (all < 0 || pub < 0) return false;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // pub: unprivileged work waits
    return epoll_ctl(all, EPOLL_CTL_ADD, pub, &ev) == 0;
  }
  bool add(Source *s) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    return epoll_ctl(s->privileged ? all : pub, EPOLL_CTL_ADD, s->fd, &ev) ==
           0;
  }
  // What s is waited for: events of EPOLLIN, EPOLLOUT; 0 for only a hang-up.
  bool modify(Source *s, uint32_t events) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = s;
    return epoll_ctl(s->privileged ? all : pub, EPOLL_CTL_MOD, s->fd, &ev) ==
           0;
  }
  // Stops waiting on s; its memory stays until the turn ends, for events
  // of the turn that still point to it.
  void bury(Source *s) {
    epoll_ctl(s->privileged ? all : pub, EPOLL_CTL_DEL, s->fd, nullptr);
    s->dead = true;
    graveyard.push_back(s);
  }
  void free_dead() {
    for (Source *s : graveyard) delete s;
    graveyard.clear();
  }
};

Loop loop;
// Connections whose answer a fault rule holds back (Connection::held).
std::vector<Connection *> held;

void close_connection(Connection *c) {
  if (c->dead) return;
  if (c->held) held.erase(std::find(held.begin(), held.end(), c));
  if (!c->privileged) {
    loop.unprivileged--;
    auto mine = loop.unprivileged_of.find(c->sender.uid);
    if (--mine->second == 0) loop.unprivileged_of.erase(mine);
  }
  // The peer's pidfd, unless a process state took it.
  if (c->sender.pidfd >= 0) close(c->sender.pidfd);
  c->sender.pidfd = -1;
  Connection *moved = loop.conns.back();
  loop.conns[c->slot] = moved;
  moved->slot = c->slot;
  loop.conns.pop_back();
  loop.bury(c);
  close(c->fd);
}

// At the bound, the connection silent the longest makes room: the library's
// connections carry a request at once, so the ones that go are those that
// say nothing.  An unprivileged one goes first when any is open, so that
// nobody's connections never push out those of the senders that may write.
void evict_one() {
  Connection *victim = nullptr;
  for (Connection *c : loop.conns) {
    if (victim == nullptr) {
      victim = c;
      continue;
    }
    bool c_unpriv = !c->privileged;
    bool v_unpriv = !victim->privileged;
    if (c_unpriv != v_unpriv ? c_unpriv : c->last < victim->last) victim = c;
  }
  if (victim == nullptr) return;
  log_debug("connection bound reached; closed the one of pid %ld",
            static_cast<long>(victim->sender.pid));
  close_connection(victim);
}

// The device record may be followed, in the same message, by the Linux
// host's image trailer: taken off here and kept with the sender.  A trailer
// of a later form than this daemon takes leaves the length as it is, and
// sets *later to the sender's release.
size_t strip_image(ZemdbdSender &sender, const unsigned char *buf,
                   size_t length, uint32_t *later) {
  sender.has_image = false;
  *later = 0;
  if (length < ZEMDB_REQUEST_SIZE + 2 * sizeof(uint32_t)) return length;
  uint32_t family[2];  // the first eight bytes of every form
  memcpy(family, buf + ZEMDB_REQUEST_SIZE, sizeof(family));
  if ((family[0] & ~0xffu) != kZemdbdImageFamily) return length;
  if (family[0] != kZemdbdImageMagic ||
      length != ZEMDB_REQUEST_SIZE + sizeof(ZemdbdImageTrailer)) {
    *later = family[1];
    return length;
  }
  ZemdbdImageTrailer t;
  memcpy(&t, buf + ZEMDB_REQUEST_SIZE, sizeof(t));
  sender.image = t.token;
  sender.has_image = true;
  return ZEMDB_REQUEST_SIZE;
}

// Says, once for each release that sends them, that its records are of a
// form this daemon does not take.
void say_later_form(const ZemdbdSender &sender, uint32_t release) {
  static uint32_t said = 0;
  if (release == said) return;
  said = release;
  log_warnx("pid %ld: a device record of libzemdb " ZEMDBD_RELEASE_FORMAT
            ", of a form zemdbd " ZEMDBD_RELEASE_FORMAT
            " does not take: refused; install a zemdbd of that release",
            static_cast<long>(sender.pid), ZEMDBD_RELEASE_PARTS(release),
            ZEMDBD_RELEASE_PARTS(kZemdbdRelease));
}

// Reads and answers one message; false when the connection is done.
// A fault rule's say on the answer: true when it is not sent now (held
// until due, or never: the connection is to close).
bool fault_answer(ZemdbdDb &db, Connection &c, const void *answer,
                  size_t length) {
  const ZemdbdFaultHit &fault = db.last_fault();
  if (fault.close) return true;
  if (fault.delay_ms <= 0) return false;
  c.held = true;
  c.due = c.last + fault.delay_ms;
  memcpy(c.answer, answer, length);
  c.answer_length = length;
  loop.modify(&c, 0);
  held.push_back(&c);
  return true;
}

// Sends the held answers that are due; the earliest due of the others, or
// `next` when it is earlier.
long long release_held(long long now, long long next) {
  for (size_t i = 0; i < held.size();) {
    Connection *c = held[i];
    if (c->due > now) {
      next = std::min(next, c->due);
      i++;
      continue;
    }
    held[i] = held.back();
    held.pop_back();
    c->held = false;
    c->last = now;
    ssize_t sent = send(c->fd, c->answer, c->answer_length,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(c->answer_length) ||
        !loop.modify(c, EPOLLIN))
      close_connection(c);
  }
  return next;
}

// Whether the peer of connection fd has closed it (it ended, or was
// killed), with what it sent maybe still unread.
bool peer_gone(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// hung_up: the loop saw the peer hang up.  What a sender that is gone sent
// is not applied: it cannot learn the answer, and it may have been killed
// for waiting too long (a stopped daemon's backlog holds its message), so
// that a change it gave up on is not made behind its back.  *read (when not
// null) tells whether a message was read.
bool serve_one(ZemdbdDb &db, Connection &c, bool hung_up,
               bool *read = nullptr) {
  if (read != nullptr) *read = false;
  if (hung_up) {
    log_debug("pid %ld hung up before its message was read: not applied",
              static_cast<long>(c.sender.pid));
    return false;
  }
  // One message at a time, so one buffer serves every connection.
  static unsigned char
      buf[std::max(kZemdbdWriteMessageMax, kZemdbdBatchMessageMax) + 1];
  struct iovec iov = {buf, sizeof(buf)};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;  // a hang-up (or an empty message)
  if (read != nullptr) *read = true;
  c.last = now_ms();
  size_t length = static_cast<size_t>(n);
  ZemdbdAnswer answer;
  // A device message of any other length than a record's is refused there
  // before its bytes are looked at, and ends the sender's chain.
  if (c.device && !(msg.msg_flags & MSG_TRUNC) &&
      ZemdbdDb::is_batch(buf, length)) {
    const ZemdbdBatchAnswer batch =
        db.apply_batch(c.sender, buf, length, &c.batch);
    if (log_debugging())
      log_debug("pid %ld: batch of %zu bytes: %u taken, %s",
                static_cast<long>(c.sender.pid), length, batch.taken,
                strerror(batch.error ? batch.error : batch.item_error));
    if (fault_answer(db, c, &batch, sizeof(batch)) && !db.last_fault().close)
      return !c.dead;
    // A rule that closes the connection closes it after the answer to the
    // items before.
    ssize_t sent =
        send(c.fd, &batch, sizeof(batch), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(sizeof(batch)) && !db.last_fault().close;
  }
  if (c.device) {
    uint32_t later;
    length = strip_image(c.sender, buf, length, &later);
    answer.error = db.apply_record(c.sender, buf, length);
    // Refused there as a message of a record's wrong size; the sender
    // learns why, with this daemon's release in the answer.
    if (later != 0) {
      answer.error = EPROTONOSUPPORT;
      say_later_form(c.sender, later);
    }
  } else if ((msg.msg_flags & MSG_TRUNC) || length > kZemdbdWriteMessageMax) {
    answer.error = db.reject(c.sender, "sysctl", length);
  } else {
    answer.error = db.apply_write(c.sender, buf, length);
  }
  if (log_debugging())
    log_debug("pid %ld: %s message of %zu bytes: %s",
              static_cast<long>(c.sender.pid), c.device ? "device" : "sysctl",
              length, answer.error ? strerror(answer.error) : "done");
  if (fault_answer(db, c, &answer, sizeof(answer)))
    return !c.dead && !db.last_fault().close;
  ssize_t sent = send(c.fd, &answer, sizeof(answer), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(sizeof(answer));
}

// Takes one connection from l and answers what it sent already; false when
// there was none to take.  Called once for each time the loop finds l
// ready, which it does again while connections wait, so that no accept
// runs only to find the backlog empty.
bool accept_one(ZemdbdDb &db, Listener &l) {
  int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !loop.conns.empty()) {
    evict_one();
    fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
        errno != ECONNABORTED)
      log_warn("accept");
    return false;
  }
  l.accepted++;
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof(cred)) {
    log_warn("SO_PEERCRED");
    close(fd);
    return true;
  }
  std::unique_ptr<Connection> c(new Connection());
  c->fd = fd;
  c->device = l.device;
  c->last = now_ms();
  ZemdbdSender &s = c->sender;
  s.pid = cred.pid;
  s.uid = cred.uid;
  s.gid = cred.gid;
  s.listener = l.index;
  s.accepted = l.accepted;
  // Writes keep no state of the process, so only the device needs to know
  // which process it is; a record learns it when it needs it.
  if (l.device) {
    s.peer_fd = fd;
    s.start_known = false;
    s.ppid_known = false;
  }
  if (db.have_writers() && !db.may_write(s))
    s.groups = zemdbd_peer_groups(fd, cred.pid);
  c->privileged = db.may_write(s);
  if (!c->privileged) {
    auto mine = loop.unprivileged_of.find(cred.uid);
    if (mine != loop.unprivileged_of.end() &&
        mine->second >= kZemdbdMaxUnprivilegedConnectionsPerUser) {
      log_debug("too many connections of uid %lu; refused pid %ld",
                static_cast<unsigned long>(cred.uid),
                static_cast<long>(cred.pid));
      close(fd);
      return true;
    }
    if (loop.unprivileged >= kZemdbdMaxUnprivilegedConnections) {
      log_debug("too many connections of unprivileged senders; refused pid %ld",
                static_cast<long>(cred.pid));
      close(fd);
      return true;
    }
  }
  if (loop.conns.size() >= loop.max_conns) evict_one();
  if (!loop.add(c.get())) {
    log_warn("epoll_ctl");
    close(fd);
    return true;
  }
  if (!c->privileged) {
    loop.unprivileged++;
    loop.unprivileged_of[cred.uid]++;
  }
  c->slot = loop.conns.size();
  Connection *conn = c.release();
  loop.conns.push_back(conn);
  // The library sends its record right after connect(2), so it is mostly
  // queued by now: answered at once, without a wait between.
  if (!serve_one(db, *conn, peer_gone(conn->fd))) close_connection(conn);
  return true;
}

// One unit of work for the source of an event.
void handle(ZemdbdDb &db, Source *s, uint32_t events, int *budget) {
  if (s->dead) return;
  switch (s->kind) {
    case Source::kListener: {
      Listener &l = *static_cast<Listener *>(s);
      if (accept_one(db, l) && !s->privileged) (*budget)--;
      break;
    }
    case Source::kConnection: {
      Connection *c = static_cast<Connection *>(s);
      bool keep = (events & (EPOLLERR | EPOLLHUP)) == 0 || (events & EPOLLIN);
      bool read = false;
      keep = keep && serve_one(db, *c, (events & EPOLLHUP) != 0, &read);
      // A privileged writer's next message, when it is there: read now,
      // without a wait, as the wait would hand it over next (privileged
      // work comes first).  Its sender ran since this answer's send; one
      // that hung up with nothing sent reads as the end, and one that hung
      // up right after its message has it applied, as when it hangs up
      // between the wait and the read.  A device connection carries one
      // record and is read by the wait.
      if (c->privileged && !c->device)
        for (int more = 0; keep && read && !c->held &&
                           more < kZemdbdWritesReadAhead;
             more++)
          keep = serve_one(db, *c, false, &read);
      if (!keep) close_connection(c);
      if (!s->privileged) (*budget)--;
      break;
    }
    case Source::kExternal: {
      External *e = static_cast<External *>(s);
      e->handler->ready(e->fd, events);
      if (!s->privileged) (*budget)--;
      break;
    }
  }
}

// The privileged work among the n events of evs (taken from loop.all), and
// more as long as a wait fills evs whole, up to a bound of rounds so that a
// privileged flood still lets the turn end; true when loop.all said that
// unprivileged work waits.
bool serve_privileged(ZemdbdDb &db, struct epoll_event *evs, int n) {
  bool unprivileged = false;
  int unused = 0;
  for (int round = 0;;) {
    for (int i = 0; i < n; i++) {
      Source *s = static_cast<Source *>(evs[i].data.ptr);
      if (s == nullptr)
        unprivileged = true;
      else
        handle(db, s, evs[i].events, &unused);
    }
    if (n < kZemdbdEventsPerWait || ++round == kZemdbdPrivilegedRounds)
      return unprivileged;
    n = epoll_wait(loop.all, evs, kZemdbdEventsPerWait, 0);
    if (n <= 0) return unprivileged;
  }
}

// A look for privileged work between unprivileged steps.
void serve_privileged(ZemdbdDb &db) {
  struct epoll_event evs[kZemdbdEventsPerWait];
  int n = epoll_wait(loop.all, evs, kZemdbdEventsPerWait, 0);
  if (n > 0) serve_privileged(db, evs, n);
}

// The connections this process can hold: kZemdbdMaxConnections, unless the
// descriptor limit cannot be raised that far; and in *pidfds the pidfds the
// process states may hold beside them (up to kZemdbdMaxProcesses).
size_t connection_bound(size_t *pidfds) {
  // Listeners, trace, /proc reads, the tree and its kept directories.
  constexpr rlim_t kSpare = 40;
  *pidfds = 0;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return kZemdbdMaxConnections;
  rlim_t want = kZemdbdMaxConnections + kSpare;
  if (rl.rlim_cur < want + kZemdbdMaxProcesses) {
    rlim_t all = want + kZemdbdMaxProcesses;
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? all
                                                : std::min(all, rl.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur >= want) {
    *pidfds = std::min<size_t>(rl.rlim_cur - want, kZemdbdMaxProcesses);
    return kZemdbdMaxConnections;
  }
  size_t bound = rl.rlim_cur > 2 * kSpare ? rl.rlim_cur - kSpare : kSpare;
  log_warnx("descriptor limit %llu: serving at most %zu connections",
            static_cast<unsigned long long>(rl.rlim_cur), bound);
  return bound;
}

Listener *make_listener(int fd, bool device, bool privileged, int index) {
  Listener *l = new Listener();
  l->fd = fd;
  l->device = device;
  l->privileged = privileged;
  l->index = index;
  if (!loop.add(l)) fatal("epoll_ctl");
  return l;
}

}  // namespace

int zemdbd_service_listen(int root_fd, const char *path, mode_t mode,
                          bool chgrp, gid_t group) {
  // Reached through the root's descriptor, so that a long root does not
  // overflow sun_path.
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  int n = snprintf(sun.sun_path, sizeof(sun.sun_path), "/proc/self/fd/%d/%s",
                   root_fd, path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(sun.sun_path))
    fatalx("%s: path too long", path);
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) fatal("socket");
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

bool zemdbd_service_peer(int fd, const ZemdbdDb &db, ZemdbdSender *sender) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof(cred))
    return false;
  sender->pid = cred.pid;
  sender->uid = cred.uid;
  sender->gid = cred.gid;
  if (db.have_writers() && !db.may_write(*sender))
    sender->groups = zemdbd_peer_groups(fd, cred.pid);
  return true;
}

ZemdbdListeners zemdbd_listen(int root_fd, bool have_writers, gid_t writers) {
  ZemdbdListeners l;
  const mode_t priv_mode = have_writers ? 0660 : 0600;
  // The privileged ones first: a library that finds them uses them.
  l.device_priv = zemdbd_service_listen(root_fd, ZEMDBD_PRIV_DEVICE_PATH,
                                        priv_mode, have_writers, writers);
  l.sysctl_priv = zemdbd_service_listen(root_fd, ZEMDBD_PRIV_SYSCTL_PATH,
                                        priv_mode, have_writers, writers);
  l.device = zemdbd_service_listen(root_fd, ZEMDBD_DEVICE_PATH, 0666, false, 0);
  l.sysctl = zemdbd_service_listen(root_fd, ZEMDBD_SYSCTL_PATH, 0666, false, 0);
  return l;
}

void zemdbd_unlink_sockets(int root_fd) {
  unlinkat(root_fd, ZEMDBD_DEVICE_PATH, 0);
  unlinkat(root_fd, ZEMDBD_SYSCTL_PATH, 0);
  unlinkat(root_fd, ZEMDBD_PRIV_DEVICE_PATH, 0);
  unlinkat(root_fd, ZEMDBD_PRIV_SYSCTL_PATH, 0);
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
  // The signals arrive only inside the wait, so none is lost between the
  // check of the flag and the wait.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
}

bool zemdbd_server_add(int fd, bool privileged, ZemdbdPollHandler *handler) {
  if (!loop.ready()) return false;
  External *e = new External();
  e->fd = fd;
  e->privileged = privileged;
  e->handler = handler;
  if (!loop.add(e)) {
    int serrno = errno;
    delete e;
    errno = serrno;
    return false;
  }
  loop.externals.push_back(e);
  return true;
}

bool zemdbd_server_want_output(int fd, bool want) {
  for (External *e : loop.externals)
    if (e->fd == fd)
      return loop.modify(e, EPOLLIN | (want ? EPOLLOUT : 0u));
  errno = ENOENT;
  return false;
}

void zemdbd_server_remove(int fd) {
  for (size_t i = 0; i < loop.externals.size(); i++) {
    External *e = loop.externals[i];
    if (e->fd != fd) continue;
    loop.externals[i] = loop.externals.back();
    loop.externals.pop_back();
    loop.bury(e);
    // Outside a turn no event can point to it any more.
    if (!loop.serving) loop.free_dead();
    return;
  }
}

void zemdbd_serve(ZemdbdDb &db, ZemdbdListeners listeners) {
  zemdbd_catch_signals();
  if (!loop.ready()) fatal("epoll_create1");
  loop.serving = true;
  size_t pidfds = 0;
  loop.max_conns = connection_bound(&pidfds);
  db.processes().set_pidfd_budget(pidfds);
  std::vector<Listener *> ls = {
      make_listener(listeners.device_priv, true, true, kZemdbdListenerDevicePriv),
      make_listener(listeners.sysctl_priv, false, true, kZemdbdListenerSysctlPriv),
      make_listener(listeners.device, true, false, kZemdbdListenerDevice),
      make_listener(listeners.sysctl, false, false, kZemdbdListenerSysctl)};
  long long next_sweep = now_ms() + kZemdbdSweepIntervalMs;
  long long next_idle = now_ms() + kZemdbdIdleTimeoutMs;

  while (!quit_signal) {
    long long now = now_ms();
    // Idle connections go; their slots are what bounds memory.
    if (now >= next_idle) {
      next_idle = now + kZemdbdIdleTimeoutMs;
      for (size_t i = 0; i < loop.conns.size();) {
        Connection *c = loop.conns[i];
        if (!c->held && now - c->last >= kZemdbdIdleTimeoutMs) {
          log_debug("idle connection of pid %ld closed",
                    static_cast<long>(c->sender.pid));
          close_connection(c);  // moves the last one into slot i
          continue;
        }
        next_idle = std::min(next_idle, c->last + kZemdbdIdleTimeoutMs);
        i++;
      }
      loop.free_dead();
    }
    if (now >= next_sweep) {
      ZemdbdProcesses &processes = db.processes();
      size_t before = processes.size();
      processes.sweep();
      db.sweep_tree();
      if (processes.size() != before)
        log_debug("swept %zu processes that are gone, %zu remain",
                  before - processes.size(), processes.size());
      next_sweep = now + kZemdbdSweepIntervalMs;
    }

    long long next = release_held(now, std::min(next_idle, next_sweep));
    long long wait = std::max(0LL, next - now);
    struct epoll_event evs[kZemdbdEventsPerWait];
    int n = epoll_pwait(loop.all, evs, kZemdbdEventsPerWait,
                        static_cast<int>(wait), &wait_mask);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("epoll_pwait");
    }
    if (n == 0) continue;

    // Privileged work first; then unprivileged work, when there is any,
    // one unit at a time, each after a look for privileged work, so that a
    // privileged sender waits for at most one unprivileged message however
    // many are queued.
    int budget = serve_privileged(db, evs, n) ? kZemdbdUnprivilegedPerTurn : 0;
    while (budget > 0 && !quit_signal) {
      struct epoll_event ev;
      if (epoll_wait(loop.pub, &ev, 1, 0) != 1) break;
      int before = budget;
      handle(db, static_cast<Source *>(ev.data.ptr), ev.events, &budget);
      if (budget == before) budget--;  // a source with nothing to take
      serve_privileged(db);
    }
    loop.free_dead();
  }
  loop.serving = false;
  loop.free_dead();
  log_info("terminating on signal %d", static_cast<int>(quit_signal));
  // The listeners first: a client whose connection is cut finds no daemon
  // to connect to, as it ended.
  for (Listener *l : ls) {
    close(l->fd);
    delete l;
  }
  for (Connection *c : loop.conns) {
    if (c->sender.pidfd >= 0) close(c->sender.pidfd);
    close(c->fd);
    delete c;
  }
  loop.conns.clear();
  // What others added and did not remove: their descriptors are theirs.
  for (External *e : loop.externals) delete e;
  loop.externals.clear();
  loop.free_dead();
}
