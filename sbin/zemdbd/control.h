// control.h: the control socket: fault rules added, listed and cleared at
// run time by root, the daemon's user and the writers' group.
#ifndef ZEMDBD_CONTROL_H
#define ZEMDBD_CONTROL_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "server.h"

class ZemdbdDb;
class ZemdbdFaults;

// Control connections open at once; one more closes the oldest, so that
// silent ones cannot keep the others out.
inline constexpr size_t kZemdbdMaxControlConnections = 8;

// The control socket (ZEMDBD_CONTROL_PATH, standin/layout.h).  Only a peer
// the database lets write (ZemdbdDb::may_write, from SO_PEERCRED and its
// groups) is obeyed; the socket's mode keeps the others out before that.
class ZemdbdControl : public ZemdbdPollHandler {
 public:
  // Listens under the database's root and joins the server's loop; exits
  // through fatal() on failure.
  ZemdbdControl(ZemdbdDb &db, ZemdbdFaults &faults, bool have_writers,
                gid_t writers);
  ~ZemdbdControl() override;
  ZemdbdControl(const ZemdbdControl &) = delete;
  ZemdbdControl &operator=(const ZemdbdControl &) = delete;

  void ready(int fd, uint32_t events) override;

  static void unlink_socket(int root_fd);

 private:
  struct Client {
    int fd;
    bool allowed;
  };
  void accept_one();
  // Answers one command; false when it is done (answered, or gone).
  bool serve(Client &c);
  void drop(size_t i);

  ZemdbdDb &db_;
  ZemdbdFaults &faults_;
  int listener_ = -1;
  std::vector<Client> clients_;
};

// Carries out one control command (see standin/wire.h) for an allowed peer:
// 0 and the result in *out, or an errno value and why in *out.
int zemdbd_control_command(ZemdbdFaults &faults, const std::string &command,
                           std::string *out);

#endif  // ZEMDBD_CONTROL_H
