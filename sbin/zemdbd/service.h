// service.h: what the daemon's parts with sockets of their own (watchers,
// the control socket) share; the server's loop serves them
// (zemdbd_server_add).
#ifndef ZEMDBD_SERVICE_H
#define ZEMDBD_SERVICE_H

#include <sys/types.h>

// A SOCK_SEQPACKET listener at path under root_fd (a stale socket there is
// replaced: the caller holds the instance lock), mode mode and, when chgrp,
// group group; non-blocking.  Exits through fatal() on failure.
int zemdbd_service_listen(int root_fd, const char *path, mode_t mode,
                          bool chgrp, gid_t group);

#endif  // ZEMDBD_SERVICE_H
