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

// Finds the process that holds an exclusive flock(2) on the file at path:
// on Linux from /proc/locks; elsewhere only whether one does (pid -1).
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
// library's own is waited for by the library, without a bound.
bool wait_for_writers(const char *program, double timeout_s);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_LOCK_WAIT_H
