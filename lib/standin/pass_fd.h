// standin/pass_fd.h: one message with one descriptor in it (SCM_RIGHTS), as
// the daemon hands its index to a reader.  Not installed.
#ifndef ZEMDB_STANDIN_PASS_FD_H
#define ZEMDB_STANDIN_PASS_FD_H

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

// Sends length bytes of data and the descriptor fd on socket s, with the
// flags of send(2); returns as sendmsg(2) does.
static inline ssize_t zemdb_send_fd(int s, const void *data, size_t length,
                                    int fd, int flags) {
  struct iovec iov = {const_cast<void *>(data), length};
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof(control));
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(s, &msg, flags);
}

#endif  // ZEMDB_STANDIN_PASS_FD_H
