// zemdb_standin.cc: temporary system roots, zemdbd started and stopped on
// them, and children that run under a root.
#include "zemdb_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <sstream>

#ifndef ZEMDBD_PATH
#error "ZEMDBD_PATH must name the zemdbd binary"
#endif

namespace zemdb_test {

namespace {

constexpr int kReadyTimeoutMs = 30000;
constexpr uid_t kNobody = 65534;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "zemdb_standin: %s: %s\n", what, strerror(errno));
  abort();
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

int status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

const char *zemdbd_path() { return ZEMDBD_PATH; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int type_code(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string side = slash == std::string::npos
                         ? std::string(".zemdbd-type.") + path
                         : path.substr(0, slash + 1) + ".zemdbd-type." +
                               path.substr(slash + 1);
  struct stat st;
  if (lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  std::string text = read_file(side);
  if (text.size() < 2 || text.size() > 4 || text.back() != '\n') return -1;
  int value = 0;
  for (size_t i = 0; i + 1 < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value <= 255 ? value : -1;
}

namespace {

constexpr char kSidePrefix[] = ".zemdbd-type.";

void walk_tree(const std::string &dir, const std::string &rel,
               TreeSnapshot *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    (*out)[rel + "/<unreadable>"] = TreeEntry();
    return;
  }
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name, key = rel + "/" + name;
    struct stat st;
    // A type code's side entry is part of its attribute's entry; one
    // without its attribute shows on its own.
    if (name.compare(0, sizeof(kSidePrefix) - 1, kSidePrefix) == 0 &&
        lstat((dir + "/" + name.substr(sizeof(kSidePrefix) - 1)).c_str(),
              &st) == 0 &&
        S_ISREG(st.st_mode))
      continue;
    if (lstat(path.c_str(), &st) != 0) {
      (*out)[key + "/<unreadable>"] = TreeEntry();
      continue;
    }
    TreeEntry entry;
    entry.mode = st.st_mode;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      entry.bytes.resize(static_cast<size_t>(st.st_size));
      if (fd < 0 || read(fd, entry.bytes.data(), entry.bytes.size()) !=
                        static_cast<ssize_t>(st.st_size)) {
        if (fd >= 0) close(fd);
        (*out)[key + "/<unreadable>"] = TreeEntry();
        continue;
      }
      close(fd);
      entry.type = type_code(path);
    }
    (*out)[key] = entry;
    if (S_ISDIR(st.st_mode)) walk_tree(path, key, out);
  }
  closedir(d);
}

}  // namespace

TreeSnapshot snapshot_tree(const std::string &dir) {
  TreeSnapshot out;
  walk_tree(dir, "", &out);
  return out;
}

Standin::Standin() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") +
                      "/zemdb-root.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) die("mkdtemp");
  root_ = buf.data();
  // Children that drop to an unprivileged user must reach the tree.
  if (chmod(root_.c_str(), 0755) != 0) die("chmod");
}

Standin::~Standin() {
  if (running()) kill();
  nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Standin::path(const std::string &relative) const {
  return root_ + "/" + relative;
}
std::string Standin::tree() const { return path("var/run/zemdbd/tree"); }
std::string Standin::trace_path() const { return path("zemdbd.trace"); }
std::string Standin::log_path() const { return path("zemdbd.log"); }

std::string Standin::tree_path(const std::string &name) const {
  std::string rel = name;
  for (char &c : rel)
    if (c == '.') c = '/';
  return tree() + "/" + rel;
}

bool Standin::start(const DaemonOptions &options) {
  if (running()) {
    error_ = "zemdbd already runs";
    return false;
  }
  options_ = options;
  detached_ = options.detach;
  error_.clear();

  std::vector<std::string> args = {zemdbd_path(), "--root", root_};
  if (!options.detach) args.push_back("--foreground");
  if (options.trace) {
    args.push_back("--trace");
    args.push_back(trace_path());
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A foreground daemon says when it serves on NOTIFY_SOCKET.
  int notify_fd = -1;
  std::string notify_name;
  if (!options.detach) {
    static std::atomic<unsigned> counter;
    notify_name = "@zemdb-standin-" + std::to_string(getpid()) + "-" +
                  std::to_string(counter++);
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_fd < 0) die("socket");
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path + 1, notify_name.c_str() + 1, notify_name.size() - 1);
    socklen_t len = static_cast<socklen_t>(
        offsetof(struct sockaddr_un, sun_path) + notify_name.size());
    if (bind(notify_fd, reinterpret_cast<struct sockaddr *>(&sun), len) != 0)
      die("bind");
  }

  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    if (!options.detach) {
      setenv("NOTIFY_SOCKET", notify_name.c_str(), 1);
      int log = open(log_path().c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) dup2(log, STDERR_FILENO);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    if (options.before_exec) options.before_exec();
    execv(argv[0], argv.data());
    _exit(127);
  }

  if (options.detach) {
    // The command returns once the daemon serves.
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (status_of(status) != 0) {
      error_ = "zemdbd exited with status " + std::to_string(status_of(status));
      return false;
    }
    std::ifstream in(path("var/run/zemdbd.pid"));
    long pid = 0;
    if (!(in >> pid) || pid <= 0) {
      error_ = "zemdbd wrote no pid file";
      return false;
    }
    pid_ = static_cast<pid_t>(pid);
    return true;
  }
  bool ready = wait_ready(notify_fd, child);
  close(notify_fd);
  if (!ready) return false;
  pid_ = child;
  return true;
}

bool Standin::wait_ready(int notify_fd, pid_t child) {
  long long deadline = now_ms() + kReadyTimeoutMs;
  for (;;) {
    // A short poll, so that a daemon that exits instead is seen at once.
    struct pollfd p = {notify_fd, POLLIN, 0};
    int n = poll(&p, 1, 50);
    if (n > 0) {
      char msg[256];
      ssize_t len = recv(notify_fd, msg, sizeof(msg) - 1, 0);
      if (len > 0) {
        msg[len] = '\0';
        if (strstr(msg, "READY=1") != nullptr) return true;
      }
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      error_ = "zemdbd exited with status " + std::to_string(status_of(status));
      return false;
    }
    if (now_ms() > deadline) {
      ::kill(child, SIGKILL);
      waitpid(child, &status, 0);
      error_ = "zemdbd did not get ready";
      return false;
    }
  }
}

// A detached daemon is no child of ours: its pid-file lock goes when it
// ends.
int Standin::wait_detached_exit() {
  int fd = open(path("var/run/zemdbd.pid").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  close(fd);
  return 0;
}

int Standin::stop() {
  if (!running()) return -1;
  pid_t pid = pid_;
  pid_ = -1;
  // Never 0 or -1 here: those would signal a process group, or every
  // process.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  if (detached_) return wait_detached_exit();
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_of(status);
}

void Standin::kill() {
  if (!running()) return;
  pid_t pid = pid_;
  pid_ = -1;
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  if (detached_) {
    wait_detached_exit();
    return;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool Standin::restart() {
  stop();
  DaemonOptions options = options_;
  return start(options);
}

pid_t Standin::spawn(const std::function<int()> &fn,
                     Privilege privilege) const {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child > 0) return child;
  setenv("ZEMDB_ROOT", root_.c_str(), 1);
  if (privilege == Privilege::kUnprivileged) {
    if (setgroups(0, nullptr) != 0 && geteuid() == 0) _exit(126);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    if (geteuid() != kNobody) _exit(126);
  }
  int rc = fn();
  fflush(stdout);
  fflush(stderr);
  _exit(rc & 0xff);
}

int Standin::wait(pid_t child) {
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_of(status);
}

int Standin::run(const std::function<int()> &fn, Privilege privilege) const {
  return wait(spawn(fn, privilege));
}

std::vector<std::string> Standin::trace_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(trace_path());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zemdb_test
