// zemdb_testing.cc: a private zemdbd for a test, started on a fresh root,
// waited for, stopped; the database dumped and loaded through the library.
#include "zemdb_testing.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <zemdb.h>

#include "changes.h"
#include "dump.h"
#include "launch.h"
#include "published_tree.h"
#include "standin/layout.h"
#include "standin/retry.h"

#if !defined(ZEMDB_TESTING_DAEMON) || !defined(ZEMDB_TESTING_DAEMON_BESIDE) || \
    !defined(ZEMDB_TESTING_BUILD_TOP) || !defined(ZEMDB_TESTING_BUILD_DAEMON)
#error "the build defines where the installed and the built zemdbd are"
#endif

namespace zemdb_testing {
namespace {

// Runs a daemon on a throwaway directory and works on its database for a test. The constructor
// picks the binary and makes the root; start() turns the options into a command line, launches it,
// waits until it serves and stores its pid in pid_. A positive pid_ is what counts as running, and
// stop(), kill() and record_changes() depend on it. dump(), load() and run() do their work in
// child processes bound to the root, and changes() needs an earlier record_changes(). Failures
// leave their reason in error_.
constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  // An entry that has already vanished counts as removed, because a nonzero return would end the
  // nftw walk and leave the rest of the root behind.
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

std::string errno_text(const char *what) { return std::string(what) + ": " + strerror(errno); }

// Waits for child, at most timeout_ms (-1: no bound): its status, or -1.
int wait_for(pid_t child, int timeout_ms) {
  const long long deadline = zemdb_launch::now_ms() + timeout_ms;
  for (;;) {
    int status;
    const pid_t got = zemdb_retry(
        [&] { return waitpid(child, &status, timeout_ms < 0 ? 0 : WNOHANG); });
    if (got == child) return zemdb_launch::exit_code_of(status);
    if (got < 0) return -1;
    if (timeout_ms >= 0) {
      // -2 means the child was still running at the deadline, as opposed to -1 for a failed
      // waitpid. The child is not reaped here, so the caller can still kill it and wait again.
      if (zemdb_launch::now_ms() >= deadline) return -2;
      usleep(2000);
    }
  }
}

}  // namespace

std::string find_daemon(const std::string &given, std::string *error) {
  // Beside the libzemdb this program runs with, as installed or built.
  zemdb_launch::DaemonPlaces places;
  Dl_info info;
  // dladdr names the object file holding the function's address. A relative name is ignored, since
  // it would depend on the current directory, and the anchor then stays unset.
  if (dladdr(reinterpret_cast<void *>(&zemdb_get_value), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] == '/')
    places.anchor = info.dli_fname;
  places.beside = ZEMDB_TESTING_DAEMON_BESIDE;
  places.build_top = ZEMDB_TESTING_BUILD_TOP;
  places.build_daemon = ZEMDB_TESTING_BUILD_DAEMON;
  places.configured = ZEMDB_TESTING_DAEMON;
  std::string ignored;
  return zemdb_launch::find_daemon(given, places, error != nullptr ? error : &ignored);
}

std::string default_daemon_path() { return find_daemon("", nullptr); }

Daemon::Daemon(std::string daemon_path, std::string parent) {
  daemon_path_ = find_daemon(daemon_path, &error_);
  if (parent.empty()) {
    const char *tmp = getenv("TMPDIR");
    parent = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  std::string templ = parent + "/zemdb-root.XXXXXX";
  // mkdtemp replaces the X's in place, so templ then holds the real name. It creates the directory
  // with mode 0700, hence the chmod below. On failure root_ stays empty, which start() and the
  // destructor both test.
  if (mkdtemp(templ.data()) == nullptr) {
    error_ = "cannot make a system root in " + parent + ": " + strerror(errno);
    return;
  }
  root_ = templ;
  // Readable by every user, as the database is; writable by its owner
  // only, as the daemon requires.
  if (chmod(root_.c_str(), 0755) != 0) error_ = errno_text("chmod");
}

Daemon::~Daemon() {
  // The recorder goes first, while the daemon it follows and the tree under the root still exist.
  recorder_.reset();
  if (running()) stop();
  // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS does not
  // follow symbolic links, so nothing they point to outside the root is deleted.
  if (!root_.empty()) nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Daemon::path(const std::string &relative) const { return root_ + "/" + relative; }
std::string Daemon::tree() const { return path(ZEMDBD_TREE_DIR); }
std::string Daemon::log_path() const { return path("zemdbd.log"); }

bool Daemon::start(const Options &options) {
  if (root_.empty() || daemon_path_.empty()) return false;  // error_ says why
  if (running()) {
    error_ = "zemdbd already runs";
    return false;
  }
  // Kept for restart(); detached_ likewise tells stop() and kill() how to wait for this daemon.
  options_ = options;
  detached_ = options.detach;
  error_.clear();

  std::vector<std::string> args = {daemon_path_, "--root", root_};
  if (!options.detach) args.push_back("--foreground");
  for (const std::string &node : options.nodes) {
    args.push_back("--node");
    args.push_back(node);
  }
  if (options.absent) args.push_back("--absent");
  if (options.no_rootnode) args.push_back("--no-rootnode");
  if (!options.trace.empty()) {
    args.push_back("--trace");
    args.push_back(options.trace);
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  zemdb_launch::Launch launch;
  launch.argv = std::move(args);
  launch.notify = !options.detach;
  // A detached daemon's output is its own; a foreground one's goes to the log.
  if (!options.detach) launch.log = log_path();
  launch.before_exec = options.before_exec;
  zemdb_launch::Started started;
  if (!zemdb_launch::start(launch, &started, &error_)) return false;
  const pid_t child = started.pid;

  if (options.detach) {
    // The command returns once the daemon serves.
    const int status = wait_for(child, -1);
    if (status != 0) {
      error_ = "zemdbd exited with status " + std::to_string(status);
      return false;
    }
    std::ifstream in(path(ZEMDBD_PID_PATH));
    long pid = 0;
    if (!(in >> pid) || pid <= 0) {
      error_ = "zemdbd wrote no pid file";
      return false;
    }
    pid_ = static_cast<pid_t>(pid);
    return true;
  }
  int status = -1;
  bool exited = false;
  // The waiter fills status and exited, so a daemon that dies early ends the wait at once, and the
  // code below can tell that from a timeout.
  const zemdb_launch::Waiter waiter =
      zemdb_launch::exit_waiter(child, &status, &exited);
  if (zemdb_launch::wait_ready(started, kReadyTimeoutMs, waiter)) {
    pid_ = child;
    return true;
  }
  if (exited) {
    error_ = "zemdbd exited with status " + std::to_string(zemdb_launch::exit_code_of(status));
    std::ifstream in(log_path());
    std::string line;
    // The first log line usually helps most, so it is appended, giving for example "zemdbd exited
    // with status 1: " and that line.
    if (std::getline(in, line) && !line.empty()) error_ += ": " + line;
    return false;
  }
  ::kill(child, SIGKILL);
  zemdb_retry([&] { return waitpid(child, &status, 0); });
  error_ = "zemdbd did not get ready within 30 seconds";
  return false;
}

// Whether process pid has ended: gone, or a zombie its parent (not us)
// has yet to reap.
static bool ended(pid_t pid) {
  // Signal 0 only probes. Any error but ESRCH, such as EPERM, means the process still exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The command name stands in parentheses and may itself contain one, so the last is sought. In
  // "12 (a) b) S" it is at index 8 and the state letter at 10.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

// A detached daemon is no child of ours: it has ended when its pid is gone.
int Daemon::wait_detached_exit() {
  const long long deadline = zemdb_launch::now_ms() + kStopTimeoutMs;
  while (!ended(pid_)) {
    if (zemdb_launch::now_ms() > deadline) {
      ::kill(pid_, SIGKILL);
      return -1;
    }
    usleep(2000);
  }
  // The exit status of a process that is not our child cannot be collected, so 0 says only that it
  // ended in time.
  return 0;
}

int Daemon::stop() {
  if (!running()) return -1;
  // Never 0 or -1 here: those would signal a process group, or every
  // process.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status;
  if (detached_) {
    status = wait_detached_exit();
  } else {
    status = wait_for(pid_, kStopTimeoutMs);
    // SIGTERM was not enough within 10 seconds. SIGKILL cannot be caught, so the second wait has
    // no bound.
    if (status == -2) {
      ::kill(pid_, SIGKILL);
      status = wait_for(pid_, -1);
    }
  }
  // Forgetting the pid keeps a later stop() or the destructor from signalling an unrelated process
  // that has been given the same number.
  pid_ = -1;
  return status;
}

void Daemon::kill() {
  if (!running()) return;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  if (detached_) {
    wait_detached_exit();
  } else {
    wait_for(pid_, -1);
  }
  pid_ = -1;
}

bool Daemon::restart() {
  // The result is ignored, so restart() also starts a daemon that was not running.
  stop();
  // A copy, because start() assigns options_ and would otherwise receive a reference to that same
  // member.
  const Options options = options_;
  return start(options);
}

int Daemon::run(const std::function<int()> &fn) const {
  return zemdb_launch::run_in_child(root_, [&](int) { return fn(); }, nullptr);
}

bool Daemon::dump(std::string *text, const std::vector<std::string> &roots) {
  std::string out;
  // The child's output begins with a tag: "D" before the dump, "E" before an error message. An
  // empty dump thus arrives as "D", distinct from a child that died without writing.
  const int rc = zemdb_launch::run_in_child(
      root_,
      [&](int fd) {
        std::string all, part, error;
        if (zemdb_tool::dump_database(zemdb_tool::default_root_node(), false, "", &part,
                                      &error) != 0) {
          zemdb_launch::write_all(fd, "E" + error);
          return 1;
        }
        all += part;
        for (const std::string &node : roots) {
          // Chosen inside the child, so the calling process keeps its own root node.
          if (zemdb_set_rootnode(node.c_str()) != ZEMDB_OK) {
            zemdb_launch::write_all(fd, "E" + node + ": cannot choose it as the root node");
            return 1;
          }
          if (zemdb_tool::dump_database(node, true, "", &part, &error) != 0) {
            zemdb_launch::write_all(fd, "E" + error);
            return 1;
          }
          all += part;
        }
        return zemdb_launch::write_all(fd, "D" + all) ? 0 : 1;
      },
      &out);
  if (rc != 0 || out.empty() || out[0] != 'D') {
    // Without a message after the "E", or with no tagged output at all, only the exit status can
    // be reported.
    error_ = out.size() > 1 && out[0] == 'E' ? out.substr(1)
                                             : "dump failed (status " + std::to_string(rc) + ")";
    return false;
  }
  *text = out.substr(1);
  return true;
}

bool Daemon::load(const std::string &text, bool replace) {
  std::string out;
  const int rc = zemdb_launch::run_in_child(
      root_,
      [&](int fd) {
        zemdb_tool::LoadOptions options;
        options.name = "(text)";
        options.root = zemdb_tool::default_root_node();
        options.replace = replace;
        options.program = "zemdb_testing";
        std::string error;
        const int status = zemdb_tool::load_database(text, options, &error);
        // No tag is needed here: the exit status alone decides success, and text is written only
        // on failure.
        if (status != 0) zemdb_launch::write_all(fd, error);
        return status;
      },
      &out);
  if (rc != 0) {
    error_ = out.empty() ? "load failed (status " + std::to_string(rc) + ")" : out;
    return false;
  }
  return true;
}

}  // namespace zemdb_testing

namespace zemdb_testing {

bool Daemon::record_changes() {
  if (!running()) {
    error_ = "zemdbd does not run";
    return false;
  }
  auto recorder = std::make_unique<zemdb_changes::Recorder>();
  // The new recorder is installed only once it has started, so a failed call keeps an earlier one.
  // A successful second call replaces it, and changes() then reports from the new start.
  if (!recorder->start(root_, &error_)) return false;
  recorder_ = std::move(recorder);
  return true;
}

bool Daemon::changes(std::vector<std::string> *lines) {
  if (!recorder_) {
    error_ = "no changes recorded: call record_changes() first";
    return false;
  }
  // Waits up to 10 seconds for the recorder to catch up. On failure *lines is left untouched.
  if (!recorder_->settle(kStopTimeoutMs, &error_)) return false;
  *lines = recorder_->lines();
  return true;
}

}  // namespace zemdb_testing
