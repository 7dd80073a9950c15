// control.cc: the control socket's commands (fault rules) and who may send
// them.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control.h"
#include "db.h"
#include "fault.h"
#include "log.h"
#include "peer.h"
#include "server.h"
#include "standin/layout.h"
#include "standin/wire.h"

// Splits the command at its first space into a verb and the rest, which is empty without a space.
// A "list" with anything after it falls through to the unknown command.
int zemdbd_control_command(ZemdbdFaults &faults, const std::string &command,
                           std::string *out) {
  size_t space = command.find(' ');
  const std::string verb = command.substr(0, space);
  const std::string rest =
      space == std::string::npos ? std::string() : command.substr(space + 1);
  if (verb == "add") {
    std::string error;
    int id = faults.add(rest, &error);
    // Rule numbers start above 0, which is kept for failure; a full table is told apart from a
    // rule that does not parse.
    if (id == 0) {
      *out = error;
      return faults.full() ? ENOSPC : EINVAL;
    }
    // The rule as the daemon understood it.
    *out = std::to_string(id) + " " +
           zemdbd_format_fault_rule(*faults.find(id)) + "\n";
    return 0;
  }
  if (verb == "list" && rest.empty()) {
    *out = faults.list();
    return 0;
  }
  if (verb == "clear") {
    // "clear" alone, or with just a space after it, drops every rule.
    if (rest.empty()) {
      faults.clear();
      out->clear();
      return 0;
    }
    char *end = nullptr;
    errno = 0;
    long id = strtol(rest.c_str(), &end, 10);
    // strtol would skip blanks and take a sign, so the first character must be a digit: "clear +3"
    // and "clear 3x" are refused. The bound keeps the cast to int below exact.
    if (rest[0] < '0' || rest[0] > '9' || *end != '\0' || errno != 0 ||
        id <= 0 || id > INT_MAX) {
      *out = "clear: '" + rest + "' is no rule number";
      return EINVAL;
    }
    if (!faults.clear(static_cast<int>(id))) {
      *out = "clear: no rule " + rest;
      return ENOENT;
    }
    out->clear();
    return 0;
  }
  *out = "unknown command '" + command + "': add RULE, list or clear [ID]";
  return EINVAL;
}

ZemdbdControl::ZemdbdControl(ZemdbdDb &db, ZemdbdFaults &faults,
                             bool have_writers, gid_t writers)
    : db_(db), faults_(faults) {
  // Without a writers' group the socket is open to its owner alone.
  listener_ = zemdbd_service_listen(db.root_fd(), ZEMDBD_CONTROL_PATH,
                                    have_writers ? 0660 : 0600, have_writers,
                                    writers);
  if (!zemdbd_server_add(listener_, true, this)) fatal("control");
}

// Clients go from the last to the first, so no erase has to shift the others; the listener
// follows.
ZemdbdControl::~ZemdbdControl() {
  while (!clients_.empty()) drop(clients_.size() - 1);
  zemdbd_server_remove(listener_);
  close(listener_);
}

void ZemdbdControl::unlink_socket(int root_fd) {
  unlinkat(root_fd, ZEMDBD_CONTROL_PATH, 0);
}

// Leaves the server's loop before the close, since the number may be given to the next descriptor
// opened. Later clients move down by one, so indexes and references from before the call no longer
// hold.
void ZemdbdControl::drop(size_t i) {
  zemdbd_server_remove(clients_[i].fd);
  close(clients_[i].fd);
  clients_.erase(clients_.begin() + static_cast<long>(i));
}

bool ZemdbdControl::serve(Client &c) {
  char buf[kZemdbdControlMessageMax + 1];
  // With MSG_TRUNC the result can be larger than the buffer. The length is therefore tested before
  // memchr and before the command is built, which both read n bytes.
  ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return true;  // not yet
  if (n <= 0) return false;  // gone
  std::string out;
  int error;
  // A refused peer's message is received but not looked at; it gets EPERM as its answer.
  if (!c.allowed) {
    error = EPERM;
    out = "only root, the daemon's user and the writers' group may change "
          "fault rules";
  } else if (static_cast<size_t>(n) > kZemdbdControlMessageMax ||
             memchr(buf, '\0', static_cast<size_t>(n)) != nullptr) {
    error = EINVAL;
    out = "a command is at most 4096 bytes of text";
  } else {
    const std::string command(buf, static_cast<size_t>(n));
    error = zemdbd_control_command(faults_, command, &out);
    // Listing changes no rule and is left out of the log.
    if (command != "list")
      log_info("control: %s: %s", command.c_str(),
               error ? out.c_str() : "done");
  }
  if (out.size() > kZemdbdControlAnswerMax) out.resize(kZemdbdControlAnswerMax);
  std::string msg(sizeof(ZemdbdControlAnswer), '\0');
  ZemdbdControlAnswer a{error};
  memcpy(msg.data(), &a, sizeof(a));
  msg += out;
  // The result is not looked at, as the connection ends either way; MSG_NOSIGNAL keeps a peer that
  // has gone from raising SIGPIPE.
  send(c.fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return false;
}

void ZemdbdControl::accept_one() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ZemdbdSender sender;
  if (!zemdbd_service_peer(fd, db_, &sender)) {
    close(fd);
    return;
  }
  // Decided once, on accepting, and kept with the client for its command.
  const bool allowed = db_.may_write(sender);
  // Joined before room is made, so that a newcomer that fails here costs no older client its
  // place.
  if (!zemdbd_server_add(fd, allowed, this)) {
    close(fd);
    return;
  }
  // New clients go to the back, so index 0 is the oldest: with 8 open, the ninth closes it and 8
  // remain.
  if (clients_.size() >= kZemdbdMaxControlConnections) drop(0);
  clients_.push_back(Client{fd, allowed});
  // The command mostly came with the connection.
  if (!serve(clients_.back())) drop(clients_.size() - 1);
}

void ZemdbdControl::ready(int fd, uint32_t events) {
  (void)events;
  if (fd == listener_) {
    accept_one();
    return;
  }
  for (size_t i = 0; i < clients_.size(); i++)
    if (clients_[i].fd == fd) {
      // The return after this matters: drop() erases from the vector being walked.
      if (!serve(clients_[i])) drop(i);
      return;
    }
}
