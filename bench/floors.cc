// floors.cc: the bare system calls the library's calls are measured beside,
// and the server that only answers.
#include "floors.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zemdb_bench {

namespace {

bool socket_address(const std::string &path, struct sockaddr_un *sun) {
  memset(sun, 0, sizeof(*sun));
  sun->sun_family = AF_UNIX;
  if (path.size() >= sizeof(sun->sun_path)) return false;
  memcpy(sun->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The server's loop: one connection at a time, every message answered.
// The largest message is a value write of 64 KiB and its header.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// The peer's pidfd, or -1.
int peer_pidfd(int c) {
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (getsockopt(c, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return -1;
  return pidfd;
}

// The start time of process pid (field 22 of /proc/PID/stat), 0 when it
// cannot be read.
unsigned long long start_time(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/stat", static_cast<long>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char stat[1024];
  ssize_t n = read(fd, stat, sizeof(stat) - 1);
  close(fd);
  if (n <= 0) return 0;
  stat[n] = '\0';
  // The fields after the command name, which ends at the last ')'.
  const char *p = strrchr(stat, ')');
  for (int field = 2; p != nullptr && *p != '\0'; ++p) {
    if (*p == ' ' && ++field == 22) return strtoull(p + 1, nullptr, 10);
  }
  return 0;
}

// Who the peer of connection c is: a number that differs between any two
// processes, 0 when the peer cannot be told.
unsigned long long identify_peer(int c, AnswerServer::Identify how) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  if (how == AnswerServer::Identify::kKnownPidfd) {
    // One process talks to it: the pidfd of its first connection, kept.
    static pid_t known_pid = 0;
    static int known = -1;
    if (known >= 0 && known_pid == cred.pid &&
        syscall(SYS_pidfd_send_signal, known, 0, nullptr, 0) == 0)
      return static_cast<unsigned long long>(cred.pid);
    if (known >= 0) close(known);
    known = peer_pidfd(c);
    known_pid = cred.pid;
    return known >= 0 ? static_cast<unsigned long long>(cred.pid) : 0;
  }
  int pidfd = peer_pidfd(c);
  unsigned long long id = 0;
  if (how == AnswerServer::Identify::kFromProc) {
    id = start_time(cred.pid);
    if (pidfd >= 0 &&
        syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0)
      id = 0;
  } else if (pidfd >= 0) {
    struct stat st;
    if (fstat(pidfd, &st) == 0) id = st.st_ino;
  }
  if (pidfd >= 0) close(pidfd);
  return id;
}

[[noreturn]] void answer_forever(int listener, AnswerServer::Identify identify) {
  static char message[64 * 1024 + 512];
  const int32_t answer = 0;
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
    }
    if (identify != AnswerServer::Identify::kNot &&
        identify_peer(c, identify) == 0) {
      close(c);
      continue;
    }
    for (;;) {
      ssize_t n = recv(c, message, sizeof(message), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (send(c, &answer, sizeof(answer), MSG_NOSIGNAL) < 0) break;
    }
    close(c);
  }
}

}  // namespace

ssize_t bare_file_read(const char *path, void *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buffer, size);
  close(fd);
  return n;
}

ssize_t bare_file_read_fstat(const char *path, void *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 ? read(fd, buffer, size) : -1;
  close(fd);
  return n;
}

ssize_t bare_file_read_at(int dirfd, const char *path, void *buffer,
                          size_t size) {
  int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buffer, size);
  close(fd);
  return n;
}

int bare_request(const char *socket_path, const void *message, size_t length) {
  struct sockaddr_un sun;
  if (!socket_address(socket_path, &sun)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int32_t answer = -1;
  int result = -1;
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) ==
          0 &&
      send(s, message, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) &&
      recv(s, &answer, sizeof(answer), 0) == sizeof(answer))
    result = answer;
  int serrno = errno;
  close(s);
  errno = serrno;
  return result;
}

bool AnswerServer::start(const std::string &path, std::string *error,
                         Identify identify) {
  struct sockaddr_un sun;
  if (!socket_address(path, &sun)) {
    *error = path + ": path too long for a socket";
    return false;
  }
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) !=
          0 ||
      listen(listener, 128) != 0) {
    *error = path + ": " + strerror(errno);
    if (listener >= 0) close(listener);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(listener);
    return false;
  }
  if (pid == 0) {
    // Gone with the benchmark, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);
    answer_forever(listener, identify);
  }
  close(listener);
  path_ = path;
  pid_ = pid;
  return true;
}

void AnswerServer::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  unlink(path_.c_str());
}

FlockPair::~FlockPair() {
  if (fd_ >= 0) close(fd_);
}

bool FlockPair::open(const std::string &path, std::string *error) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

int FlockPair::lock_unlock() {
  if (flock(fd_, LOCK_EX) != 0) return -1;
  return flock(fd_, LOCK_UN);
}

}  // namespace zemdb_bench
