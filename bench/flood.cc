// flood.cc: the unprivileged flood of zemdbd's sockets anyone may use, run
// by two children as user 65534: 128 connections each sending a write as soon
// as the last was answered, and a loop of non-blocking connects.
#include "flood.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include "standin/wire.h"

namespace zemdb_bench {
namespace {

constexpr uid_t kNobody = 65534;

// The socket's directory is reached through a descriptor opened before the
// drop, so that a system root under a directory only root may enter (as
// mktemp -d makes) is no hindrance; the socket's own mode still decides.
bool address(int dirfd, const char *name, struct sockaddr_un *sun) {
  memset(sun, 0, sizeof(*sun));
  sun->sun_family = AF_UNIX;
  int n = snprintf(sun->sun_path, sizeof(sun->sun_path), "/proc/self/fd/%d/%s",
                   dirfd, name);
  return n > 0 && static_cast<size_t>(n) < sizeof(sun->sun_path);
}

bool drop() {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
      setuid(kNobody) != 0)
    return false;
  // Still able to use /proc/self/fd after the change of user.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return true;
}

// 128 connections, each sending the next write once the last is answered.
void writer(const struct sockaddr_un &sun, const std::string &name,
            volatile long *answered, int ready) {
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  h.magic = kZemdbdWriteMagic;
  h.length = 1;
  snprintf(h.name, sizeof(h.name), "%s", name.c_str());
  char message[sizeof(h) + 1];
  memcpy(message, &h, sizeof(h));
  message[sizeof(h)] = 'x';
  int ep = epoll_create1(EPOLL_CLOEXEC);
  auto open_one = [&]() {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    if (connect(s, reinterpret_cast<const struct sockaddr *>(&sun),
                sizeof(sun)) != 0 ||
        send(s, message, sizeof(message), MSG_NOSIGNAL) < 0) {
      close(s);
      return;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
  };
  for (int i = 0; i < Flood::kConnections; i++) open_one();
  char b = 'r';
  (void)!write(ready, &b, 1);
  close(ready);
  int open = Flood::kConnections;
  for (;;) {
    struct epoll_event evs[64];
    int n = epoll_wait(ep, evs, 64, 100);
    for (int i = 0; i < n; i++) {
      int s = evs[i].data.fd;
      ZemdbdAnswer a;
      if (recv(s, &a, sizeof(a), MSG_DONTWAIT) == sizeof(a) &&
          send(s, message, sizeof(message), MSG_NOSIGNAL) > 0) {
        *answered = *answered + 1;
        continue;
      }
      // Closed by the daemon (a bound, the idle timeout): a new one.
      close(s);
      open--;
    }
    while (open < Flood::kConnections) {
      open_one();
      open++;
    }
  }
}

// Non-blocking connects as fast as they go, so that the backlog stays full;
// the connections made are kept for a while, then closed, oldest first.
void connector(const struct sockaddr_un &sun, int ready) {
  std::deque<int> held;
  char b = 'r';
  (void)!write(ready, &b, 1);
  close(ready);
  for (;;) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      if (held.empty()) continue;
      close(held.front());
      held.pop_front();
      continue;
    }
    if (connect(s, reinterpret_cast<const struct sockaddr *>(&sun),
                sizeof(sun)) == 0) {
      held.push_back(s);
      if (held.size() > 512) {
        close(held.front());
        held.pop_front();
      }
    } else {
      close(s);
    }
  }
}

}  // namespace

bool Flood::start(const std::string &sysctl_path, const std::string &name,
                  std::string *error) {
  if (geteuid() != 0) {
    *error = "the flood needs root to run as user 65534";
    return false;
  }
  size_t slash = sysctl_path.rfind('/');
  int dirfd = open(sysctl_path.substr(0, slash).c_str(),
                   O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct sockaddr_un sun;
  if (dirfd < 0 || !address(dirfd, sysctl_path.c_str() + slash + 1, &sun)) {
    *error = "the flood cannot reach " + sysctl_path;
    if (dirfd >= 0) close(dirfd);
    return false;
  }
  // The writer's count, in memory shared with it.
  void *shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    *error = "mmap failed";
    close(dirfd);
    return false;
  }
  volatile long *answered = static_cast<volatile long *>(shared);
  *answered = 0;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    close(dirfd);
    return false;
  }
  for (int which = 0; which < 2; which++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // Never outlives the process that started it, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      if (getppid() == 1) _exit(0);
      if (!drop()) _exit(126);
      if (which == 0)
        writer(sun, name, answered, ready[1]);
      else
        connector(sun, ready[1]);
      _exit(0);
    }
    if (pid > 0) children_.push_back(pid);
  }
  close(ready[1]);
  close(dirfd);
  size_t started = 0;
  char b;
  while (started < children_.size() && read(ready[0], &b, 1) == 1) started++;
  close(ready[0]);
  answered_ = answered;
  if (started != 2) {
    stop();
    *error = "the flood did not start (dropping to user 65534 failed?)";
    return false;
  }
  return true;
}

void Flood::stop(long *answered) {
  for (pid_t pid : children_) kill(pid, SIGKILL);
  for (pid_t pid : children_) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
  if (answered_ != nullptr) {
    if (answered != nullptr) *answered = *answered_;
    munmap(const_cast<long *>(answered_), sizeof(long));
    answered_ = nullptr;
  }
}

}  // namespace zemdb_bench
