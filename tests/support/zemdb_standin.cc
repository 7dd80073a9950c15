// zemdb_standin.cc: the project's tests' stand-in: zemdb_testing::Daemon
// with the daemon they were built with, and children that run under its root.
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

#include "launch.h"
#include "standin/layout.h"
#include "standin/type_code.h"

#ifndef ZEMDBD_PATH
#error "ZEMDBD_PATH must name the zemdbd binary"
#endif

namespace zemdb_test {

namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "zemdb_standin: %s: %s\n", what, strerror(errno));
  abort();
}

// Turns a wait status into one number, as a shell does: exit(3) gives 3, and a child killed by
// SIGKILL (9) gives 137.
int status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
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
  // The path "t/hw/re" splits into the directory "t/hw/" and the name "re", which gets the prefix.
  // The slash stays on the directory so that "/re" opens "/" and not an empty path.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string side = std::string(kZemdbdTypePrefix) +
                           (slash == std::string::npos ? path : path.substr(slash + 1));
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  uint8_t type = 0;
  const char *problem = nullptr;
  const enum zemdb_type_side kind =
      zemdb_linux_read_type_side(dirfd, side.c_str(), &type, &problem);
  close(dirfd);
  // A found code is 0 to 255, as type is a uint8_t, so -1 cannot be mistaken for one.
  return kind == ZEMDB_TYPE_SIDE_LINK || kind == ZEMDB_TYPE_SIDE_FILE ? type : -1;
}

namespace {

constexpr char kSidePrefix[] = ".zemdbd-type.";

// Adds the entries of dir to out and calls itself for each subdirectory. dir is the real path to
// open, rel the key so far: it starts empty, so the first level gets keys such as "/hw" and the
// next "/hw/re".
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
    // lstat describes a link itself, so a link is recorded with its own mode and a link to a
    // directory is not entered below.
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
      // The read must return exactly the size lstat gave. A file that has since become shorter
      // counts as unreadable; an empty file passes with 0 bytes.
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

Standin::Standin() : daemon_(zemdbd_path()) {
  if (daemon_.root().empty()) {
    fprintf(stderr, "zemdb_standin: %s\n", daemon_.last_error().c_str());
    abort();
  }
}

Standin::~Standin() { daemon_.kill(); }

std::string Standin::path(const std::string &relative) const {
  return daemon_.path(relative);
}
std::string Standin::tree() const { return daemon_.tree(); }
std::string Standin::trace_path() const { return path("zemdbd.trace"); }
std::string Standin::log_path() const { return daemon_.log_path(); }

std::string Standin::tree_path(const std::string &name) const {
  std::string rel = name;
  // "hw.re" becomes "hw/re" under the tree. The name is not checked here, so a trailing dot would
  // leave a trailing slash.
  for (char &c : rel)
    if (c == '.') c = '/';
  return tree() + "/" + rel;
}

bool Standin::start(const DaemonOptions &options) {
  zemdb_testing::Options o;
  o.args = options.args;
  o.detach = options.detach;
  if (options.trace) o.trace = trace_path();
  o.before_exec = options.before_exec;
  return daemon_.start(o);
}

// Asks about once a millisecond. The first check comes before any sleep, so a timeout of 0 still
// asks once. Only the sleeps are counted, so the real wait can run longer than timeout_ms.
bool Standin::wait_for_index(int timeout_ms) const {
  for (int waited = 0; waited <= timeout_ms; waited++) {
    if (zemdb_launch::index_handed_out(root())) return true;
    usleep(1000);
  }
  return false;
}

pid_t Standin::spawn(const std::function<int()> &fn,
                     Privilege privilege) const {
  // Text still buffered at the fork would be copied into the child and printed twice, once by each
  // process.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child > 0) return child;
  setenv("ZEMDB_ROOT", root().c_str(), 1);
  if (privilege == Privilege::kUnprivileged) {
    // The order matters: groups and gid must change while the process still has the privilege,
    // which setuid gives up. A caller that is not root may not call setgroups, so that failure
    // alone is passed over; the calls below then decide.
    if (setgroups(0, nullptr) != 0 && geteuid() == 0) _exit(126);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    if (geteuid() != kNobody) _exit(126);
  }
  int rc = fn();
  // _exit does not flush stdio, so fn's output is flushed by hand. It also skips exit handlers and
  // static destructors, which belong to the parent. Only the low 8 bits of the result survive: 256
  // would be reported as 0.
  fflush(stdout);
  fflush(stderr);
  _exit(rc & 0xff);
}

int Standin::wait(pid_t child) {
  int status;
  // A signal that interrupts the wait only repeats it; any other failure, such as a pid that is
  // not a child of this process, gives -1.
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
