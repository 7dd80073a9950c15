// scale.cc: what bulk work costs as the database grows, from 1,000 to
// 1,000,000 attributes on tmpfs, each figure beside LMDB doing the same
// work in the same run: zemdb load and dump, restarts, the tree's and the
// index's bytes, zemdbd's peak memory, a value write, a command's start,
// concurrent writers.  bench/scale builds and runs it (make bench-scale).
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launch.h"
#include "report.h"
#include "scale_lmdb.h"
#include "standin.h"
#include "standin/index.h"
#include "standin/layout.h"
#include "standin/pass_fd.h"
#include "standin/root.h"
#include "timing.h"
#include "zemdb.h"
#include "zemdb_record.h"

#ifndef ZEMDB_BENCH_DAEMON
#define ZEMDB_BENCH_DAEMON "zemdbd"
#endif
#ifndef ZEMDB_SCALE_WRITE_BENCH
#define ZEMDB_SCALE_WRITE_BENCH "zemdb_write_bench"
#endif
#ifndef ZEMDB_SCALE_TOOL
#define ZEMDB_SCALE_TOOL "zemdb"
#endif

extern char **environ;

namespace zemdb_bench {
namespace {

// Attribute i is scale.gG.aI under the default root node, a thousand to a
// node, with a 13-byte value and type code 1 (a code of its own to keep,
// unlike the 0 an attribute without one reads as).
constexpr long kPerNode = 1000;
constexpr size_t kValueLength = 13;
constexpr char kLoadTypeText[] = "1";
// The LMDB keys are the full names, as the read index holds them.
const std::string kRootPrefix = std::string(ZEMDB_DEFAULT_ROOT) + ".";

constexpr int kTenEntries = 10;
// A load of ten is a process start of a few ms, which this kind of machine
// may take twice as long for now and then: the median of this many.
constexpr int kTenRuns = 11;
constexpr int kWriteCalls = 200;  // per round of LMDB's put and commit
constexpr int kWriteRounds = 15;

std::string key_of(long i) {
  char buf[64];
  snprintf(buf, sizeof(buf), "scale.g%04ld.a%07ld", i / kPerNode, i);
  return buf;
}

std::string value_of(long i) {
  char buf[32];
  snprintf(buf, sizeof(buf), "v%012ld", i % 1000000000000L);
  return buf;
}

std::string node_of(long g) {
  char buf[32];
  snprintf(buf, sizeof(buf), "scale.g%04ld", g);
  return buf;
}

void lmdb_entry(long i, std::string *key, std::string *value) {
  *key = kRootPrefix + key_of(i);
  *value = value_of(i);
}

std::string size_label(long n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

std::string errno_text(const std::string &what) {
  return what + ": " + strerror(errno);
}

// The last non-empty line of a file, for a failed command's reason.
std::string last_line(const std::string &path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// ---------------------------------------------------------------------------
// Commands, and library calls in processes of their own.

std::string first_line_of(const std::string &path, const std::string &prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) {
      size_t colon = line.find(':');
      std::string v = colon == std::string::npos ? line : line.substr(colon + 1);
      while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.erase(0, 1);
      return v;
    }
  return "";
}

struct Ran {
  int status = -1;    // the wait status
  double ns = -1;     // from the spawn until it was reaped
  long peak_kib = -1;  // its peak resident set (ru_maxrss)
  long anon_peak_kib = -1;  // its largest RssAnon seen, when sampled
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs argv with ZEMDB_ROOT=root (none when empty), stdin from /dev/null,
// stdout to out (created), stderr appended to err, and reaps it.
// With sample, its anonymous resident memory is read every millisecond
// while it runs (the reads take a CPU: not for a timed run).
Ran run_command(const std::vector<std::string> &argv, const std::string &root,
                const std::string &out, const std::string &err,
                bool sample = false) {
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "ZEMDB_ROOT=", 11) != 0) env_text.emplace_back(*e);
  if (!root.empty()) env_text.push_back("ZEMDB_ROOT=" + root);
  std::vector<char *> envp, args;
  for (std::string &s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string &s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  Ran ran;
  pid_t pid;
  const double start = now_ns();
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return ran;
  struct rusage ru;
  int status;
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    const pid_t got = wait4(pid, &status, sample ? WNOHANG : 0, &ru);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return ran;
    if (got == 0) {
      const std::string anon = first_line_of(status_path, "RssAnon:");
      if (!anon.empty())
        ran.anon_peak_kib = std::max(ran.anon_peak_kib, strtol(anon.c_str(), nullptr, 10));
      usleep(1000);
    }
  }
  ran.ns = now_ns() - start;
  ran.status = status;
  ran.peak_kib = ru.ru_maxrss;
  return ran;
}

bool write_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// What a child reports: its figures, or why it has none.
struct ChildResult {
  std::vector<double> figures;
  std::string error;
};

using ChildFn = std::function<bool(std::vector<double> *, std::string *)>;

// Forks a child with ZEMDB_ROOT=root that runs fn; the library fixes a
// process's system root at its first call, so every call goes through a
// child of this process, which makes none itself.  With go (a pipe), the
// child waits for the pipe's end (its write end closed by the parent)
// before fn runs: a start shared by several children.  Returns the child's
// pid, and the read end of its report in *report_fd.
pid_t fork_child(const std::string &root, const int *go, const ChildFn &fn,
                 int *report_fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    close(p[0]);
    // Ends with the benchmark, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("ZEMDB_ROOT", root.c_str(), 1);
    if (go != nullptr) {
      close(go[1]);
      read_all(go[0]);
      close(go[0]);
    }
    std::vector<double> figures;
    std::string error;
    bool ok = fn(&figures, &error);
    std::string out;
    char line[64];
    if (ok) {
      for (double f : figures) {
        snprintf(line, sizeof(line), "%.17g\n", f);
        out += line;
      }
    } else {
      out = "E" + error;
    }
    write_all(p[1], out.data(), out.size());
    _exit(ok ? 0 : 1);
  }
  close(p[1]);
  *report_fd = p[0];
  return pid;
}

ChildResult collect(pid_t pid, int report_fd) {
  ChildResult r;
  std::string text = read_all(report_fd);
  close(report_fd);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!text.empty() && text[0] == 'E') {
    r.error = text.substr(1);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.error = "a measuring process ended with " + zemdb_launch::describe_status(status);
  } else {
    std::istringstream in(text);
    double f;
    while (in >> f) r.figures.push_back(f);
  }
  return r;
}

// ---------------------------------------------------------------------------
// The databases' contents.

bool make_dirs(const std::string &path, std::string *error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = errno_text(part);
      return false;
    }
  }
  return true;
}

bool write_text(const std::string &path, const std::string &text,
                std::string *error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || !write_all(fd, text.data(), text.size())) {
    *error = errno_text(path);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

std::string attribute_line(const std::string &key, const std::string &value) {
  return "attr " + key + " " + kLoadTypeText + " " +
         std::to_string(kValueLength) + " \"" + value + "\"\n";
}

// The file `zemdb load` takes: the nodes and attributes 0 .. n-1, in the
// format zemdb dump writes.
bool write_load_file(const std::string &path, long n, std::string *error) {
  std::string text = "node scale\n";
  text.reserve(static_cast<size_t>(n) * 48 + 64);
  for (long i = 0; i < n; ++i) {
    if (i % kPerNode == 0) text += "node " + node_of(i / kPerNode) + "\n";
    text += attribute_line(key_of(i), value_of(i));
  }
  return write_text(path, text, error);
}

// Ten new attributes in the first node, a set of their own for each run.
bool write_ten_file(const std::string &path, int run, std::string *error) {
  std::string text;
  for (int k = 0; k < kTenEntries; ++k) {
    char key[64];
    snprintf(key, sizeof(key), "scale.g0000.t%03dk%02d", run, k);
    text += attribute_line(key, value_of(k));
  }
  return write_text(path, text, error);
}

// What a person writes: the nodes as directories and each attribute as a
// file of its value's bytes, no type code beside it (it reads as type 0).
bool write_tree_by_hand(const std::string &tree, long n, std::string *error) {
  std::string base = tree;
  for (const std::string &c : split_key(std::string(ZEMDB_DEFAULT_ROOT) + ".scale"))
    base += "/" + c;
  if (!make_dirs(base, error)) return false;
  std::string dir;
  for (long i = 0; i < n; ++i) {
    if (i % kPerNode == 0) {
      dir = base + "/" + split_key(node_of(i / kPerNode)).back();
      if (mkdir(dir.c_str(), 0755) != 0) {
        *error = errno_text(dir);
        return false;
      }
    }
    if (!write_text(dir + "/" + split_key(key_of(i)).back(), value_of(i), error))
      return false;
  }
  return true;
}

// The bytes the index holds: every entry's full name and value, and its
// slot (the nodes of the run's keys too; the built-ins' few are left out).
double index_content_bytes(long n) {
  const double entry = sizeof(struct zemdb_index_entry);
  double bytes = 0;
  bytes += static_cast<double>(kRootPrefix.size() + strlen("scale")) + entry;
  const long nodes = (n + kPerNode - 1) / kPerNode;
  bytes += static_cast<double>(nodes) *
           (static_cast<double>(kRootPrefix.size() + node_of(0).size()) + entry);
  bytes += static_cast<double>(n) *
           (static_cast<double>(kRootPrefix.size() + key_of(0).size() +
                                kValueLength) +
            entry);
  return bytes;
}

// The size of the index the daemon hands out on its index socket (a
// memfd), or -1 with *error.
long long index_size(const std::string &socket_path, std::string *error) {
  const int s = zemdb_linux_connect(socket_path.c_str());
  if (s < 0) {
    *error = errno_text(socket_path);
    return -1;
  }
  struct zemdb_index_offer offer;
  const int fd = zemdb_receive_fd(s, &offer, sizeof(offer));
  close(s);
  if (fd < 0) {
    *error = socket_path + ": no index handed out";
    return -1;
  }
  struct stat st;
  const int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) {
    *error = errno_text(socket_path + ": the index");
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

// What the tree takes on tmpfs: the blocks allocated to its entries (what
// df counts), and how many inodes it has.
long long tree_blocks_bytes, tree_inodes;
int count_tree(const char *, const struct stat *st, int, struct FTW *ftw) {
  if (ftw->level == 0) return 0;
  tree_blocks_bytes += static_cast<long long>(st->st_blocks) * 512;
  ++tree_inodes;
  return 0;
}

// ---------------------------------------------------------------------------
// The figures of one size, measured pinned or placed by the scheduler.

struct Figures {
  double load_ns = -1;  // per attribute
  double create_floor_ns = -1;  // per attribute, no daemon
  long load_peak_kib = -1;
  double ten_ns = -1;
  double dump_ns = -1;  // per attribute
  long dump_peak_kib = -1, dump_anon_kib = -1;
  double clean_ns = -1, kill_ns = -1, hand_ns = -1;
  double tree_bytes = -1, tree_inodes = -1;  // per attribute
  double index_bytes = -1, index_content = -1;
  long daemon_peak_kib = -1, hand_peak_kib = -1;
  double set_ns = -1, floor_ns = -1;
  double get_ns = -1, sysctl_ns = -1;
  double one_writer = -1, four_writers = -1;  // writes per second

  double lmdb_load_ns = -1, lmdb_ten_ns = -1, lmdb_dump_ns = -1;
  long lmdb_dump_peak_kib = -1, lmdb_dump_anon_kib = -1;
  double lmdb_put_ns = -1, lmdb_open_ns = -1, lmdb_file_bytes = -1;

  std::vector<std::string> errors;
};

struct Context {
  std::string daemon, tool, write_bench, self;
  std::string log;  // every command's stderr
};

std::string command_failure(const std::string &what, const Ran &r,
                            const Context &c) {
  std::string text = what + ": " + zemdb_launch::describe_status(r.status);
  const std::string line = last_line(c.log);
  if (!line.empty()) text += " (" + line + ")";
  return text;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

// A zemdbd in the foreground on a fresh root of its own, started as the
// tests' launcher starts one, but waited for as long as the start of a
// large database takes (the tests' launcher gives up after 30 seconds).
class ScaleDaemon {
 public:
  static constexpr int kReadyTimeoutMs = 30 * 60 * 1000;

  ScaleDaemon(const std::string &daemon_path, const std::string &parent)
      : daemon_path_(daemon_path) {
    std::string templ = parent + "/zemdb-root.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr || chmod(templ.c_str(), 0755) != 0)
      error_ = errno_text(parent);
    else
      root_ = templ;
  }
  ~ScaleDaemon() {
    stop();
    if (!root_.empty()) nftw(root_.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
  }
  ScaleDaemon(const ScaleDaemon &) = delete;
  ScaleDaemon &operator=(const ScaleDaemon &) = delete;

  // Returns once the daemon reports that it serves; false with
  // last_error() when it exited first or took longer than kReadyTimeoutMs.
  bool start() {
    if (root_.empty()) return false;
    zemdb_launch::Launch launch;
    launch.argv = {daemon_path_, "--root", root_, "--foreground"};
    launch.log = path("zemdbd.log");
    launch.notify = true;
    zemdb_launch::Started started;
    if (!zemdb_launch::start(launch, &started, &error_)) return false;
    const pid_t child = started.pid;
    int status = 0;
    bool exited = false;
    const zemdb_launch::Waiter waiter =
        zemdb_launch::exit_waiter(child, &status, &exited);
    if (zemdb_launch::wait_ready(started, kReadyTimeoutMs, waiter)) {
      pid_ = child;
      return true;
    }
    if (!exited) {
      ::kill(child, SIGKILL);
      waitpid(child, &status, 0);
      error_ = "zemdbd did not get ready within 30 minutes";
    } else {
      error_ = "zemdbd ended with " + zemdb_launch::describe_status(status) +
               ": " + last_line(path("zemdbd.log"));
    }
    return false;
  }
  // SIGTERM, and waits for the daemon's end.
  void stop() { end(SIGTERM); }
  // SIGKILL, and waits for the daemon's end.
  void kill() { end(SIGKILL); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &root() const { return root_; }
  std::string path(const std::string &relative) const { return root_ + "/" + relative; }
  std::string tree() const { return path(ZEMDBD_TREE_DIR); }
  const std::string &last_error() const { return error_; }

 private:
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::string daemon_path_, root_, error_;
  pid_t pid_ = -1;
};

// Waits until d hands out its read index, which it builds while it already
// serves: each start is then stopped as a daemon that ran, and its peak
// memory is that of the build too.
void wait_for_index(const ScaleDaemon &d) {
  while (d.running() && !zemdb_launch::index_handed_out(d.root())) usleep(1000);
}

// Starts d and times from just before it until a value write through the
// library is answered with success, by a process that tries every half
// millisecond: -1 with *error when none is.
double time_until_served(ScaleDaemon &d, std::string *error) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    *error = errno_text("pipe");
    return -1;
  }
  int report = -1;
  const std::string key = key_of(0), value = value_of(0);
  pid_t poller = fork_child(
      d.root(), go,
      [&](std::vector<double> *figures, std::string *err) {
        const double deadline = now_ns() + 1800e9;
        for (;;) {
          if (zemdb_set_value(key.c_str(), value.data(), value.size()) ==
              ZEMDB_OK) {
            figures->push_back(now_ns());
            return true;
          }
          if (now_ns() > deadline) {
            *err = "no value write served within 30 minutes";
            return false;
          }
          usleep(500);
        }
      },
      &report);
  close(go[0]);
  if (poller < 0) {
    close(go[1]);
    *error = errno_text("fork");
    return -1;
  }
  const double start = now_ns();
  close(go[1]);
  if (!d.start()) {
    kill(poller, SIGKILL);
    collect(poller, report);
    *error = "zemdbd: " + d.last_error();
    return -1;
  }
  ChildResult r = collect(poller, report);
  if (!r.error.empty() || r.figures.empty()) {
    *error = r.error.empty() ? "the writing process said nothing" : r.error;
    return -1;
  }
  return r.figures[0] - start;
}

// The JSON lines of zemdb_write_bench: the figure and floor of what, in
// mode ("pinned" or "placed"), or false.
bool write_bench_figure(const std::string &lines, const std::string &what,
                        const std::string &mode, double *value, double *floor) {
  std::istringstream in(lines);
  std::string line;
  auto number = [&line](const char *field, double *out) {
    const size_t at = line.find(std::string("\"") + field + "\":");
    if (at == std::string::npos) return false;
    *out = strtod(line.c_str() + at + strlen(field) + 3, nullptr);
    return true;
  };
  while (std::getline(in, line)) {
    if (line.find("\"what\":\"" + what + "\"") == std::string::npos ||
        line.find("\"mode\":\"" + mode + "\"") == std::string::npos)
      continue;
    return number("value", value) && number("floor", floor);
  }
  return false;
}

// zemdb_write_bench on the database of root, which takes its figures on
// one CPU (the daemon's too) and placed by the scheduler: the value write
// beside its temporary-file floor, four writer processes beside one,
// `zemdb get` per invocation beside `sysctl -n kernel.ostype`.  Run placed,
// so that its own pinning is the one CPU.
void measure_writes(const Context &c, const std::string &root,
                    const std::string &work, Figures *pinned, Figures *placed) {
  const std::string out = work + "/write-bench.json";
  Ran r = run_command({c.write_bench, "--root", root, "--json"}, "", out, c.log);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  if (!r.ok()) {
    placed->errors.push_back(command_failure("zemdb_write_bench", r, c));
    return;
  }
  for (Figures *f : {pinned, placed}) {
    const std::string mode = f == pinned ? "pinned" : "placed";
    double us, floor_us;
    bool ok = write_bench_figure(text.str(), "zemdb_set_value", mode, &us, &floor_us);
    if (ok) {
      f->set_ns = us * 1e3;
      f->floor_ns = floor_us * 1e3;
    }
    ok = write_bench_figure(text.str(), "zemdb get, per invocation", mode, &us,
                            &floor_us) && ok;
    if (ok) {
      f->get_ns = us * 1e3;
      f->sysctl_ns = floor_us * 1e3;
    }
    ok = write_bench_figure(text.str(), "4 writer processes, writes per second in all",
                            mode, &f->four_writers, &f->one_writer) && ok;
    if (!ok) f->errors.push_back("zemdb_write_bench printed no figures of " + mode);
  }
}

// A dump of n attributes by argv to /dev/null, three times (once at a
// million): the median time per attribute, and the dumping process's
// largest peak resident set; then once more, untimed, for its anonymous
// memory.
void time_dumps(const Context &c, const std::vector<std::string> &argv,
                const std::string &root, long n, double *ns, long *peak_kib,
                long *anon_kib, Figures *f) {
  std::vector<double> dumps;
  for (int run = 0; run < (n >= 1000000 ? 1 : 3); ++run) {
    Ran r = run_command(argv, root, "/dev/null", c.log);
    if (!r.ok()) {
      f->errors.push_back(command_failure(argv[0] + " " + argv[1], r, c));
      break;
    }
    dumps.push_back(r.ns / static_cast<double>(n));
    *peak_kib = std::max(*peak_kib, r.peak_kib);
  }
  *ns = median(dumps);
  Ran r = run_command(argv, root, "/dev/null", c.log, true);
  if (r.ok()) *anon_kib = r.anon_peak_kib;
}

// With pinned_figures (a run placed by the scheduler), the value writes and
// the command's start too, for both.
void measure_zemdb(const Context &c, long n, const std::string &work,
                   Figures *f, Figures *pinned_figures) {
  std::string error;
  const std::string load_file = work + "/load.txt";
  if (!write_load_file(load_file, n, &error)) {
    f->errors.push_back(error);
    return;
  }
  ScaleDaemon d(c.daemon, work);
  if (!d.start()) {
    f->errors.push_back("zemdbd: " + d.last_error());
    return;
  }
  fprintf(stderr, "  zemdb load of %ld\n", n);
  Ran r = run_command({c.tool, "load", load_file}, d.root(), "/dev/null", c.log);
  if (!r.ok()) {
    f->errors.push_back(command_failure("zemdb load of " + size_label(n), r, c));
    return;
  }
  f->load_ns = r.ns / static_cast<double>(n);
  f->load_peak_kib = r.peak_kib;
  unlink(load_file.c_str());

  // Everything loaded is there, once, before anything is timed on it.
  const std::string dumped = work + "/dump.txt";
  r = run_command({c.tool, "dump"}, d.root(), dumped, c.log);
  long attrs = 0;
  {
    std::ifstream in(dumped);
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, 11, "attr scale.") == 0) ++attrs;
  }
  unlink(dumped.c_str());
  if (!r.ok() || attrs != n) {
    f->errors.push_back("zemdb dump after the load of " + size_label(n) +
                        ": " + std::to_string(attrs) + " attributes");
    return;
  }

  tree_blocks_bytes = tree_inodes = 0;
  nftw(d.tree().c_str(), count_tree, 64, FTW_PHYS);
  f->tree_bytes = static_cast<double>(tree_blocks_bytes) / static_cast<double>(n);
  f->tree_inodes = static_cast<double>(tree_inodes) / static_cast<double>(n);
  f->index_bytes = static_cast<double>(index_size(d.path(ZEMDBD_INDEX_SOCK), &error));
  if (f->index_bytes < 0) f->errors.push_back(error);
  f->index_content = index_content_bytes(n);

  fprintf(stderr, "  loads of %d entries\n", kTenEntries);
  std::vector<double> tens;
  for (int run = 0; run < kTenRuns; ++run) {
    const std::string ten = work + "/ten.txt";
    if (!write_ten_file(ten, run, &error)) {
      f->errors.push_back(error);
      break;
    }
    r = run_command({c.tool, "load", ten}, d.root(), "/dev/null", c.log);
    if (!r.ok()) {
      f->errors.push_back(command_failure("zemdb load of 10 entries", r, c));
      break;
    }
    tens.push_back(r.ns);
  }
  f->ten_ns = median(tens);

  fprintf(stderr, "  zemdb dump\n");
  time_dumps(c, {c.tool, "dump"}, d.root(), n, &f->dump_ns, &f->dump_peak_kib,
             &f->dump_anon_kib, f);

  if (pinned_figures != nullptr) {
    fprintf(stderr, "  zemdb_write_bench\n");
    measure_writes(c, d.root(), work, pinned_figures, f);
  }
  f->daemon_peak_kib = process_memory(d.pid()).peak_kib;

  fprintf(stderr, "  restarts\n");
  // A start of a million takes seconds: one of each there.
  const int starts = n >= 1000000 ? 1 : 3;
  std::vector<double> cleans, kills;
  for (int run = 0; run < starts; ++run) {
    d.stop();
    double ns = time_until_served(d, &error);
    if (ns < 0) {
      f->errors.push_back("start after a clean stop: " + error);
      break;
    }
    cleans.push_back(ns);
    wait_for_index(d);
  }
  for (int run = 0; run < starts && d.running(); ++run) {
    d.kill();
    double ns = time_until_served(d, &error);
    if (ns < 0) {
      f->errors.push_back("start after a SIGKILL: " + error);
      break;
    }
    kills.push_back(ns);
    wait_for_index(d);
  }
  f->clean_ns = median(cleans);
  f->kill_ns = median(kills);
  d.stop();
}

void measure_hand_tree(const Context &c, long n, const std::string &work,
                       Figures *f) {
  std::vector<double> starts;
  for (int run = 0; run < (n >= 100000 ? 1 : 3); ++run) {
    ScaleDaemon d(c.daemon, work);
    std::string error;
    if (!write_tree_by_hand(d.tree(), n, &error)) {
      f->errors.push_back("the tree by hand: " + error);
      return;
    }
    double ns = time_until_served(d, &error);
    if (ns < 0) {
      f->errors.push_back("first start on a tree written by hand: " + error);
      return;
    }
    starts.push_back(ns);
    // Its peak is that of its index's build too.
    wait_for_index(d);
    f->hand_peak_kib = std::max(f->hand_peak_kib, process_memory(d.pid()).peak_kib);
  }
  f->hand_ns = median(starts);
}

void measure_lmdb(const Context &c, long n, const std::string &work,
                  Figures *f) {
  const std::string dir = work + "/lmdb";
  std::string error;
  LmdbStore store;
  if (!store.open(dir, n + 1000, &error)) {
    f->errors.push_back(error);
    return;
  }
  double ns = store.put_all(0, n, lmdb_entry, &error);
  if (ns < 0) {
    f->errors.push_back(error);
    return;
  }
  f->lmdb_load_ns = ns / static_cast<double>(n);
  std::vector<double> tens, puts;
  for (int run = 0; run < 15; ++run) {
    ns = store.put_all(n + run * kTenEntries, kTenEntries, lmdb_entry, &error);
    if (ns < 0) break;
    tens.push_back(ns);
  }
  std::string key, value;
  lmdb_entry(1, &key, &value);
  for (int round = -1; round < kWriteRounds; ++round) {
    ns = store.put_commit(key, value, kWriteCalls, &error);
    if (ns < 0) break;
    if (round >= 0) puts.push_back(ns);
  }
  if (!error.empty()) f->errors.push_back(error);
  f->lmdb_ten_ns = median(tens);
  f->lmdb_put_ns = median(puts);
  f->lmdb_file_bytes = static_cast<double>(store.data_file_bytes());
  store.close();

  time_dumps(c, {c.self, "--lmdb-dump", dir}, "", n, &f->lmdb_dump_ns,
             &f->lmdb_dump_peak_kib, &f->lmdb_dump_anon_kib, f);
  std::vector<double> opens;
  lmdb_entry(0, &key, &value);
  const std::string out = work + "/lmdb-open.txt";
  for (int run = 0; run < 5; ++run) {
    Ran r = run_command({c.self, "--lmdb-open", dir, key}, "", out, c.log);
    std::ifstream in(out);
    double t = -1;
    if (!r.ok() || !(in >> t)) {
      f->errors.push_back(command_failure("LMDB open and get", r, c));
      break;
    }
    opens.push_back(t);
  }
  f->lmdb_open_ns = median(opens);
}


// What making n attributes costs this file system when nothing else is
// done: in directories of a thousand, for each the calls zemdbd makes for a
// new attribute (its type code's side entry, a link whose text is the code;
// an O_TMPFILE file, the value written, linked in at its name; a close),
// timed per attribute.  The load's floor: a load can be no faster.
double creation_floor_ns(const std::string &work, long n, std::string *error) {
  const std::string top = work + "/floor";
  if (mkdir(top.c_str(), 0755) != 0) {
    *error = errno_text(top);
    return -1;
  }
  static const char kValue[] = "value 1234567";  // 13 bytes, as loaded
  int dir = -1;
  const double start = now_ns();
  for (long i = 0; i < n; i++) {
    if (i % 1000 == 0) {
      if (dir >= 0) close(dir);
      const std::string node = top + "/g" + std::to_string(i / 1000);
      if (mkdir(node.c_str(), 0755) != 0 ||
          (dir = open(node.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        *error = errno_text(node);
        return -1;
      }
    }
    char name[32], side[48];
    snprintf(name, sizeof(name), "a%ld", i);
    snprintf(side, sizeof(side), "%s%s", kZemdbdTypePrefix, name);
    const int fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    bool ok = symlinkat("1", dir, side) == 0 && fd >= 0 &&
              write(fd, kValue, sizeof(kValue) - 1) ==
                  static_cast<ssize_t>(sizeof(kValue) - 1);
    if (ok && linkat(fd, "", dir, name, AT_EMPTY_PATH) != 0) {
      // Without CAP_DAC_READ_SEARCH, as zemdbd does then.
      char self[64];
      snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
      ok = linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0;
    }
    if (fd >= 0) close(fd);
    if (!ok) {
      *error = errno_text(top + ": making " + name);
      close(dir);
      return -1;
    }
  }
  const double ns = (now_ns() - start) / static_cast<double>(n);
  if (dir >= 0) close(dir);
  nftw(top.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
  return ns;
}

void measure(const Context &c, const std::string &parent, long n, bool pinned,
             Figures *f, Figures *pinned_figures) {
  const std::string work =
      parent + "/" + size_label(n) + (pinned ? "-pinned" : "-placed");
  if (mkdir(work.c_str(), 0755) != 0) {
    f->errors.push_back(errno_text(work));
    return;
  }
  fprintf(stderr, "scale: %s attributes, %s\n", size_label(n).c_str(),
          pinned ? "on one CPU" : "placed by the scheduler");
  measure_zemdb(c, n, work, f, pinned ? nullptr : pinned_figures);
  fprintf(stderr, "  the floor of making %ld attributes\n", n);
  std::string error;
  f->create_floor_ns = creation_floor_ns(work, n, &error);
  if (f->create_floor_ns < 0) f->errors.push_back(error);
  fprintf(stderr, "  first start on a tree written by hand\n");
  measure_hand_tree(c, n, work, f);
  fprintf(stderr, "  LMDB\n");
  measure_lmdb(c, n, work, f);
  nftw(work.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

// ---------------------------------------------------------------------------
// The table.

std::string mib(double kib_or_bytes, bool bytes) {
  if (kib_or_bytes < 0) return "n/a";
  char buf[32];
  snprintf(buf, sizeof(buf), "%.1f MiB",
           bytes ? kib_or_bytes / 1048576.0 : kib_or_bytes / 1024.0);
  return buf;
}

std::string kib(double bytes) {
  if (bytes < 0) return "n/a";
  char buf[32];
  snprintf(buf, sizeof(buf), "%.2f KiB", bytes / 1024.0);
  return buf;
}

std::string per_second(double rate) {
  if (rate < 0) return "n/a";
  char buf[32];
  snprintf(buf, sizeof(buf), "%.0f/s", rate);
  return buf;
}

std::string ratio_text(double a, double b) {
  if (a < 0 || b <= 0) return "—";
  char buf[32];
  snprintf(buf, sizeof(buf), "%.2f", a / b);
  return buf;
}

struct Cell {
  double pinned = -1, placed = -1;
};

// One row: what was measured, pinned and placed; what it is set beside in
// the same run (a floor, and LMDB's figure for the same work); the goal on
// the pinned figure (or its ratio to the floor).
struct ScaleRow {
  std::string work;
  long n = 0;
  std::string pinned, placed;
  std::string floor, floor_ratio;
  std::string lmdb, lmdb_ratio;
  std::string goal;  // "" for none
  bool met = false;
};

struct Results {
  std::vector<long> sizes;
  std::map<long, Figures> pinned, placed;
};

using Format = std::function<std::string(double)>;

// What the figure beside a row's is for.
enum class FloorUse {
  kShown,        // shown only: no ratio
  kRatio,        // the ratio shown
  kGoalOnRatio,  // the goal is on the ratio
};

std::string in_time(double ns) { return format_time(ns); }

std::string cell(double v, const Format &format) {
  return v < 0 ? "n/a" : format(v);
}

// The rows of one kind of work, a row per size.
void add_rows(std::vector<ScaleRow> *rows, const Results &res,
              const std::string &work, const std::function<double(const Figures &)> &get,
              const Format &format,
              const std::function<double(const Figures &)> &lmdb,
              const std::string &goal, double bound,
              const std::function<double(const Figures &)> &floor = nullptr,
              const Format &floor_format = nullptr,
              FloorUse use = FloorUse::kRatio) {
  for (long n : res.sizes) {
    const Figures &p = res.pinned.at(n), &u = res.placed.at(n);
    ScaleRow row;
    row.work = work;
    row.n = n;
    const double v = get(p);
    row.pinned = cell(v, format);
    row.placed = cell(get(u), format);
    double judged = v;
    if (floor) {
      const double fl = floor(p);
      row.floor = fl < 0 ? "n/a" : floor_format(fl);
      row.floor_ratio = use == FloorUse::kShown ? "—" : ratio_text(v, fl);
      if (use == FloorUse::kGoalOnRatio) judged = v < 0 || fl <= 0 ? -1 : v / fl;
    } else {
      row.floor = "—";
      row.floor_ratio = "—";
    }
    if (lmdb) {
      const double l = lmdb(p);
      row.lmdb = l < 0 ? "n/a" : format(l);
      row.lmdb_ratio = ratio_text(v, l);
    } else {
      row.lmdb = "—";
      row.lmdb_ratio = "—";
    }
    row.goal = goal;
    row.met = !goal.empty() && judged >= 0 && judged <= bound;
    rows->push_back(row);
  }
}

std::vector<ScaleRow> make_rows(const Results &res) {
  std::vector<ScaleRow> rows;
  auto per_attr = [](double ns) { return format_time(ns) + " an attribute"; };
  add_rows(&rows, res, "`zemdb load` of N attributes (beside it: making their files and side entries with no daemon; LMDB: mdb_put of each in one transaction)",
           [](const Figures &f) { return f.load_ns; }, per_attr,
           [](const Figures &f) { return f.lmdb_load_ns; }, "≤ 20 µs", 20e3,
           [](const Figures &f) { return f.create_floor_ns; }, per_attr);
  add_rows(&rows, res, "`zemdb load` of 10 new attributes into N (LMDB: 10 mdb_put, one commit)",
           [](const Figures &f) { return f.ten_ns; }, in_time,
           [](const Figures &f) { return f.lmdb_ten_ns; }, "≤ 1 s", 1e9);
  // Its cost grows with the file, not the database: at no size more than
  // twice what it took at the smallest.
  const long smallest = res.sizes.front();
  const double ten_base = res.pinned.at(smallest).ten_ns;
  for (size_t i = rows.size() - res.sizes.size(); i < rows.size(); ++i) {
    ScaleRow &row = rows[i];
    if (row.n == smallest) continue;
    const double ten = res.pinned.at(row.n).ten_ns;
    row.floor = ten_base < 0 ? "n/a" : format_time(ten_base) + " at " + size_label(smallest);
    row.floor_ratio = ratio_text(ten, ten_base);
    row.goal = "≤ 1 s, ≤ 2 × at " + size_label(smallest);
    row.met = row.met && ten_base > 0 && ten <= 2 * ten_base;
  }
  add_rows(&rows, res, "`zemdb dump` of N (LMDB: a cursor over every entry, to stdout, in a process of its own)",
           [](const Figures &f) { return f.dump_ns; }, per_attr,
           [](const Figures &f) { return f.lmdb_dump_ns; }, "≤ 5 µs", 5e3);
  // Bounded memory: no more at any size than twice what the smallest took,
  // judged on the dumping process's own (anonymous) memory; its resident
  // set also counts the pages it maps of the daemon's index, which every
  // reader shares.
  auto memory_rows = [&](const std::string &work, long Figures::*zemdb,
                         long Figures::*lmdb, bool goal) {
    const double base = res.pinned.at(smallest).*zemdb;
    for (long n : res.sizes) {
      ScaleRow row;
      row.work = work;
      row.n = n;
      const Figures &p = res.pinned.at(n), &u = res.placed.at(n);
      row.pinned = mib(p.*zemdb, false);
      row.placed = mib(u.*zemdb, false);
      row.floor = n == smallest ? "—" : mib(base, false) + " at " + size_label(smallest);
      row.floor_ratio = n == smallest ? "—" : ratio_text(p.*zemdb, base);
      row.lmdb = mib(p.*lmdb, false);
      row.lmdb_ratio = ratio_text(p.*zemdb, p.*lmdb);
      if (goal && n != smallest) {
        row.goal = "≤ 2 × at " + size_label(smallest);
        row.met = p.*zemdb > 0 && base > 0 && p.*zemdb <= 2 * base;
      }
      rows.push_back(row);
    }
  };
  memory_rows("`zemdb dump`'s peak anonymous memory (RssAnon read every millisecond in a run of its own; LMDB's dumping process's)",
              &Figures::dump_anon_kib, &Figures::lmdb_dump_anon_kib, true);
  memory_rows("`zemdb dump`'s peak resident set (ru_maxrss: with the pages of the index it maps; LMDB's, with the pages of its map)",
              &Figures::dump_peak_kib, &Figures::lmdb_dump_peak_kib, false);
  auto open = [](const Figures &f) { return f.lmdb_open_ns; };
  add_rows(&rows, res, "start after a clean stop, until a value write is served (LMDB: open and a first get, in a fresh process)",
           [](const Figures &f) { return f.clean_ns; }, in_time, open, "≤ 100 ms (set for 1M)", 100e6);
  add_rows(&rows, res, "start after a SIGKILL, until a value write is served (LMDB: the same)",
           [](const Figures &f) { return f.kill_ns; }, in_time, open, "≤ 5 s (set for 1M)", 5e9);
  add_rows(&rows, res, "first start on a tree written by hand (directories, and files of the values), until a value write is served (LMDB: the same)",
           [](const Figures &f) { return f.hand_ns; }, in_time, open, "≤ 30 s (set for 1M)", 30e9);
  add_rows(&rows, res, "the tree on tmpfs, bytes an attribute (blocks allocated, as df counts them; beside it, inodes an attribute)",
           [](const Figures &f) { return f.tree_bytes; }, kib, nullptr,
           "≤ 4.5 KiB", 4.5 * 1024,
           [](const Figures &f) { return f.tree_inodes; },
           [](double v) {
             char buf[32];
             snprintf(buf, sizeof(buf), "%.2f inodes", v);
             return std::string(buf);
           },
           FloorUse::kShown);
  for (long n : res.sizes) {
    // The ratio to the floor only means something as bytes over bytes.
    const Figures &p = res.pinned.at(n), &u = res.placed.at(n);
    ScaleRow row;
    row.work = "the read index (its memfd's size; beside it: the bytes of name, value and a " +
               std::to_string(sizeof(struct zemdb_index_entry)) +
               "-byte entry of each; LMDB: its data file)";
    row.n = n;
    row.pinned = mib(p.index_bytes, true);
    row.placed = mib(u.index_bytes, true);
    row.floor = mib(p.index_content, true);
    row.floor_ratio = ratio_text(p.index_bytes, p.index_content);
    row.lmdb = mib(p.lmdb_file_bytes, true);
    row.lmdb_ratio = ratio_text(p.index_bytes, p.lmdb_file_bytes);
    row.goal = "≤ 2 × name, value, entry";
    row.met = p.index_bytes > 0 && p.index_bytes <= 2 * p.index_content;
    rows.push_back(row);
  }
  for (long n : res.sizes) {
    const Figures &p = res.pinned.at(n), &u = res.placed.at(n);
    ScaleRow row;
    row.work = "zemdbd's peak resident memory (VmHWM: the daemon that loaded, dumped and wrote; beside it, the first start's on the tree written by hand)";
    row.n = n;
    row.pinned = mib(p.daemon_peak_kib, false);
    row.placed = mib(u.daemon_peak_kib, false);
    row.floor = mib(p.hand_peak_kib, false);
    row.floor_ratio = "—";
    row.lmdb = "—";
    row.lmdb_ratio = "—";
    row.goal = "≤ 32 MiB (set for 1M)";
    row.met = p.daemon_peak_kib > 0 && p.hand_peak_kib > 0 &&
              std::max(p.daemon_peak_kib, p.hand_peak_kib) <= 32 * 1024;
    rows.push_back(row);
  }
  add_rows(&rows, res, "zemdb_set_value (beside it: a temporary file's write and rename over the old one; LMDB: put and commit, no sync)",
           [](const Figures &f) { return f.set_ns; }, in_time,
           [](const Figures &f) { return f.lmdb_put_ns; }, "≤ 2 × floor", 2,
           [](const Figures &f) { return f.floor_ns; }, in_time, FloorUse::kGoalOnRatio);
  add_rows(&rows, res, "`zemdb get KEY`, per invocation (beside it: `sysctl -n kernel.ostype`)",
           [](const Figures &f) { return f.get_ns; }, in_time, nullptr,
           "≤ 1.2 × floor", 1.2, [](const Figures &f) { return f.sysctl_ns; },
           in_time, FloorUse::kGoalOnRatio);
  add_rows(&rows, res, "4 processes writing values with zemdb_set_value, together (beside it: 1 process)",
           [](const Figures &f) { return f.four_writers; }, per_second, nullptr,
           "", 0, [](const Figures &f) { return f.one_writer; }, per_second);
  return rows;
}


// Where and when: the machine, its kernel and tmpfs, the commit.
std::string machine_text(const std::string &parent, const std::string &commit) {
  std::ostringstream out;
  struct utsname u;
  uname(&u);
  const std::string model = first_line_of("/proc/cpuinfo", "model name");
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const double memory_gib =
      strtod(first_line_of("/proc/meminfo", "MemTotal").c_str(), nullptr) / 1048576.0;
  char memory[32];
  snprintf(memory, sizeof(memory), "%.1f GiB", memory_gib);
  struct statfs sf;
  std::string fs = "not tmpfs";
  if (statfs(parent.c_str(), &sf) == 0 && sf.f_type == 0x01021994) {
    char buf[96];
    snprintf(buf, sizeof(buf), "tmpfs of %.1f GiB%s",
             static_cast<double>(sf.f_blocks) * static_cast<double>(sf.f_bsize) /
                 1073741824.0,
             sf.f_files == 0 ? " without an inode limit" : "");
    fs = buf;
  }
  time_t now = time(nullptr);
  char date[64];
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", gmtime(&now));
  const bool virtual_machine =
      first_line_of("/proc/cpuinfo", "flags").find(" hypervisor") != std::string::npos;
  out << "Measured on " << (virtual_machine ? "a virtual machine, " : "")
      << (model.empty() ? "an unknown CPU" : model) << ", " << cpus
      << " CPUs online (`nproc`), Linux " << u.release << " (`uname -r`), "
      << memory << " of memory; every system root, file and LMDB environment on "
      << fs << "; " << date << ", commit " << commit << "; " << lmdb_version()
      << ".";
  return out.str();
}

void print_scale_table(std::ostream &out, const std::vector<ScaleRow> &rows) {
  out << "| work | N | zemdb, one CPU | zemdb, placed | beside it (one CPU) | ratio "
         "| LMDB, same work (one CPU) | zemdb / LMDB | goal (one CPU) | met |\n"
      << "|---|---|---|---|---|---|---|---|---|---|\n";
  std::string work;
  int goals = 0, met = 0;
  for (const ScaleRow &r : rows) {
    const bool first = r.work != work;
    work = r.work;
    std::string verdict = "—";
    if (!r.goal.empty()) {
      ++goals;
      if (r.met) ++met;
      verdict = r.met ? "yes" : "**no**";
    }
    out << "| " << (first ? r.work : "↳") << " | " << size_label(r.n) << " | "
        << r.pinned << " | " << r.placed << " | " << r.floor << " | "
        << r.floor_ratio << " | " << r.lmdb << " | " << r.lmdb_ratio << " | "
        << (r.goal.empty() ? "—" : r.goal) << " | " << verdict << " |\n";
  }
  out << "\n" << met << " of " << goals << " goals met.\n";
}

// ---------------------------------------------------------------------------

bool parse_sizes(const char *text, std::vector<long> *sizes) {
  sizes->clear();
  std::string s = text;
  size_t at = 0;
  while (at < s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    char *end;
    const std::string part = s.substr(at, comma - at);
    long n = strtol(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || n < kPerNode || n > 10000000) return false;
    sizes->push_back(n);
    at = comma + 1;
  }
  std::sort(sizes->begin(), sizes->end());
  return !sizes->empty();
}

void usage(FILE *to) {
  fprintf(to,
          "usage: zemdb_scale_bench --parent DIR [--sizes N,N,...] [--out FILE]\n"
          "                         [--commit TEXT] [--cpu CPU]\n"
          "Bulk work at each size N (default 1000,10000,100000; at least %ld),\n"
          "on one CPU (--cpu, default the one it starts on) and placed by the\n"
          "scheduler, beside LMDB doing the same.\n",
          kPerNode);
}

int scale_main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "--lmdb-dump") == 0) return lmdb_dump_main(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "--lmdb-open") == 0)
    return lmdb_open_main(argv[2], argv[3]);

  static const struct option kOptions[] = {
      {"parent", required_argument, nullptr, 'p'},
      {"sizes", required_argument, nullptr, 's'},
      {"out", required_argument, nullptr, 'o'},
      {"commit", required_argument, nullptr, 'c'},
      {"cpu", required_argument, nullptr, 'u'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  std::string parent, out_path, commit = "unknown";
  int cpu = -1;
  Results res;
  res.sizes = {1000, 10000, 100000};
  int opt;
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'p': parent = optarg; break;
      case 's':
        if (!parse_sizes(optarg, &res.sizes)) {
          fprintf(stderr, "zemdb_scale_bench: bad --sizes %s\n", optarg);
          return 2;
        }
        break;
      case 'o': out_path = optarg; break;
      case 'c': commit = optarg; break;
      case 'u': {
        char *end;
        cpu = static_cast<int>(strtol(optarg, &end, 10));
        if (*optarg == '\0' || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
          fprintf(stderr, "zemdb_scale_bench: bad --cpu %s\n", optarg);
          return 2;
        }
        break;
      }
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (parent.empty() || optind != argc) {
    usage(stderr);
    return 2;
  }
  Context c;
  c.daemon = ZEMDB_BENCH_DAEMON;
  c.tool = ZEMDB_SCALE_TOOL;
  c.write_bench = ZEMDB_SCALE_WRITE_BENCH;
  c.self = zemdb_launch::self_path();
  c.log = parent + "/commands.log";

  // One CPU for this process and everything it starts: --cpu, or the one
  // it is on.
  cpu_set_t all, one;
  if (sched_getaffinity(0, sizeof(all), &all) != 0) {
    perror("zemdb_scale_bench: sched_getaffinity");
    return 1;
  }
  if (cpu < 0) cpu = sched_getcpu();
  CPU_ZERO(&one);
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  if (!CPU_ISSET(cpu < 0 ? 0 : cpu, &all)) {
    fprintf(stderr, "zemdb_scale_bench: CPU %d is not this process's to use\n", cpu);
    return 2;
  }

  // The table so far goes to out_path after every size, so that a long
  // run stopped at its largest size leaves the smaller ones' table.
  const std::vector<long> sizes = res.sizes;
  res.sizes.clear();
  int status = 0;
  std::string table;
  for (long n : sizes) {
    for (const bool pinned : {true, false}) {
      if (sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &one : &all) != 0) {
        perror("zemdb_scale_bench: sched_setaffinity");
        return 1;
      }
      measure(c, parent, n, pinned, pinned ? &res.pinned[n] : &res.placed[n],
              &res.pinned[n]);
    }
    sched_setaffinity(0, sizeof(all), &all);
    res.sizes.push_back(n);
    for (const Figures *f : {&res.pinned[n], &res.placed[n]})
      for (const std::string &e : f->errors) {
        fprintf(stderr, "zemdb_scale_bench: %s, %s: %s\n", size_label(n).c_str(),
                f == &res.pinned[n] ? "one CPU" : "placed", e.c_str());
        status = 1;
      }
    std::ostringstream out;
    out << machine_text(parent, commit) << "\n\n";
    print_scale_table(out, make_rows(res));
    table = out.str();
    if (!out_path.empty()) {
      const std::string temp = out_path + ".new";
      std::ofstream file(temp);
      file << table;
      file.close();
      if (!file || rename(temp.c_str(), out_path.c_str()) != 0) {
        fprintf(stderr, "zemdb_scale_bench: cannot write %s\n", out_path.c_str());
        status = 1;
      }
    }
  }
  std::cout << "\n" << table;
  return status;
}

}  // namespace
}  // namespace zemdb_bench

int main(int argc, char **argv) { return zemdb_bench::scale_main(argc, argv); }
