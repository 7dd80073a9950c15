// control.h: the control socket: fault rules added, listed and cleared at
// run time by root, the daemon's user and the writers' group.
#ifndef ZEMDBD_CONTROL_H
#define ZEMDBD_CONTROL_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "db.h"
#include "fault.h"
#include "service.h"

// Control connections open at once; more are closed unanswered.
inline constexpr size_t kZemdbdMaxControlConnections = 8;
// A control connection that sends no command within this is closed.
inline constexpr int kZemdbdControlTimeoutMs = 5000;

// The control socket (ZEMDBD_CONTROL_PATH in tool_wire.h).  Only a peer
// the database lets write (ZemdbdDb::may_write, from SO_PEERCRED and its
// groups) is obeyed; the socket's mode keeps the others out before that.
class ZemdbdControl : public ZemdbdService {
 public:
  // Listens under the database's root; exits through fatal() on failure.
  ZemdbdControl(ZemdbdDb &db, ZemdbdFaults &faults, bool have_writers,
                gid_t writers);
  ~ZemdbdControl() override;
  ZemdbdControl(const ZemdbdControl &) = delete;
  ZemdbdControl &operator=(const ZemdbdControl &) = delete;

  void poll_fds(std::vector<struct pollfd> *fds) override;
  void handle(const struct pollfd *fds, size_t count) override;

  static void unlink_socket(int root_fd);

 private:
  struct Client {
    int fd;
    bool allowed;
    long long since;  // monotonic milliseconds
  };
  // Answers one command; the connection closes after it.
  void serve(Client &c);

  ZemdbdDb &db_;
  ZemdbdFaults &faults_;
  int listener_ = -1;
  std::vector<Client> clients_;
};

// Carries out one control command (see tool_wire.h) for an allowed peer:
// 0 and the result in *out, or an errno value and why in *out.
int zemdbd_control_command(ZemdbdFaults &faults, const std::string &command,
                           std::string *out);

#endif  // ZEMDBD_CONTROL_H
