// lock_holder_linux.cc: who holds the writers' lock, from the kernel's lock
// table in /proc/locks.
#include "lock_wait.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace zemdb_tool {

bool find_lock_holder(const std::string &path, LockHolder *holder) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 2345 08:01:1234 0 EOF", READ for a shared
  // lock, which keeps the library's exclusive one out as well; a waiter's line has
  // "->" after the number and holds nothing.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, id;
    long pid;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->" || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> id)) continue;
    if (access != "WRITE" && access != "READ") continue;
    unsigned maj, min;
    unsigned long long ino;
    if (sscanf(id.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) ||
        ino != static_cast<unsigned long long>(st.st_ino))
      continue;
    holder->pid = static_cast<pid_t>(pid);
    holder->command.clear();
    if (pid > 0) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::getline(comm, holder->command);
    }
    return true;
  }
  return false;
}

}  // namespace zemdb_tool
