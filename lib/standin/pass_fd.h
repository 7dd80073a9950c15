// standin/pass_fd.h: one message with one descriptor in it (SCM_RIGHTS), as
// the daemon hands its index to a reader, sent and received.  Not installed.
#ifndef ZEMDB_STANDIN_PASS_FD_H
#define ZEMDB_STANDIN_PASS_FD_H

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "standin/retry.h"

// The most descriptors one message here carries: a receiver takes room for
// this many, so that extras arrive (and are closed) rather than being cut
// off unseen.
#define ZEMDB_PASS_FD_MAX 4

// A message of iov whose control part is control (controllen bytes).
static inline void zemdb_fd_message(struct msghdr *msg, struct iovec *iov,
                                    void *control, size_t controllen) {
  memset(msg, 0, sizeof(*msg));
  msg->msg_iov = iov;
  msg->msg_iovlen = 1;
  msg->msg_control = control;
  msg->msg_controllen = controllen;
}

// Sends length bytes of data and the count descriptors fds (1 to
// ZEMDB_PASS_FD_MAX) on socket s, with the flags of send(2); returns as
// sendmsg(2) does.
static inline ssize_t zemdb_send_fds(int s, const void *data, size_t length,
                                     const int *fds, size_t count,
                                     int flags) {
  if (count < 1 || count > ZEMDB_PASS_FD_MAX) {
    errno = EINVAL;
    return -1;
  }
  struct iovec iov = {const_cast<void *>(data), length};
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(ZEMDB_PASS_FD_MAX * sizeof(int))];
  } control;
  memset(&control, 0, sizeof(control));
  struct msghdr msg;
  zemdb_fd_message(&msg, &iov, control.buf, CMSG_SPACE(count * sizeof(int)));
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(count * sizeof(int));
  memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  return sendmsg(s, &msg, flags);
}

// zemdb_send_fds of the one descriptor fd.
static inline ssize_t zemdb_send_fd(int s, const void *data, size_t length,
                                    int fd, int flags) {
  return zemdb_send_fds(s, data, length, &fd, 1, flags);
}

// Receives one message of exactly length bytes into data carrying exactly
// one descriptor (close-on-exec), retried when interrupted: the descriptor,
// or -1 for anything else (no message, another length, a truncated message
// or control part, no descriptor or more than one).  Every descriptor that
// came and is not returned is closed.
static inline int zemdb_receive_fd(int s, void *data, size_t length) {
  struct iovec iov = {data, length};
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(ZEMDB_PASS_FD_MAX * sizeof(int))];
  } control;
  struct msghdr msg;
  zemdb_fd_message(&msg, &iov, control.buf, sizeof(control.buf));
  const ssize_t n =
      zemdb_retry([&] { return recvmsg(s, &msg, MSG_CMSG_CLOEXEC); });
  if (n < 0) return -1;
  int fd = -1;
  bool extra = false;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int got;
      memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fd < 0 && !extra) {
        fd = got;
      } else {
        close(got);
        extra = true;
      }
    }
  }
  if (fd >= 0 && (extra || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
                  n != static_cast<ssize_t>(length))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

#endif  // ZEMDB_STANDIN_PASS_FD_H
