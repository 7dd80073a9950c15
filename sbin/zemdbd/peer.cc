// peer.cc: who a sender is: its supplementary groups, and its process's
// start stamp and parent, learnt only when a record needs them.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "peer.h"

namespace {

// Where the C library's headers are older than the kernel: the generic
// values, on the architectures that use them.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || \
    defined(__arm__) || defined(__riscv)
#define ZEMDBD_GENERIC_ABI 1
#endif

#if defined(SO_PEERPIDFD)
constexpr int kPeerPidfd = SO_PEERPIDFD;
#elif defined(ZEMDBD_GENERIC_ABI)
constexpr int kPeerPidfd = 77;
#else
constexpr int kPeerPidfd = -1;
#endif

#if defined(SO_PEERGROUPS)
constexpr int kPeerGroups = SO_PEERGROUPS;
#elif defined(ZEMDBD_GENERIC_ABI)
constexpr int kPeerGroups = 59;
#else
constexpr int kPeerGroups = -1;
#endif

// The file system of pidfds since Linux 6.9: every process has an inode of
// its own there, numbered in the order processes are made.
constexpr long kPidfsMagic = 0x50494446;

// PIDFD_GET_INFO (Linux 6.13): the first, fixed part of struct pidfd_info.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid;
  uint32_t tgid;
  uint32_t ppid;
  uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64, "PIDFD_INFO_SIZE_VER0");
constexpr uint64_t kPidfdInfoPid = 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

int pidfd_open_pid(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Whether the process of pidfd lives: signal 0 asks, EPERM says it does.
bool alive(int pidfd) {
#if defined(SYS_pidfd_send_signal)
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 ||
         errno == EPERM;
#else
  (void)pidfd;
  return true;
#endif
}

// The pidfd of the peer of connection fd, -1 where the kernel has none.
int peer_pidfd(int fd) {
  if (kPeerPidfd < 0) return -1;
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (getsockopt(fd, SOL_SOCKET, kPeerPidfd, &pidfd, &len) != 0) return -1;
  return pidfd;
}

bool pidfd_stamp(int pidfd, unsigned long long *stamp) {
  struct stat st;
  if (fstat(pidfd, &st) != 0) return false;
  *stamp = static_cast<unsigned long long>(st.st_ino);
  return true;
}

// Fields 4 (the parent) and 22 (the start time) of /proc/PID/stat.
bool read_stat(pid_t pid, unsigned long long *start_time, pid_t *ppid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/stat", static_cast<long>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ')', which ends field 2.
  char *p = strrchr(buf, ')');
  if (p == nullptr) return false;
  p++;
  long parent = -1;
  for (int field = 3; field < 22; field++) {
    while (*p == ' ') p++;
    if (field == 4) parent = strtol(p, nullptr, 10);
    while (*p && *p != ' ') p++;
    if (*p == '\0') return false;
  }
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p || parent < 0) return false;
  *start_time = v;
  if (ppid != nullptr) *ppid = static_cast<pid_t>(parent);
  return true;
}

// The parent of the process of pidfd (whose pid is pid).
bool pidfd_parent(int pidfd, pid_t pid, pid_t *ppid) {
  PidfdInfo info;
  memset(&info, 0, sizeof(info));
  info.mask = kPidfdInfoPid;
  if (ioctl(pidfd, kPidfdGetInfo, &info) == 0) {
    *ppid = static_cast<pid_t>(info.ppid);
    return true;
  }
  if (errno == ESRCH) return false;  // gone
  // A kernel before 6.13: /proc, which names the process by its pid, so the
  // answer counts only if the process still lives after it was read (a
  // live process keeps its pid).
  unsigned long long start;
  return read_stat(pid, &start, ppid) && alive(pidfd);
}

int stamps_known = -1;  // zemdbd_pidfd_stamps(): -1 not decided yet

}  // namespace

bool zemdbd_pidfd_alive(int pidfd) { return alive(pidfd); }

void zemdbd_choose_stamps(bool pidfd_inodes) {
  stamps_known = pidfd_inodes ? 1 : 0;
}

bool zemdbd_pidfd_stamps() {
  int &known = stamps_known;
  if (known < 0) {
    known = 0;
    // 32-bit inode numbers of pidfs wrap and carry a generation besides.
    if (sizeof(ino_t) >= 8 && sizeof(long) >= 8) {
      int fd = pidfd_open_pid(getpid());
      struct statfs sf;
      if (fd >= 0 && fstatfs(fd, &sf) == 0 &&
          static_cast<long>(sf.f_type) == kPidfsMagic)
        known = 1;
      if (fd >= 0) close(fd);
    }
  }
  return known == 1;
}

bool zemdbd_process_stat(pid_t pid, unsigned long long *start_time,
                         pid_t *ppid) {
  if (!zemdbd_pidfd_stamps()) return read_stat(pid, start_time, ppid);
  int pidfd = pidfd_open_pid(pid);
  if (pidfd < 0) return false;
  bool ok = pidfd_stamp(pidfd, start_time) &&
            (ppid == nullptr || pidfd_parent(pidfd, pid, ppid));
  close(pidfd);
  return ok;
}

bool zemdbd_process_start_time(pid_t pid, unsigned long long *start_time) {
  return zemdbd_process_stat(pid, start_time, nullptr);
}

bool zemdbd_learn_sender(ZemdbdSender &sender, bool parent) {
  const bool want_start = !sender.start_known;
  const bool want_parent = parent && !sender.ppid_known;
  if (!want_start && !want_parent) return true;
  if (sender.pid == 0) {
    // A sender of another pid namespace shows as pid 0: it has no start we
    // could read, and counts as one process without a parent.
    sender.start_time = 0;
    sender.ppid = 0;
    sender.start_known = sender.ppid_known = true;
    return true;
  }
  int pidfd = sender.pidfd;
  if (pidfd < 0 && sender.peer_fd >= 0) pidfd = peer_pidfd(sender.peer_fd);
  bool ok;
  if (zemdbd_pidfd_stamps()) {
    // The peer's own pidfd: no pid that another process could take
    // meanwhile.
    ok = pidfd >= 0 &&
         (!want_start || pidfd_stamp(pidfd, &sender.start_time)) &&
         (!want_parent || pidfd_parent(pidfd, sender.pid, &sender.ppid));
  } else {
    // The peer may have ended after connect(2) and its pid gone to a new
    // process: where the kernel hands out the peer's pidfd, what /proc says
    // counts only if the peer still lives after it was read.
    unsigned long long start = 0;
    pid_t ppid = 0;
    ok = read_stat(sender.pid, &start, &ppid) && (pidfd < 0 || alive(pidfd)) &&
         (!sender.start_known || start == sender.start_time);
    if (ok) {
      sender.start_time = start;
      sender.ppid = ppid;
      sender.ppid_known = true;
    }
  }
  if (!ok) {
    if (pidfd >= 0) close(pidfd);
    sender.pidfd = -1;
    return false;
  }
  // Kept: a state made for this process holds it, to know the process
  // again (see ZemdbdProcesses::identify).
  sender.pidfd = pidfd;
  sender.start_known = true;
  if (want_parent) sender.ppid_known = true;
  return true;
}

std::vector<gid_t> zemdbd_process_groups(pid_t pid) {
  std::vector<gid_t> groups;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/status", static_cast<long>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return groups;
  // The line holds up to NGROUPS_MAX numbers: read it whole.
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    if (strncmp(line, "Groups:", 7) != 0) continue;
    char *p = line + 7;
    for (;;) {
      char *end = nullptr;
      unsigned long g = strtoul(p, &end, 10);
      if (end == p) break;
      groups.push_back(static_cast<gid_t>(g));
      p = end;
    }
    break;
  }
  free(line);
  fclose(f);
  return groups;
}

std::vector<gid_t> zemdbd_peer_groups(int fd, pid_t pid) {
  std::vector<gid_t> groups(64);
  if (kPeerGroups >= 0) {
    for (int attempt = 0; attempt < 3; attempt++) {
      socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, kPeerGroups, groups.data(), &len) == 0) {
        groups.resize(len / sizeof(gid_t));
        return groups;
      }
      // ERANGE: len says how much room the groups need.
      if (errno != ERANGE) break;
      groups.resize(len / sizeof(gid_t) + 1);
    }
  }
  // A kernel before 4.13: the groups the process has now.
  return pid != 0 ? zemdbd_process_groups(pid) : std::vector<gid_t>();
}
