// instance.h: the running daemon as a process: the pid file and the lock
// that keeps one daemon per root, readiness, leaving the terminal.
#ifndef ZEMDBD_INSTANCE_H
#define ZEMDBD_INSTANCE_H

#include <sys/types.h>

#include <string>

// Writes pid into the pid file fd (emptied first); a failure is logged.
void zemdbd_write_pid(int fd, pid_t pid);
// Opens and locks the pid file under the root; exits through fatalx() when
// another daemon serves the root.  The lock is held for the daemon's life.
int zemdbd_lock_pid_file(int root_fd, const std::string &root);
// The service manager's readiness protocol, when NOTIFY_SOCKET is set: one
// datagram "READY=1" once the sockets listen and the tree is published.
void zemdbd_notify_ready(pid_t pid);
// Leaves the terminal and the session; the parent writes the child's pid
// and exits only now, with the sockets listening, so that a script can use
// the daemon at once.
void zemdbd_detach(int pid_fd);

#endif  // ZEMDBD_INSTANCE_H
