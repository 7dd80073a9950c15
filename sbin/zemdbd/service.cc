// service.cc: what the daemon's own services (watch, control) share: their
// listening sockets, and who their peers are.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "service.h"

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
