// instance.cc: the running daemon as a process: the pid file and the lock
// that keeps one daemon per root, readiness, leaving the terminal.
#include "instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "db.h"
#include "log.h"
#include "standin/layout.h"

void zemdbd_write_pid(int fd, pid_t pid) {
  char buf[32];
  int n = snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(pid));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, static_cast<size_t>(n), 0) != n)
    log_warn("cannot write the pid file");
}

namespace {

// root as the start of the paths under it that messages name: without its
// trailing slashes, so that "/" gives "/var/run/..." and not "//var/run/...".
std::string path_prefix(const std::string &root) {
  size_t end = root.size();
  while (end > 0 && root[end - 1] == '/') end--;
  return root.substr(0, end);
}

// Opens the instance lock file, mode 0600 and this user's (prefix, the
// root's path_prefix, for messages): a file that anyone else could open
// would let them hold the lock and keep every later daemon from starting.  One found with another owner or mode is replaced
// (an earlier holder keeps only the old file), never used.
int open_lock_file(int root_fd, const std::string &prefix) {
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = openat(root_fd, ZEMDBD_LOCK_PATH,
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fatal("%s/%s", prefix.c_str(), ZEMDBD_LOCK_PATH);
    struct stat st;
    if (fstat(fd, &st) != 0) fatal("%s/%s", prefix.c_str(), ZEMDBD_LOCK_PATH);
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) == 0600)
      return fd;
    close(fd);
    log_warnx("%s/%s: owner %ld, mode %04o: replaced", prefix.c_str(),
              ZEMDBD_LOCK_PATH, static_cast<long>(st.st_uid),
              static_cast<unsigned>(st.st_mode & 07777));
    if (unlinkat(root_fd, ZEMDBD_LOCK_PATH, 0) != 0 && errno != ENOENT)
      fatal("%s/%s", prefix.c_str(), ZEMDBD_LOCK_PATH);
    fd = openat(root_fd, ZEMDBD_LOCK_PATH,
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask may have taken bits off, never added any.
      if (fchmod(fd, 0600) != 0) fatal("chmod %s", ZEMDBD_LOCK_PATH);
      return fd;
    }
    if (errno != EEXIST) fatal("%s/%s", prefix.c_str(), ZEMDBD_LOCK_PATH);
    // Another daemon starting at once made it: look at that one.
  }
  fatalx("%s/%s: cannot make a lock file of its own", prefix.c_str(),
         ZEMDBD_LOCK_PATH);
}

}  // namespace

// Takes the instance lock (held, through a descriptor never closed, for the
// daemon's life), then opens the pid file: only a daemon that holds the lock
// writes it, and anyone may read it.
int zemdbd_lock_pid_file(int root_fd, const std::string &root) {
  const std::string prefix = path_prefix(root);
  int rc = zemdbd_make_dirs(root_fd, ZEMDBD_RUN_DIR);
  if (rc != 0) {
    errno = rc;
    fatal("%s/%s", prefix.c_str(), ZEMDBD_RUN_DIR);
  }
  int lock_fd = open_lock_file(root_fd, prefix);
  bool locked = flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
  if (!locked && errno != EWOULDBLOCK) fatal("flock %s", ZEMDBD_LOCK_PATH);
  int fd = openat(root_fd, ZEMDBD_PID_PATH,
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fatal("%s/%s", prefix.c_str(), ZEMDBD_PID_PATH);
  if (!locked) {
    char buf[32] = "";
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n > 0) buf[n] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    fatalx("another zemdbd (pid %s) serves %s", buf[0] ? buf : "?",
           root.c_str());
  }
  return fd;
}

// The service manager's readiness protocol, when NOTIFY_SOCKET is set: one
// datagram "READY=1" once the sockets listen and the tree is published.
void zemdbd_notify_ready(pid_t pid) {
  const char *path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof(sun.sun_path)) return;
  memcpy(sun.sun_path, path, len);
  if (path[0] == '@') sun.sun_path[0] = '\0';  // the abstract namespace
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  char msg[64];
  int n = snprintf(msg, sizeof(msg), "READY=1\nMAINPID=%ld",
                   static_cast<long>(pid));
  if (sendto(s, msg, static_cast<size_t>(n), MSG_NOSIGNAL,
             reinterpret_cast<struct sockaddr *>(&sun),
             static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                    len)) < 0)
    log_warn("NOTIFY_SOCKET");
  close(s);
  unsetenv("NOTIFY_SOCKET");
}

// Leaves the terminal and the session; the parent returns only now, with
// the sockets listening, so that a script can use the daemon at once.
void zemdbd_detach(int pid_fd) {
  pid_t child = fork();
  if (child < 0) fatal("fork");
  if (child > 0) {
    zemdbd_write_pid(pid_fd, child);
    _exit(0);
  }
  if (setsid() < 0) fatal("setsid");
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) fatal("/dev/null");
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) close(null);
  log_detached();
}
