// lock_wait.h: the writers' lock as the zemdb tools see it: who holds it
// (from the kernel's lock table) and a bounded, announced wait for it.
#ifndef ZEMDB_TOOL_LOCK_WAIT_H
#define ZEMDB_TOOL_LOCK_WAIT_H

#include <sys/types.h>

#include <string>

namespace zemdb_tool {

struct LockHolder {
  pid_t pid = 0;        // 0: a process of another PID namespace; -1: one
                        // the system does not name
  std::string command;  // its /proc/PID/comm, or empty when unreadable
};

// Finds a process that holds a flock(2) on the file at path, exclusive or
// shared (either keeps a writer out): on Linux from /proc/locks; elsewhere
// only whether one does (pid -1).
// False when none holds one (or the table cannot be read).
bool find_lock_holder(const std::string &path, LockHolder *holder);

// "pid 123 (sleep)", as the tools name a holder.
std::string describe_holder(const LockHolder &holder);

// Waits until no writer holds the library's lock file (lock_file_path()),
// before a change: after 2 seconds of waiting, one line on stderr names
// the holder and says that program is waiting; with timeout_s >= 0 it
// gives up after that many seconds.  Returns true when the lock is free
// (or there is no lock file yet), false on the timeout, after a line on
// stderr.  A writer that takes the lock between this check and the
// library's own is waited for by the library (within BoundedChange's bound).
bool wait_for_writers(const char *program, double timeout_s);

// One change of the database within a bound: the wait for the writers'
// lock (wait_for_writers) and the library's calls after it take at most
// timeout_s seconds together (no bound when it is negative), and the calls
// at least 0.1 s, so that 0 means only no wait for the lock.  Past it, while
// the library still waits (for the lock, or for a daemon that is stopped or
// starting), the program ends with kExitTimeout after one line on stderr;
// the daemon does not apply what a sender that is gone had sent.  Uses
// SIGALRM while it lives.
class BoundedChange {
 public:
  BoundedChange(const char *program, double timeout_s);
  ~BoundedChange() { done(); }
  BoundedChange(const BoundedChange &) = delete;
  BoundedChange &operator=(const BoundedChange &) = delete;

  // Whether the lock wait ended in time (false: said so on stderr).
  bool ready() const { return ready_; }
  // The library's calls have returned: the bound no longer applies.
  void done();

 private:
  bool ready_ = false;
  bool armed_ = false;
};

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_LOCK_WAIT_H
