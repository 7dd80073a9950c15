// server.h: the sockets and the poll loop that serves them: who may connect,
// the bounds on connections, the signals that end the daemon.
#ifndef ZEMDBD_SERVER_H
#define ZEMDBD_SERVER_H

#include <stddef.h>
#include <sys/types.h>

#include "db.h"

// Bounds of the server.  At kZemdbdMaxConnections a new connection closes
// the one that has been silent the longest.
inline constexpr int kZemdbdIdleTimeoutMs = 10000;
inline constexpr size_t kZemdbdMaxConnections = 1024;
// Of which senders that may not change the database may hold at most:
inline constexpr size_t kZemdbdMaxUnprivilegedConnections = 128;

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


#endif  // ZEMDBD_SERVER_H
