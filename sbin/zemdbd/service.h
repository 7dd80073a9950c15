// service.h: what the daemon's parts with sockets of their own (watchers,
// the control socket) share; the server's loop serves them
// (zemdbd_server_add).
#ifndef ZEMDBD_SERVICE_H
#define ZEMDBD_SERVICE_H

#include <sys/types.h>

#include "db.h"
#include "peer.h"

// A SOCK_SEQPACKET listener at path under root_fd (a stale socket there is
// replaced: the caller holds the instance lock), mode mode and, when chgrp,
// group group; non-blocking.  Exits through fatal() on failure.
int zemdbd_service_listen(int root_fd, const char *path, mode_t mode,
                          bool chgrp, gid_t group);

// The peer of connection fd as SO_PEERCRED tells it in *sender, with its
// supplementary groups where db's writers' group makes them matter, so that
// db.may_write(*sender) says whether it may change the database; false
// when the kernel does not say.
bool zemdbd_service_peer(int fd, const ZemdbdDb &db, ZemdbdSender *sender);

#endif  // ZEMDBD_SERVICE_H
