// server.h: the sockets and the event loop that serves them: who may connect,
// the bounds on connections and on each turn's work, the signals that end the
// daemon.
#ifndef ZEMDBD_SERVER_H
#define ZEMDBD_SERVER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

class ZemdbdDb;
struct ZemdbdSender;

// Bounds of the server.  At kZemdbdMaxConnections a new connection closes
// the one that has been silent the longest among those of unprivileged
// senders, or of all when none is open.
inline constexpr int kZemdbdIdleTimeoutMs = 10000;
inline constexpr size_t kZemdbdMaxConnections = 1024;
// Of which senders that may not change the database may hold at most, in
// all and per user (past either a new one is refused), so that one such
// user cannot keep out another:
inline constexpr size_t kZemdbdMaxUnprivilegedConnections = 128;
inline constexpr size_t kZemdbdMaxUnprivilegedConnectionsPerUser = 32;
// Privileged work is done first in every turn of the loop; of the
// unprivileged (a message read and answered, or a connection accepted) at
// most this much, with a look for privileged work before each.
inline constexpr int kZemdbdUnprivilegedPerTurn = 16;
// The privileged work of a turn: what one wait hands over, up to this many
// events, and while a wait fills them all, up to this many waits.  A
// listener's event is one connection taken.
inline constexpr int kZemdbdEventsPerWait = 64;
inline constexpr int kZemdbdPrivilegedRounds = 4;
// A privileged write connection whose message was just answered is read
// again at once, up to this many more messages, before the loop waits: a
// process that writes value after value has sent its next one by then when
// it runs on the daemon's CPU.  Unprivileged connections are read one
// message at a time.
inline constexpr int kZemdbdWritesReadAhead = 8;

// The listening sockets.  The privileged ones only senders that may change
// the database can connect to (mode 0600, 0660 with the writers' group), so
// that unprivileged senders never fill their backlog; the library's Linux
// host tries them first.  Anyone may connect to the others; the sender's
// credentials decide what it may do there.
struct ZemdbdListeners {
  int device = -1;         // ZEMDBD_DEVICE_PATH, anyone
  int sysctl = -1;         // ZEMDBD_SYSCTL_PATH, anyone
  int device_priv = -1;    // ZEMDBD_PRIV_DEVICE_PATH
  int sysctl_priv = -1;    // ZEMDBD_PRIV_SYSCTL_PATH
};
// Binds and listens on the sockets under the root (root_fd); a stale socket
// file is replaced (the caller holds the instance lock).  Exits through
// fatal() on failure.
ZemdbdListeners zemdbd_listen(int root_fd, bool have_writers, gid_t writers);
// One listening socket, for the server's and for those of the daemon's own
// services (watchers, the control socket), which the loop serves too
// (zemdbd_server_add): SOCK_SEQPACKET at path under root_fd (a stale socket
// there is replaced: the caller holds the instance lock), mode mode and,
// when chgrp, group group; non-blocking.  Exits through fatal() on failure.
int zemdbd_service_listen(int root_fd, const char *path, mode_t mode,
                          bool chgrp, gid_t group);
// The peer of connection fd (of such a service) as SO_PEERCRED tells it in
// *sender, with its supplementary groups where db's writers' group makes
// them matter, so that db.may_write(*sender) says whether it may change
// the database; false when the kernel does not say.
bool zemdbd_service_peer(int fd, const ZemdbdDb &db, ZemdbdSender *sender);
// Catches SIGTERM and SIGINT (and ignores SIGPIPE, SIGHUP): blocked from
// now on, delivered only inside the server's wait, so that one sent at any
// time after this call ends the daemon cleanly.  Call before anyone can
// know the daemon serves.
void zemdbd_catch_signals(void);
// Serves until SIGTERM or SIGINT (catching them first if the caller did
// not).  An answer a fault rule delays (ZemdbdDb::last_fault) waits without
// holding up other senders, and its connection is not read meanwhile; one
// whose rule closes the connection is never sent.
void zemdbd_serve(ZemdbdDb &db, ZemdbdListeners listeners);
// Removes the socket files.
void zemdbd_unlink_sockets(int root_fd);

// Further descriptors the loop waits on besides its own sockets (such as a
// watch or control socket and its connections).  ready() runs inside the
// loop whenever fd is readable or hung up (level-triggered: until the
// handler has read what is there); a privileged source is served with the
// privileged work of a turn, an unprivileged one counts against the turn's
// unprivileged bound, one call per unit.  May be called before
// zemdbd_serve() and from inside a ready().
class ZemdbdPollHandler {
 public:
  virtual ~ZemdbdPollHandler() = default;
  virtual void ready(int fd, uint32_t events) = 0;
};
// Adds fd (not owned: the caller closes it after zemdbd_server_remove);
// false, with errno, when the loop cannot wait on it.
bool zemdbd_server_add(int fd, bool privileged, ZemdbdPollHandler *handler);
// Stops waiting on fd; no ready() for it follows, even in the same turn.
void zemdbd_server_remove(int fd);
// Whether fd (added above) is waited for to take output too (EPOLLOUT),
// for a handler with lines queued; false, with errno, on failure.
bool zemdbd_server_want_output(int fd, bool want);

#endif  // ZEMDBD_SERVER_H
