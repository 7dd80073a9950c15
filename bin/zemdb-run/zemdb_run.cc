// zemdb_run.cc: zemdb-run(1): runs a command against a private zemdbd in a
// fresh system root, and leaves nothing behind.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <zemdb.h>

#include "dump.h"
#include "changes.h"
#include "launch.h"
#include "published_tree.h"

#ifndef ZEMDB_RUN_DAEMON
#error "the build defines ZEMDB_RUN_DAEMON, the installed zemdbd"
#endif
#ifndef ZEMDB_RUN_DAEMON_BESIDE
#error "the build defines ZEMDB_RUN_DAEMON_BESIDE, zemdbd relative to zemdb-run"
#endif
#if !defined(ZEMDB_RUN_BUILD_TOP) || !defined(ZEMDB_RUN_BUILD_DAEMON)
#error "the build defines ZEMDB_RUN_BUILD_TOP and ZEMDB_RUN_BUILD_DAEMON, its tree's zemdbd"
#endif
#ifndef ZEMDB_TOOL_VERSION
#error "the build defines ZEMDB_TOOL_VERSION"
#endif

namespace {

// Our own failures, as env(1) and timeout(1) report theirs.
constexpr int kExitOwnFailure = 125;
constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

constexpr char kHelp[] =
    "usage: zemdb-run [OPTION...] [--] COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND against a private zemdbd in a fresh system root under\n"
    "$TMPDIR, with ZEMDB_ROOT set to it; then stops the daemon and removes\n"
    "the root.\n"
    "\n"
    "Options:\n"
    "  --load FILE      load FILE (zemdb load's format) before COMMAND\n"
    "  --dump FILE      write a dump to FILE after COMMAND, also when it failed\n"
    "  --changes FILE   write the changes COMMAND made to FILE, one a line\n"
    "  --node NAME      make the node NAME, to choose as a root (repeatable)\n"
    "  --trace FILE     the daemon's trace of every request, to FILE\n"
    "  --keep           keep the system root and say where it is\n"
    "  --attach ROOT    start no daemon: use the one serving the system root\n"
    "                   ROOT, and leave ROOT as it is\n"
    "  --absent         a system without the database (zemdbd --absent)\n"
    "  --no-rootnode    publish no root-node name (zemdbd --no-rootnode)\n"
    "  --daemon PATH    the zemdbd to run (default: $ZEMDB_RUN_DAEMON, else\n"
    "                   the one installed beside zemdb-run, or of its build\n"
    "                   tree, else the configured one)\n"
    "  -h, --help       print this help and exit\n"
    "      --version    print the version and exit\n"
    "\n"
    "Exit status: COMMAND's, 128+N when it died of signal N; 125 when\n"
    "zemdb-run itself failed; 126 COMMAND cannot run, 127 not found.\n"
    "See zemdb-run(1).\n";

struct Options {
  std::string load, dump, trace, daemon, changes, attach;
  std::vector<std::string> nodes;
  bool keep = false, absent = false, no_rootnode = false;
  std::vector<char *> command;
};

// Everything made, so that any way out undoes it.
struct State {
  std::string root;
  bool attached = false;   // --attach: the root and its daemon are not ours
  pid_t daemon = -1;
  int daemon_status = -1;  // once reaped
  pid_t child = -1;        // the load, COMMAND or dump running now
  int child_status = -1;
  int signal_fd = -1;
  int pending_signal = 0;  // a signal that asks us to end
  sigset_t blocked, saved;
};
State state;
// The changes COMMAND makes (--changes), read while it runs so that the
// daemon's queue for us never fills.
zemdb_changes::Recorder recorder;
bool recording = false;
std::string recording_error;

void fail(const std::string &what) { fprintf(stderr, "zemdb-run: %s\n", what.c_str()); }

int usage_error(const std::string &what) {
  fprintf(stderr, "zemdb-run: %s; try 'zemdb-run --help'\n", what.c_str());
  return kExitOwnFailure;
}

int status_of(int status) {
  const int code = zemdb_launch::exit_code_of(status);
  return code >= 0 ? code : kExitOwnFailure;
}

int parse(int argc, char **argv, Options *options) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // COMMAND
    std::string value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take = [&](std::string *out) {
      if (!has_value) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
      }
      *out = value;
      return true;
    };
    auto flag = [&](bool *out) {
      *out = true;
      return !has_value;
    };
    bool ok;
    if (arg == "--load") {
      ok = take(&options->load);
    } else if (arg == "--dump") {
      ok = take(&options->dump);
    } else if (arg == "--changes") {
      ok = take(&options->changes);
    } else if (arg == "--attach") {
      ok = take(&options->attach);
    } else if (arg == "--trace") {
      ok = take(&options->trace);
    } else if (arg == "--daemon") {
      ok = take(&options->daemon);
    } else if (arg == "--node") {
      std::string node;
      ok = take(&node);
      if (ok) options->nodes.push_back(node);
    } else if (arg == "--keep") {
      ok = flag(&options->keep);
    } else if (arg == "--absent") {
      ok = flag(&options->absent);
    } else if (arg == "--no-rootnode") {
      ok = flag(&options->no_rootnode);
    } else if (arg == "-h" || arg == "--help") {
      fputs(kHelp, stdout);
      exit(0);
    } else if (arg == "--version") {
      printf("zemdb-run %s\n", ZEMDB_TOOL_VERSION);
      exit(0);
    } else {
      return usage_error("unknown option " + arg);
    }
    if (!ok)
      return usage_error(has_value ? "option " + arg + " takes no argument"
                                   : "option " + arg + " needs an argument");
    if (value.empty() && arg != "--keep" && arg != "--absent" && arg != "--no-rootnode")
      return usage_error("option " + arg + " needs a non-empty argument");
  }
  if (i >= argc) return usage_error("no COMMAND given");
  for (; i < argc; ++i) options->command.push_back(argv[i]);
  options->command.push_back(nullptr);
  if (!options->attach.empty()) {
    if (!options->nodes.empty() || options->absent || options->no_rootnode ||
        !options->trace.empty() || !options->daemon.empty() || options->keep)
      return usage_error(
          "--attach starts no daemon: it takes no --node, --absent, --no-rootnode, "
          "--trace, --daemon or --keep");
    return 0;
  }
  const zemdb_launch::DaemonPlaces places = {zemdb_launch::self_path(), ZEMDB_RUN_DAEMON_BESIDE,
                                              ZEMDB_RUN_BUILD_TOP, ZEMDB_RUN_BUILD_DAEMON,
                                              ZEMDB_RUN_DAEMON};
  std::string error;
  options->daemon = zemdb_launch::find_daemon(options->daemon, places, &error);
  if (options->daemon.empty()) {
    fail(error);
    return kExitOwnFailure;
  }
  return 0;
}

std::string absolute(const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Reaps what ended; true when something did.
bool reap() {
  bool any = false;
  for (;;) {
    int status;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return any;
    any = true;
    if (pid == state.daemon) {
      state.daemon_status = status;
      state.daemon = -1;
    } else if (pid == state.child) {
      state.child_status = status;
      state.child = -1;
    }
  }
}

// Reads the signals that arrived: reaps children, forwards SIGINT, SIGTERM,
// SIGHUP and SIGQUIT to the running child (unless the terminal sent them
// to the whole process group already), and notes that we are to end.
void drain_signals() {
  struct signalfd_siginfo info;
  while (read(state.signal_fd, &info, sizeof(info)) == sizeof(info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) continue;
    if (state.pending_signal == 0) state.pending_signal = sig;
    const bool from_terminal = info.ssi_code == SI_KERNEL;
    if (state.child > 0 && !from_terminal) kill(state.child, sig);
  }
  reap();
}

// Waits up to timeout_ms (-1: no bound) for fd to be readable or a signal.
// Returns poll's answer for fd: true when readable.
bool wait_event(int fd, int timeout_ms) {
  struct pollfd p[2] = {{state.signal_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
  if (n > 0 && (p[0].revents & POLLIN)) drain_signals();
  reap();
  return n > 0 && fd >= 0 && (p[1].revents & POLLIN);
}

void stop_daemon() {
  if (state.daemon <= 0) return;
  kill(state.daemon, SIGTERM);
  const long long deadline = zemdb_launch::now_ms() + kStopTimeoutMs;
  while (state.daemon > 0 && zemdb_launch::now_ms() < deadline) wait_event(-1, 100);
  if (state.daemon > 0) {
    fail("zemdbd did not stop within 10 seconds; killed");
    kill(state.daemon, SIGKILL);
    while (state.daemon > 0) wait_event(-1, 100);
  }
}

// Undoes everything: the daemon, the root (unless kept).
void clean_up(bool keep) {
  if (state.child > 0) {
    kill(state.child, SIGKILL);
    while (state.child > 0) wait_event(-1, 100);
  }
  stop_daemon();
  if (state.root.empty() || state.attached) return;
  if (keep) {
    fprintf(stderr, "zemdb-run: the system root is kept in %s\n", state.root.c_str());
    return;
  }
  if (nftw(state.root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fail("cannot remove " + state.root + ": " + strerror(errno));
}

// The end after one of the signals that ask us to end: as the signal's
// own end would, after the clean-up.
[[noreturn]] void end_by_signal(const Options &options) {
  const int sig = state.pending_signal;
  clean_up(options.keep);
  exit(128 + sig);
}

// The child's side of a fork: our signals back to their defaults.
void reset_signals() {
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &state.saved, nullptr);
}

// The daemon's first line of its log, for a start that failed.
std::string log_tail() {
  const std::string path = state.root + "/zemdbd.log";
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  // Its first line says why; the rest (a usage hint) is not ours to show.
  const size_t newline = text.find('\n');
  if (newline != std::string::npos) text.erase(newline);
  if (text.size() > 2000) text.erase(2000);
  return text;
}

bool start_daemon(const Options &options) {
  zemdb_launch::Launch launch;
  launch.argv = {options.daemon, "--root", state.root, "--foreground"};
  for (const std::string &node : options.nodes) {
    launch.argv.push_back("--node");
    launch.argv.push_back(node);
  }
  if (!options.trace.empty()) {
    launch.argv.push_back("--trace");
    launch.argv.push_back(absolute(options.trace));
  }
  if (options.absent) launch.argv.push_back("--absent");
  if (options.no_rootnode) launch.argv.push_back("--no-rootnode");
  launch.log = state.root + "/zemdbd.log";
  launch.stdin_null = true;
  // A terminal's ^C goes to COMMAND and us, not to the daemon: we stop it
  // after COMMAND.
  launch.own_group = true;
  launch.before_exec = reset_signals;
  zemdb_launch::Started started;
  std::string error;
  if (!zemdb_launch::start(launch, &started, &error)) {
    fail(error);
    return false;
  }
  state.daemon = started.pid;
  const zemdb_launch::Waiter waiter = {
      [](int fd, int ms) { return wait_event(fd, ms); },
      [] { return state.daemon <= 0 || state.pending_signal != 0; }};
  if (zemdb_launch::wait_ready(started, kReadyTimeoutMs, waiter)) return true;
  if (state.pending_signal != 0) return false;
  std::string why;
  if (state.daemon > 0) {
    why = "zemdbd did not get ready within 30 seconds";
  } else {
    why = "zemdbd did not start (" + zemdb_launch::describe_status(state.daemon_status) + ")";
  }
  const std::string tail = log_tail();
  fail(why + (tail.empty() ? "" : ": " + tail));
  return false;
}

// Makes the private root and starts its daemon; false (all undone, or
// ended by a signal) when either fails.
bool make_root_and_start(const Options &options) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                      "/zemdb-run.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    fail("cannot make a system root in " + templ.substr(0, templ.rfind('/')) + ": " +
         strerror(errno));
    return false;
  }
  state.root = templ;
  // Readable by all, as the database is; writable by its owner only, as
  // the daemon requires.
  if (chmod(state.root.c_str(), 0755) != 0) {
    fail("chmod " + state.root + ": " + strerror(errno));
    clean_up(false);
    return false;
  }
  if (!start_daemon(options)) {
    if (state.pending_signal != 0) end_by_signal(options);
    clean_up(options.keep);
    return false;
  }
  return true;
}

// Runs fn in a child under the private root; its exit status, or -1 when a
// signal asked us to end meanwhile.
template <typename Fn>
int in_child(Fn fn) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    fail(std::string("fork: ") + strerror(errno));
    return kExitOwnFailure;
  }
  if (pid == 0) {
    reset_signals();
    setenv("ZEMDB_ROOT", state.root.c_str(), 1);
    const int rc = fn();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  state.child = pid;
  state.child_status = -1;
  while (state.child > 0) {
    if (wait_event(recording ? recorder.fd() : -1, -1) && recording &&
        !recorder.read_available(&recording_error))
      recording = false;
  }
  return status_of(state.child_status);
}

int load_seed(const Options &options, const std::string &text) {
  return in_child([&]() {
    openlog("zemdb-run", LOG_PID, LOG_USER);
    zemdb_tool::LoadOptions load;
    load.name = options.load;
    load.root = zemdb_tool::default_root_node();
    load.program = "zemdb-run";
    std::string error;
    const int rc = zemdb_tool::load_database(text, load, &error);
    if (rc != 0) fail("--load " + error);
    return rc;
  });
}

// Writes bytes as the file at path.  A link there is followed only when it
// is the caller's or root's (as /dev/stdout is), and never replaced:
// another user's link, which anyone may put in a directory anyone writes,
// is.  A regular file (a hard link too) is replaced by a new one renamed
// over it, never written through; a device or FIFO, which holds nothing to
// overwrite, and what a trusted link names without a path (a pipe) are
// written to.  false with errno on failure, and nothing left beside path.
bool write_output(const std::string &path, const std::string &bytes) {
  std::string target = path;
  struct stat st;
  int fd = -1;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      (st.st_uid == geteuid() || st.st_uid == 0)) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return false;
    } else {
      target = real;
      free(real);
    }
  }
  std::string temp;
  if (fd < 0) {
    if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode)) {
      fd = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      temp = target + ".XXXXXX";
      fd = mkostemp(&temp[0], O_CLOEXEC);
      const mode_t mask = umask(0);
      umask(mask);
      if (fd >= 0 && fchmod(fd, 0666 & ~mask) != 0) {
        close(fd);
        fd = -1;
      }
    }
  }
  int error = fd >= 0 && zemdb_launch::write_all(fd, bytes) ? 0 : errno;
  if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
  if (!temp.empty()) {
    if (error == 0 && rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) unlink(temp.c_str());
  }
  errno = error;
  return error == 0;
}

int dump_to(const Options &options) {
  return in_child([&]() {
    openlog("zemdb-run", LOG_PID, LOG_USER);
    std::string all, text, error;
    const std::string top = zemdb_tool::default_root_node();
    if (zemdb_tool::dump_database(top, false, "", &text, &error) != 0) {
      fail("--dump: " + error);
      return 1;
    }
    all += text;
    for (const std::string &node : options.nodes) {
      if (zemdb_set_rootnode(node.c_str()) != ZEMDB_OK) {
        fail("--dump: " + node + ": cannot choose it as the root node");
        return 1;
      }
      if (zemdb_tool::dump_database(node, true, "", &text, &error) != 0) {
        fail("--dump: " + error);
        return 1;
      }
      all += text;
    }
    if (!write_output(options.dump, all)) {
      fail("--dump " + options.dump + ": " + strerror(errno));
      return 1;
    }
    return 0;
  });
}

// Writes the changes COMMAND made, once the daemon has told of them all, to
// options.changes as the dump is written (write_output).
bool write_changes(const Options &options) {
  if (recording && !recorder.settle(kStopTimeoutMs, &recording_error)) recording = false;
  if (!recording) {
    fail("--changes: " + recording_error);
    return false;
  }
  std::string text;
  for (const std::string &line : recorder.lines()) text += line;
  if (!write_output(options.changes, text)) {
    fail("--changes " + options.changes + ": " + strerror(errno));
    return false;
  }
  return true;
}

bool read_whole(const std::string &path, std::string *text) {
  FILE *f = path == "-" ? stdin : fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text->append(buf, n);
  const bool ok = !ferror(f);
  if (f != stdin) fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (const int rc = parse(argc, argv, &options); rc != 0) return rc;
  std::string seed;
  if (!options.load.empty() && !read_whole(options.load, &seed)) {
    fail("--load " + options.load + ": " + strerror(errno));
    return kExitOwnFailure;
  }

  // Every signal that ends us arrives on a descriptor, so that the clean-up
  // runs in plain code, never in a handler.
  sigemptyset(&state.blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&state.blocked, sig);
  sigprocmask(SIG_BLOCK, &state.blocked, &state.saved);
  state.signal_fd = signalfd(-1, &state.blocked, SFD_CLOEXEC | SFD_NONBLOCK);
  if (state.signal_fd < 0) {
    fail(std::string("signalfd: ") + strerror(errno));
    return kExitOwnFailure;
  }
  signal(SIGPIPE, SIG_IGN);

  if (!options.attach.empty()) {
    state.root = absolute(options.attach);
    state.attached = true;
  } else if (!make_root_and_start(options)) {
    return kExitOwnFailure;
  }
  if (!options.load.empty()) {
    const int rc = load_seed(options, seed);
    if (state.pending_signal != 0) end_by_signal(options);
    if (rc != 0) {
      clean_up(options.keep);
      return kExitOwnFailure;
    }
  }

  if (!options.changes.empty()) {
    std::string error;
    if (!recorder.start(state.root, &error)) {
      fail("--changes: " + error);
      clean_up(options.keep);
      return kExitOwnFailure;
    }
    recording = true;
  }

  const int status = in_child([&]() {
    execvp(options.command[0], options.command.data());
    const int error = errno;
    fprintf(stderr, "zemdb-run: %s: %s\n", options.command[0], strerror(error));
    return error == ENOENT ? 127 : 126;
  });
  // COMMAND has ended; a signal that came meanwhile went to it, and its
  // status says what it did.
  state.pending_signal = 0;
  int rc = status;
  const bool served = state.attached || state.daemon > 0;
  if (!served)
    fail("zemdbd ended while COMMAND ran (status " +
         std::to_string(status_of(state.daemon_status)) + ")");
  if (!options.changes.empty()) {
    if (!served) {
      fail("--changes: the daemon ended before the changes were read");
      rc = kExitOwnFailure;
    } else if (!write_changes(options)) {
      rc = kExitOwnFailure;
    }
  }
  if (!options.dump.empty() && served) {
    if (dump_to(options) != 0) rc = kExitOwnFailure;
    if (state.pending_signal != 0) end_by_signal(options);
  } else if (!options.dump.empty()) {
    rc = kExitOwnFailure;
  }
  clean_up(options.keep);
  if (state.pending_signal != 0) return 128 + state.pending_signal;
  return rc;
}
