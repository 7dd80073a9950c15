// floors.cc: the bare system calls the library's calls are measured beside,
// and the server that only answers.
#include "floors.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
[[noreturn]] void answer_forever(int listener) {
  static char message[64 * 1024 + 512];
  const int32_t answer = 0;
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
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

bool AnswerServer::start(const std::string &path, std::string *error) {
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
    answer_forever(listener);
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
