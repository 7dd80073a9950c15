// lock_holder_bsd.cc: whether anyone holds the writers' lock on the target
// system, which names no holder of a flock(2) lock to other processes.
#include "lock_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zemdb_tool {

bool find_lock_holder(const std::string &path, LockHolder *holder) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // The exclusive lock the library takes is refused while anyone holds a
  // lock, shared or exclusive; granted, it is dropped with the descriptor
  // at once.
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  if (!held) return false;
  holder->pid = -1;
  holder->command.clear();
  return true;
}

}  // namespace zemdb_tool
