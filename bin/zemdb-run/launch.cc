// launch.cc: a private zemdbd started, its readiness awaited over a socket
// only it may report on, and the zemdbd to run found.
#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "standin/index.h"
#include "standin/layout.h"
#include "standin/pass_fd.h"
#include "standin/retry.h"

namespace zemdb_launch {
namespace {

// Purely textual: "bin/zemdb-run" gives "bin", "/zemdbd" gives "/", and a bare name gives ".", so
// the result is never empty and can be joined to a relative path.
std::string dir_of(const std::string &file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// The S_ISREG test matters because access() with X_OK also succeeds on a directory that may be
// searched.
bool executable_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool regular_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Binds fd to an abstract name of the kernel's choosing and returns it in
// NOTIFY_SOCKET's form ("@name"), or "".
std::string autobind(int fd) {
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  // An address of the family alone: the kernel picks a free name.
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sa_family_t)) != 0) return "";
  // An abstract name has no terminating NUL, so its end is known only from len. With a
  // five-character name, len is 2 (family) + 1 (leading NUL) + 5 = 8, and 8 - 2 - 1 gives back the
  // 5.
  socklen_t len = sizeof(sun);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sun), &len) != 0) return "";
  const size_t offset = offsetof(struct sockaddr_un, sun_path);
  if (len <= offset + 1 || sun.sun_path[0] != '\0') return "";
  return "@" + std::string(sun.sun_path + 1, len - offset - 1);
}

}  // namespace

std::string self_path() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  return std::string(self, static_cast<size_t>(n));
}

// A path from the caller or the environment is returned as it stands, without a test that it can
// be run; only the searched places are tested. A bad explicit path therefore fails at exec instead
// of falling through to another daemon.
std::string find_daemon(const std::string &given, const DaemonPlaces &places,
                        std::string *error) {
  if (!given.empty()) return given;
  const char *env = getenv("ZEMDB_RUN_DAEMON");
  if (env != nullptr && env[0] != '\0') return env;
  std::vector<std::string> tried;
  if (!places.anchor.empty()) {
    const std::string dir = dir_of(places.anchor);
    if (!places.beside.empty()) tried.push_back(dir + "/" + places.beside);
    // A build tree is known by its cache, so that an installed program never
    // looks outside its prefix for a daemon of the tree it was built in.
    if (!places.build_daemon.empty() &&
        regular_file(dir + "/" + places.build_top + "/CMakeCache.txt"))
      tried.push_back(dir + "/" + places.build_top + "/" + places.build_daemon);
  }
  if (!places.configured.empty()) tried.push_back(places.configured);
  for (std::string &path : tried) {
    // Normalized in place, through the reference, so that the error text below lists the same
    // paths that were tested. "/usr/bin/../sbin/zemdbd" becomes "/usr/sbin/zemdbd", without
    // looking at links.
    path = std::filesystem::path(path).lexically_normal().string();
    if (executable_file(path)) return path;
  }
  std::string list;
  for (const std::string &path : tried) list += (list.empty() ? "" : ", ") + path;
  *error = "no zemdbd to run (tried " + (list.empty() ? std::string("nothing") : list) +
           "; set ZEMDB_RUN_DAEMON)";
  return "";
}

Started::~Started() {
  if (notify_fd >= 0) close(notify_fd);
}

// On failure started->pid is left untouched; a readiness socket that was already made stays in
// *started until its destructor closes it.
bool start(const Launch &launch, Started *started, std::string *error) {
  if (launch.argv.empty()) {
    *error = "no daemon to run";
    return false;
  }
  std::string notify_name;
  if (launch.notify) {
    started->notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // SO_PASSCRED makes the kernel attach the sender's pid to each message, and wait_ready drops
    // messages without it. It is set before the fork, so the daemon cannot report before it is in
    // force.
    if (started->notify_fd < 0 || (notify_name = autobind(started->notify_fd)).empty() ||
        setsockopt(started->notify_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
      *error = std::string("notification socket: ") + strerror(errno);
      return false;
    }
  }
  std::vector<std::string> args = launch.argv;
  // These pointers lead into the strings of args, which must not be changed or resized before
  // execv.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // exec's errno comes back through a pipe that closes on a good exec.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(exec_pipe[0]);
    close(exec_pipe[1]);
    return false;
  }
  if (pid == 0) {
    if (launch.notify) {
      // Ends with whoever started it, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers only a parent that dies after prctl. If it died before, the child
      // already has another parent, and it ends here instead of living on unnoticed.
      if (getppid() != parent) _exit(127);
      setenv("NOTIFY_SOCKET", notify_name.c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    if (launch.own_group) setpgid(0, 0);
    if (launch.stdin_null) {
      const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    }
    if (!launch.log.empty()) {
      const int log_fd =
          open(launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log_fd >= 0) {
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
      }
    }
    if (launch.before_exec) launch.before_exec();
    execv(argv[0], argv.data());
    // Reached only when execv failed. errno is saved first, since write may change it, and _exit
    // keeps the child from flushing stdio buffers copied from the parent.
    const int e = errno;
    if (write(exec_pipe[1], &e, sizeof(e)) < 0) _exit(127);
    _exit(127);
  }
  // The parent's own write end must go first, or the read below would never see end of file after
  // a good exec.
  close(exec_pipe[1]);
  int exec_error = 0;
  // Blocks until the child execs or ends. Zero bytes mean that no exec error was reported; a whole
  // int is the errno of the failed exec.
  const ssize_t n = zemdb_retry(
      [&] { return read(exec_pipe[0], &exec_error, sizeof(exec_error)); });
  close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof(exec_error))) {
    zemdb_retry([&] { return waitpid(pid, nullptr, 0); });
    *error = "cannot run " + launch.argv[0] + ": " + strerror(exec_error);
    return false;
  }
  started->pid = pid;
  return true;
}

// *exited must start out false. Once it is true, waitpid is not called again, so the stored status
// stays and a pid the kernel may have reused is not waited for.
Waiter exit_waiter(pid_t child, int *status, bool *exited) {
  return {[](int fd, int ms) {
            struct pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, ms) > 0;
          },
          [child, status, exited] {
            *exited = *exited || waitpid(child, status, WNOHANG) == child;
            return *exited;
          }};
}

// ended() is asked before each wait, and a wait that brings nothing usable starts another turn, so
// stray messages cannot extend the deadline.
bool wait_ready(const Started &started, int timeout_ms, const Waiter &waiter) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (waiter.ended()) return false;
    const long long left = deadline - now_ms();
    if (left <= 0) return false;
    // Short waits, so that a daemon that exits instead is seen at once.
    if (!waiter.wait(started.notify_fd, static_cast<int>(left < 20 ? left : 20))) continue;
    char msg[512];
    char control[CMSG_SPACE(sizeof(struct ucred))];
    // One byte is held back for the NUL added below; a message longer than 511 bytes is cut.
    struct iovec iov = {msg, sizeof(msg) - 1};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(started.notify_fd, &mh, MSG_DONTWAIT);
    if (n <= 0) continue;
    msg[n] = '\0';
    // Only the daemon's own message counts.
    const struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    if (cm == nullptr || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_CREDENTIALS)
      continue;
    struct ucred cred;
    memcpy(&cred, CMSG_DATA(cm), sizeof(cred));
    if (cred.pid != started.pid) continue;
    // Looks at whole lines: "STATUS=up\nREADY=1" matches on its second line, while "READY=10" does
    // not, as a newline or the end must follow the 1.
    for (const char *line = msg; line != nullptr && *line != '\0';) {
      if (strncmp(line, "READY=1", 7) == 0 && (line[7] == '\n' || line[7] == '\0')) return true;
      line = strchr(line, '\n');
      if (line != nullptr) ++line;
    }
  }
}

int run_in_child(const std::string &root, const std::function<int(int fd)> &fn,
                 std::string *out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  // Flushed before the fork, or text still buffered would be copied into the child and could be
  // printed twice.
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (child == 0) {
    close(p[0]);
    setenv("ZEMDB_ROOT", root.c_str(), 1);
    const int rc = fn(p[1]);
    _exit(rc & 0xff);
  }
  // Without this the loop below would never reach end of file. The pipe is emptied before waitpid
  // because a child that writes more than the pipe holds would otherwise block while we wait for
  // it.
  close(p[1]);
  char buf[8192];
  for (;;) {
    const ssize_t n = zemdb_retry([&] { return read(p[0], buf, sizeof(buf)); });
    if (n <= 0) break;
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int status;
  if (zemdb_retry([&] { return waitpid(child, &status, 0); }) != child) return -1;
  return exit_code_of(status);
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        zemdb_retry([&] { return write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return false;
    // A write of nothing sets no errno and could repeat forever, so it is turned into an error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A child killed by SIGKILL (9) gives 137, one that called exit(3) gives 3.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Each failure on the way, such as no socket yet or a refused connection, reads as "not now", so a
// caller may simply ask again.
bool index_handed_out(const std::string &root) {
  const std::string sock = root + "/" ZEMDBD_INDEX_SOCK;
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  // The terminating NUL must fit too: where sun_path has 108 bytes, a path of 107 is the longest
  // taken.
  if (sock.size() >= sizeof(sun.sun_path)) return false;
  memcpy(sun.sun_path, sock.c_str(), sock.size() + 1);
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int fd = -1;
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) == 0) {
    zemdb_index_offer offer;
    fd = zemdb_receive_fd(s, &offer, sizeof(offer));
  }
  close(s);
  if (fd < 0) return false;
  // The descriptor only serves as proof and is closed at once, so repeated calls do not pile up
  // open files.
  close(fd);
  return true;
}

}  // namespace zemdb_launch
