// service.h: a part of the daemon with sockets of its own (watchers, the
// control socket) that the server's poll loop serves beside the device and
// the sysctl socket, in the same thread.
#ifndef ZEMDBD_SERVICE_H
#define ZEMDBD_SERVICE_H

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

#include <vector>

class ZemdbdService {
 public:
  virtual ~ZemdbdService() = default;
  // Appends the descriptors to wait for before each wait.
  virtual void poll_fds(std::vector<struct pollfd> *fds) = 0;
  // After the wait: the entries it appended, in the same order.  Must not
  // block.
  virtual void handle(const struct pollfd *fds, size_t count) = 0;
};

// A SOCK_SEQPACKET listener at path under root_fd (a stale socket there is
// replaced: the caller holds the instance lock), mode mode and, when chgrp,
// group group; non-blocking.  Exits through fatal() on failure.
int zemdbd_service_listen(int root_fd, const char *path, mode_t mode,
                          bool chgrp, gid_t group);

#endif  // ZEMDBD_SERVICE_H
