// soak.cc: faults under load.  Writers and readers use the real library
// while the daemon is SIGKILLed and restarted and lock holders are killed;
// afterwards every change answered with success must be in the tree, whole.
//
// The controller (this process) owns a fresh system root, the daemon, the
// writer and reader processes and the checks.  Each writer owns its keys and
// keeps an append-only journal: an intent line before each library call and
// a result line after it returns, so a change whose answer was never seen
// (the writer was killed) is known to be undecided, and every answered one
// is known exactly.  See usage() for the options and the checks.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "standin/type_code.h"
#include "zemdb.h"

namespace {

constexpr int kMaxWriters = 32;
constexpr int kMaxReaders = 32;
constexpr int kGroups = 4;           // keys are soak.wW.gG.kK: a 3-node chain
constexpr size_t kMinLen = 8;        // a value carries an 8-byte header
constexpr size_t kMaxLen = ZEMDB_VALUE_MAX;
constexpr uint8_t kSentinel = 0xa5;  // fills read buffers beyond the value
constexpr size_t kReadBuf = 512;
constexpr char kDefaultRoot[] = "hw.product.zem.config";
constexpr char kAltRoot[] = "hw.product.zem.alt";  // the daemon's --node

struct Options {
  std::string daemon;
  std::vector<std::string> daemon_args;
  std::string tree = "var/run/zemdbd/tree";
  int own_root_writers = 1;  // writers that first choose kAltRoot
  int seconds = 60;
  long max_ops = 1000000;
  int writers = 4;
  int readers = 2;
  int keys = 32;
  int kill_min_ms = 200;
  int kill_max_ms = 1200;
  int lock_kill_percent = 30;
  int stall_seconds = 10;
  int churn = 2000;
  int settle_ms = 6000;  // longer than zemdbd's 5 s sweep of gone processes
  long rss_tolerance_kb = 256;
  int fd_tolerance = 0;
  unsigned seed = 0;
  bool keep = false;
};

// One writer's progress, in memory shared with the controller.
struct WriterSlot {
  std::atomic<pid_t> pid;
  std::atomic<uint32_t> next_seq;   // survives the writer's respawn
  std::atomic<int> in_call;
  std::atomic<int64_t> call_start_ns;
  std::atomic<uint64_t> calls, ok;
};

struct Shared {
  std::atomic<int> stop;
  std::atomic<long> total_calls;
  std::atomic<int64_t> resume_ns;   // last daemon restart or continue
  WriterSlot writer[kMaxWriters];
  std::atomic<uint64_t> reads, reads_ok, torn;
  char torn_detail[256];
  std::atomic<uint64_t> readbacks, readback_lost;  // a writer's own reads
  char readback_detail[256];
};

Options opt;
Shared *shared;
std::string base_dir, sys_root;
pid_t daemon_pid = -1;
std::map<pid_t, std::string> children;  // pid -> role, for the reaper
int failures = 0;
long daemon_kills = 0, lock_kills = 0, lock_kill_misses = 0;

void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("soak: FAIL: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  ++failures;
}

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("soak: ", stdout);
  vfprintf(stdout, fmt, ap);
  fputc('\n', stdout);
  fflush(stdout);
  va_end(ap);
}

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() { return s = mix(s); }
  int range(int lo, int hi) { return lo + int(next() % uint64_t(hi - lo + 1)); }
};

// A value names its writer, its sequence number and its length in an
// 8-byte header, and the rest is a stream derived from them, so a reader
// can tell a whole value from a torn or mixed one without the journal.
void make_value(uint8_t *out, int writer, uint32_t seq, size_t len) {
  out[0] = uint8_t(seq);
  out[1] = uint8_t(seq >> 8);
  out[2] = uint8_t(seq >> 16);
  out[3] = uint8_t(seq >> 24);
  out[4] = uint8_t(writer);
  out[5] = uint8_t(len);
  out[6] = uint8_t(len >> 8);
  uint8_t sum = 0x5a;
  for (int i = 0; i < 7; ++i) sum = uint8_t(sum * 31 + out[i]);
  out[7] = sum;
  uint64_t s = mix((uint64_t(writer) << 32) | seq);
  for (size_t k = 8; k < len; ++k) {
    if ((k - 8) % 8 == 0) s = mix(s);
    out[k] = uint8_t(s >> (8 * ((k - 8) % 8)));
  }
}

// Checks a buffer filled by zemdb_get_value (prefilled with kSentinel): a
// whole value, followed by the zeros of a created value's 256-byte area or
// by untouched buffer.
bool valid_read(const uint8_t *buf, std::string *why) {
  uint32_t seq = buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24;
  int writer = buf[4];
  size_t len = buf[5] | buf[6] << 8;
  uint8_t expect[kMaxLen];
  if (len < kMinLen || len > kMaxLen || writer >= opt.writers) {
    *why = "bad header";
    return false;
  }
  make_value(expect, writer, seq, len);
  if (memcmp(expect, buf, len) != 0) {
    *why = "bytes differ from value w" + std::to_string(writer) + " seq " +
           std::to_string(seq) + " len " + std::to_string(len);
    return false;
  }
  bool zeros = true, untouched = true;
  for (size_t k = len; k < kReadBuf; ++k) {
    uint8_t want_zero_area = k < kMaxLen ? 0 : kSentinel;
    if (buf[k] != want_zero_area) zeros = false;
    if (buf[k] != kSentinel) untouched = false;
  }
  if (!zeros && !untouched) {
    *why = "bytes after the value are neither the zero area nor untouched";
    return false;
  }
  return true;
}

std::string key_name(int writer, int k) {
  return "soak.w" + std::to_string(writer) + ".g" + std::to_string(k % kGroups) +
         ".k" + std::to_string(k);
}

std::string key_path(int writer, int k) {
  std::string root = writer < opt.own_root_writers ? kAltRoot : kDefaultRoot;
  for (char &c : root)
    if (c == '.') c = '/';
  return sys_root + "/" + opt.tree + "/" + root + "/soak/w" +
         std::to_string(writer) + "/g" + std::to_string(k % kGroups) + "/k" +
         std::to_string(k);
}

std::string journal_path(int writer) {
  return base_dir + "/journal." + std::to_string(writer);
}

enum Op { kCreate = 'c', kSet = 's', kDelete = 'd' };

void journal_line(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void journal_line(int fd, const char *fmt, ...) {
  char line[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  // One write per line on an O_APPEND descriptor: a line is in the file
  // whole once write returns, whatever happens to this process next.
  if (n <= 0 || write(fd, line, size_t(n)) != n) _exit(3);
}

// Nobody else changes a writer's keys, and a SIGKILLed daemon leaves the
// tree readable, so right after a change answered with success the writer
// reads exactly what it made.  A change answered with success that is not
// there is a loss, even when later failed calls make the journal unsure.
void read_back(int w, const std::string &key, Op op, const uint8_t *value, size_t len) {
  uint8_t buf[kReadBuf];
  memset(buf, kSentinel, sizeof(buf));
  int rc = zemdb_get_value(key.c_str(), buf, sizeof(buf));
  bool ok;
  if (op == kDelete) {
    ok = rc == ZEMDB_NOT_FOUND;
  } else {
    size_t end = op == kCreate ? kMaxLen : len;
    ok = rc == ZEMDB_OK && memcmp(buf, value, len) == 0;
    for (size_t i = len; ok && i < kReadBuf; ++i)
      ok = buf[i] == (i < end ? 0 : kSentinel);
  }
  shared->readbacks.fetch_add(1);
  if (!ok && shared->readback_lost.fetch_add(1) == 0)
    snprintf(shared->readback_detail, sizeof(shared->readback_detail),
             "writer %d: %s answered success on %s, then reading it gave %d%s", w,
             op == kCreate ? "creation" : op == kSet ? "write" : "removal", key.c_str(), rc,
             rc == ZEMDB_OK ? " and other bytes" : "");
}

[[noreturn]] void writer_main(int w, uint64_t seed) {
  WriterSlot &slot = shared->writer[w];
  int jfd = open(journal_path(w).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (jfd < 0) _exit(3);
  enum Belief { kUnknown, kAbsent, kPresent };
  std::vector<Belief> belief(size_t(opt.keys), kUnknown);
  Rng rng(seed);
  if (w < opt.own_root_writers) {
    // Its keys live under a root of its own, chosen once, as a program
    // does at start; the daemon may be restarting meanwhile.
    int64_t deadline = now_ns() + int64_t(opt.stall_seconds) * 1000000000LL;
    while (zemdb_set_rootnode(kAltRoot) != ZEMDB_OK) {
      if (now_ns() > deadline || shared->stop.load()) _exit(4);
      sleep_ms(5);
    }
  }
  uint8_t value[kMaxLen];
  while (!shared->stop.load() && shared->total_calls.fetch_add(1) < opt.max_ops) {
    int k = rng.range(0, opt.keys - 1);
    Op op;
    int dice = rng.range(0, 99);
    switch (belief[size_t(k)]) {
      case kAbsent: op = kCreate; break;
      case kPresent: op = dice < 70 ? kSet : kDelete; break;
      default: op = dice < 50 ? kCreate : dice < 75 ? kSet : kDelete; break;
    }
    uint32_t seq = slot.next_seq.fetch_add(1);
    size_t len = size_t(rng.range(int(kMinLen), int(kMaxLen)));
    std::string key = key_name(w, k);
    make_value(value, w, seq, len);
    journal_line(jfd, "I %u %c %d %zu\n", seq, char(op), k, len);
    slot.call_start_ns.store(now_ns());
    slot.in_call.store(1);
    int rc;
    switch (op) {
      case kCreate: rc = zemdb_add_attribute(key.c_str(), value, len, 1); break;
      case kSet: rc = zemdb_set_value(key.c_str(), value, len); break;
      default: rc = zemdb_delete_attribute(key.c_str()); break;
    }
    slot.in_call.store(0);
    slot.calls.fetch_add(1);
    journal_line(jfd, "R %u %d\n", seq, rc);
    if (rc == ZEMDB_OK) {
      slot.ok.fetch_add(1);
      belief[size_t(k)] = op == kDelete ? kAbsent : kPresent;
      read_back(w, key, op, value, len);
    } else if (op == kCreate && rc == ZEMDB_EXISTS) {
      belief[size_t(k)] = kPresent;
    } else {
      belief[size_t(k)] = kUnknown;
      sleep_ms(rng.range(0, 3));  // the daemon may be down: do not spin
    }
  }
  _exit(0);
}

[[noreturn]] void reader_main(uint64_t seed) {
  Rng rng(seed);
  uint8_t buf[kReadBuf];
  while (!shared->stop.load()) {
    int w = rng.range(0, opt.writers - 1);
    int k = rng.range(0, opt.keys - 1);
    memset(buf, kSentinel, sizeof(buf));
    int rc = zemdb_get_value(key_name(w, k).c_str(), buf, sizeof(buf));
    shared->reads.fetch_add(1);
    if (rc == ZEMDB_OK) {
      shared->reads_ok.fetch_add(1);
      std::string why;
      if (!valid_read(buf, &why) && shared->torn.fetch_add(1) == 0)
        snprintf(shared->torn_detail, sizeof(shared->torn_detail), "%s: %s",
                 key_name(w, k).c_str(), why.c_str());
    } else if (rc != ZEMDB_NOT_FOUND && rc != ZEMDB_FAILURE) {
      if (shared->torn.fetch_add(1) == 0)
        snprintf(shared->torn_detail, sizeof(shared->torn_detail),
                 "%s: zemdb_get_value returned %d", key_name(w, k).c_str(), rc);
    }
    if (rc != ZEMDB_OK) sleep_ms(1);
  }
  _exit(0);
}

bool socket_answers(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) {
    close(fd);
    return false;
  }
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// Starts the daemon on the system root and waits until both of its sockets
// take connections.
bool start_daemon() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char *> argv;
    // Its messages go to a log beside the journals, shown when the run fails.
    int log = open((base_dir + "/zemdbd.log").c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    for (const char *a :
         {opt.daemon.c_str(), "-f", "--root", sys_root.c_str(), "--node", kAltRoot})
      argv.push_back(const_cast<char *>(a));
    for (auto &a : opt.daemon_args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(opt.daemon.c_str(), argv.data());
    _exit(127);
  }
  daemon_pid = pid;
  int64_t deadline = now_ns() + 10 * 1000000000LL;
  while (now_ns() < deadline) {
    if (socket_answers(sys_root + "/dev/zemdb") &&
        socket_answers(sys_root + "/var/run/zemdbd/sysctl.sock")) {
      shared->resume_ns.store(now_ns());
      return true;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      daemon_pid = -1;
      fail("the daemon exited at start (status 0x%x)", status);
      return false;
    }
    sleep_ms(5);
  }
  fail("the daemon did not answer on its sockets within 10 s");
  return false;
}

void kill_daemon() {
  if (daemon_pid <= 0) return;
  kill(daemon_pid, SIGKILL);
  int status;
  waitpid(daemon_pid, &status, 0);
  daemon_pid = -1;
}

pid_t spawn(const std::string &role, void (*body)(int, uint64_t), int index,
            uint64_t seed) {
  pid_t pid = fork();
  if (pid < 0) {
    fail("fork: %s", strerror(errno));
    return -1;
  }
  if (pid == 0) {
    body(index, seed);
    _exit(0);
  }
  children[pid] = role;
  return pid;
}

void writer_body(int w, uint64_t seed) { writer_main(w, seed); }
void reader_body(int, uint64_t seed) { reader_main(seed); }

long read_status_kb(pid_t pid, const char *field) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  size_t flen = strlen(field);
  while (fgets(line, sizeof(line), f) != nullptr)
    if (strncmp(line, field, flen) == 0 && line[flen] == ':') kb = atol(line + flen + 1);
  fclose(f);
  return kb;
}

int count_fds(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

char proc_state(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return '?';
  char buf[512];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');
  return p != nullptr && p[1] == ' ' ? p[2] : '?';
}

// The pid holding an flock on the lock file, from /proc/locks, or -1.
pid_t lock_holder() {
  struct stat st;
  if (stat((sys_root + "/var/run/zemdb").c_str(), &st) != 0) return -1;
  FILE *f = fopen("/proc/locks", "r");
  if (f == nullptr) return -1;
  char line[256];
  pid_t holder = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strstr(line, "->") != nullptr || strstr(line, "FLOCK") == nullptr) continue;
    char kind[16], adv[16], mode[16];
    int id, pid;
    unsigned maj, min;
    unsigned long ino;
    if (sscanf(line, "%d: %15s %15s %15s %d %x:%x:%lu", &id, kind, adv, mode, &pid,
               &maj, &min, &ino) == 8 &&
        ino == st.st_ino)
      holder = pid;
  }
  fclose(f);
  return holder;
}

// Reaps every child that ended: a writer or reader ending before it was
// told to stop, or a daemon ending by itself, is a failure.
void reap(bool stopping) {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == daemon_pid) {
      fail("the daemon died by itself (status 0x%x)", status);
      daemon_pid = -1;
      if (!shared->stop.load()) start_daemon();
      continue;
    }
    auto it = children.find(pid);
    if (it == children.end()) continue;
    if (WIFSIGNALED(status))
      fail("%s (pid %d) was killed by signal %d", it->second.c_str(), pid,
           WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
      fail("%s (pid %d) failed, exit %d", it->second.c_str(), pid, WEXITSTATUS(status));
    else if (!stopping && shared->total_calls.load() < opt.max_ops)
      fail("%s (pid %d) ended before it was told to stop", it->second.c_str(), pid);
    children.erase(it);
  }
}

int find_writer(pid_t pid) {
  for (int w = 0; w < opt.writers; ++w)
    if (shared->writer[w].pid.load() == pid) return w;
  return -1;
}

void spawn_writer(int w, Rng &rng) {
  pid_t pid = spawn("writer " + std::to_string(w), writer_body, w, rng.next());
  shared->writer[w].pid.store(pid);
}

// Stops the daemon, waits for a writer to be inside its locked section
// (holding the lock file, its request unanswered), kills that writer, lets
// the daemon go on, and starts a new writer in its place.
void kill_lock_holder(Rng &rng) {
  kill(daemon_pid, SIGSTOP);
  int64_t deadline = now_ns() + 3 * 1000000000LL;
  while (proc_state(daemon_pid) != 'T' && now_ns() < deadline) sleep_ms(1);
  pid_t holder = -1;
  int w = -1;
  while (now_ns() < deadline) {
    holder = lock_holder();
    w = holder > 0 ? find_writer(holder) : -1;
    if (w >= 0 && shared->writer[w].in_call.load()) break;
    w = -1;
    sleep_ms(2);
  }
  if (w >= 0) {
    kill(holder, SIGKILL);
    int status;
    waitpid(holder, &status, 0);
    children.erase(holder);
    ++lock_kills;
    spawn_writer(w, rng);
  } else {
    ++lock_kill_misses;
  }
  shared->resume_ns.store(now_ns());
  kill(daemon_pid, SIGCONT);
}

// A writer inside one library call for longer than the stall bound, counted
// from the later of the call's start and the daemon's last restart, waits
// on something that is gone.
int64_t longest_wait_ns = 0;

void watchdog() {
  int64_t now = now_ns(), resume = shared->resume_ns.load();
  for (int w = 0; w < opt.writers; ++w) {
    WriterSlot &s = shared->writer[w];
    if (!s.in_call.load()) continue;
    int64_t since = std::max(s.call_start_ns.load(), resume);
    longest_wait_ns = std::max(longest_wait_ns, now - since);
    if (now - since > int64_t(opt.stall_seconds) * 1000000000LL) {
      fail("writer %d has waited %.1f s in one call", w, double(now - since) / 1e9);
      kill(s.pid.load(), SIGKILL);
      s.in_call.store(0);
    }
  }
}

bool stop_children() {
  shared->stop.store(1);
  int64_t deadline = now_ns() + int64_t(opt.stall_seconds) * 1000000000LL;
  while (!children.empty() && now_ns() < deadline) {
    reap(true);
    sleep_ms(5);
  }
  if (children.empty()) return true;
  for (auto &c : children) {
    fail("%s (pid %d) did not stop within %d s", c.second.c_str(), c.first,
         opt.stall_seconds);
    kill(c.first, SIGKILL);
  }
  sleep_ms(50);
  reap(true);
  return false;
}

// What a key may hold: absent, or the value of one journaled change.
struct State {
  bool present;
  uint32_t seq;
  size_t len;
  bool created;  // a created value fills the 256-byte area with zeros
  bool operator==(const State &o) const {
    return present == o.present &&
           (!present || (seq == o.seq && len == o.len && created == o.created));
  }
};

std::string describe(const State &s) {
  if (!s.present) return "absent";
  return std::string(s.created ? "created" : "set") + " seq " + std::to_string(s.seq) +
         " len " + std::to_string(s.len);
}

struct KeyHistory {
  std::vector<State> allowed{State{false, 0, 0, false}};
  long last_ok_seq = -1;
};

struct Intent {
  uint32_t seq;
  char op;
  int key;
  size_t len;
};

State after(const Intent &in) {
  if (in.op == kDelete) return State{false, 0, 0, false};
  return State{true, in.seq, in.len, in.op == kCreate};
}

void add_allowed(KeyHistory &h, const State &s) {
  for (auto &a : h.allowed)
    if (a == s) return;
  h.allowed.push_back(s);
}

long journal_calls = 0, journal_ok = 0, journal_unanswered = 0;

// Replays a writer's journal into the states each of its keys may be in.
bool replay(int w, std::vector<KeyHistory> *keys) {
  FILE *f = fopen(journal_path(w).c_str(), "r");
  if (f == nullptr) return true;  // the writer never started a call
  char line[128];
  bool pending = false;
  Intent in{};
  auto unanswered = [&]() {
    add_allowed((*keys)[size_t(in.key)], after(in));
    ++journal_unanswered;
  };
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned seq;
    char op;
    int k, rc;
    size_t len;
    if (sscanf(line, "I %u %c %d %zu", &seq, &op, &k, &len) == 4) {
      if (pending) unanswered();
      if (k < 0 || k >= opt.keys) {
        fail("journal %d: bad line %s", w, line);
        fclose(f);
        return false;
      }
      in = Intent{seq, op, k, len};
      pending = true;
      ++journal_calls;
    } else if (sscanf(line, "R %u %d", &seq, &rc) == 2 && pending && seq == in.seq) {
      pending = false;
      KeyHistory &h = (*keys)[size_t(in.key)];
      if (rc == ZEMDB_OK) {
        // An answered change decides the key's state, whatever came before.
        h.allowed.assign(1, after(in));
        h.last_ok_seq = in.seq;
        ++journal_ok;
      } else if (!(in.op == kCreate && rc == ZEMDB_EXISTS)) {
        add_allowed(h, after(in));  // refused, or lost with the daemon: either
      }
    } else {
      fail("journal %d: bad line %s", w, line);
      fclose(f);
      return false;
    }
  }
  if (pending) unanswered();
  fclose(f);
  return true;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out, bool *is_dir) {
  *is_dir = false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    *is_dir = true;
    return true;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(size_t(st.st_size), 0);
  ssize_t n = st.st_size > 0 ? read(fd, out->data(), out->size()) : 0;
  close(fd);
  if (n != st.st_size) out->resize(n > 0 ? size_t(n) : 0);
  return true;
}

bool matches(const State &s, const std::vector<uint8_t> &bytes, int w) {
  if (!s.present) return false;
  uint8_t v[kMaxLen];
  make_value(v, w, s.seq, s.len);
  size_t want = s.created ? kMaxLen : s.len;
  if (bytes.size() != want) return false;
  if (memcmp(bytes.data(), v, s.len) != 0) return false;
  for (size_t k = s.len; k < want; ++k)
    if (bytes[k] != 0) return false;
  return true;
}

long entries_checked = 0, losses = 0, bad_entries = 0, tree_entries = 0;

constexpr char kSidePrefix[] = ".zemdbd-type.";

// The type code of the attribute file dir/name, from its side entry
// ".zemdbd-type.NAME" (standin/type_code.h); -1 when it has none or a
// damaged one.
int type_code(const std::string &dir, const std::string &name) {
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  uint8_t type = 0;
  const char *problem = nullptr;
  const enum zemdb_type_side kind =
      zemdb_linux_read_type_side(dirfd, (kSidePrefix + name).c_str(), &type, &problem);
  close(dirfd);
  return kind == ZEMDB_TYPE_SIDE_LINK || kind == ZEMDB_TYPE_SIDE_FILE ? type : -1;
}

// Every entry of the tree is a directory or a regular file with its type
// code in a side entry; any other name with a dot (a temporary, a side entry
// without its attribute) is something a change left half made.
void walk_tree(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    fail("cannot read %s: %s", dir.c_str(), strerror(errno));
    return;
  }
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    ++tree_entries;
    struct stat st;
    if (name.compare(0, sizeof(kSidePrefix) - 1, kSidePrefix) == 0 &&
        lstat((dir + "/" + name.substr(sizeof(kSidePrefix) - 1)).c_str(),
              &st) == 0 &&
        S_ISREG(st.st_mode)) {
      --tree_entries;  // the type of an attribute, counted with it
      continue;
    }
    if (lstat(path.c_str(), &st) != 0) continue;
    if (name.find('.') != std::string::npos) {
      fail("half-made entry left in the tree: %s", path.c_str());
      ++bad_entries;
    }
    if (S_ISDIR(st.st_mode)) {
      walk_tree(path);
    } else if (!S_ISREG(st.st_mode)) {
      fail("tree entry neither directory nor file: %s", path.c_str());
      ++bad_entries;
    } else {
      int type = type_code(dir, name);
      if (type < 0) {
        fail("attribute without its type code: %s", path.c_str());
        ++bad_entries;
      } else if (path.find("/soak/") != std::string::npos && type != 1) {
        fail("attribute with type %d, created with 1: %s", type, path.c_str());
        ++bad_entries;
      }
    }
  }
  closedir(d);
}

// After the last kill and a restart: every key of every journal is in one
// of the states its journal allows, and the restarted daemon serves it so.
void verify() {
  walk_tree(sys_root + "/" + opt.tree);
  for (int w = 0; w < opt.writers; ++w) {
    const char *root = w < opt.own_root_writers ? kAltRoot : kDefaultRoot;
    if (zemdb_set_rootnode(root) != ZEMDB_OK) {
      fail("the restarted daemon refuses the root %s", root);
      continue;
    }
    std::vector<KeyHistory> keys(size_t(opt.keys));
    if (!replay(w, &keys)) continue;
    for (int k = 0; k < opt.keys; ++k) {
      ++entries_checked;
      const KeyHistory &h = keys[size_t(k)];
      std::vector<uint8_t> bytes;
      bool is_dir;
      bool exists = read_file(key_path(w, k), &bytes, &is_dir);
      bool ok = false;
      if (is_dir) {
        fail("%s is a node, not an attribute", key_name(w, k).c_str());
        ++bad_entries;
        continue;
      }
      for (auto &s : h.allowed) ok |= exists ? matches(s, bytes, w) : !s.present;
      if (!ok) {
        std::string allowed;
        for (auto &s : h.allowed) allowed += " [" + describe(s) + "]";
        fail("%s holds %s; its journal allows%s (last success seq %ld)",
             key_name(w, k).c_str(),
             exists ? ("a " + std::to_string(bytes.size()) + "-byte value").c_str()
                    : "nothing",
             allowed.c_str(), h.last_ok_seq);
        ++losses;
      }
      // The restarted daemon must serve the entry as the tree holds it.
      uint8_t buf[kReadBuf];
      memset(buf, kSentinel, sizeof(buf));
      int rc = zemdb_get_value(key_name(w, k).c_str(), buf, sizeof(buf));
      bool served = exists ? rc == ZEMDB_OK && memcmp(buf, bytes.data(), bytes.size()) == 0
                           : rc == ZEMDB_NOT_FOUND;
      if (!served) {
        fail("%s: the restarted daemon answers %d, the tree %s", key_name(w, k).c_str(),
             rc, exists ? "holds a value" : "has no entry");
        ++losses;
      }
    }
  }
}

// Short-lived clients the daemon must forget: each chooses a root, creates,
// sets and deletes one attribute and exits; others connect to the device and
// leave without a word or mid-record.
void churn(int count, Rng &rng) {
  const size_t parallel = 4;
  std::vector<pid_t> running;  // waited for by pid: the daemon is a child too
  auto wait_one = [&]() {
    int status;
    if (waitpid(running.front(), &status, 0) > 0 &&
        !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      fail("a short-lived client failed (status 0x%x)", status);
    running.erase(running.begin());
  };
  for (int i = 0; i < count; ++i) {
    uint64_t seed = rng.next();
    pid_t pid = fork();
    if (pid == 0) {
      Rng r(seed);
      std::string key = "leak.p" + std::to_string(i % 64) + ".k";
      uint8_t v[32];
      memset(v, int(i & 0xff), sizeof(v));
      switch (r.range(0, 3)) {
        case 0: {
          int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
          struct sockaddr_un sa;
          memset(&sa, 0, sizeof(sa));
          sa.sun_family = AF_UNIX;
          snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/dev/zemdb", sys_root.c_str());
          if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0 &&
              (i & 1))
            (void)!write(fd, v, sizeof(v));  // a short record, then gone
          _exit(0);
        }
        default:
          if (zemdb_set_rootnode(kDefaultRoot) != ZEMDB_OK) _exit(1);
          (void)zemdb_add_attribute(key.c_str(), v, sizeof(v), 1);
          (void)zemdb_set_value(key.c_str(), v, 1 + size_t(r.range(0, 31)));
          (void)zemdb_delete_attribute(key.c_str());
          _exit(0);
      }
    }
    if (pid < 0) {
      fail("fork: %s", strerror(errno));
      break;
    }
    running.push_back(pid);
    if (running.size() >= parallel) wait_one();
  }
  while (!running.empty()) wait_one();
}

void usage() {
  fprintf(stderr,
          "usage: zemdb_soak --daemon PATH [options] [-- DAEMON-ARGS...]\n"
          "  --seconds N         length of the kill phase (default 60)\n"
          "  --max-ops N         bound on library calls by writers (default 1000000)\n"
          "  --writers N         writer processes (default 4, at most 32)\n"
          "  --readers N         reader processes (default 2, at most 32)\n"
          "  --keys N            keys per writer (default 32)\n"
          "  --own-root-writers N  writers that first choose the root %s (default 1)\n"
          "  --kill-ms MIN:MAX   interval between kills (default 200:1200)\n"
          "  --lock-kill-percent P  share of kills aimed at a lock holder (default 30)\n"
          "  --stall-seconds N   longest wait a call may see (default 10)\n"
          "  --churn N           short-lived clients per round of the leak phase (default 2000)\n"
          "  --settle-ms N       pause after each round (default 6000)\n"
          "  --rss-tolerance-kb N  allowed daemon VmRSS growth (default 256)\n"
          "  --fd-tolerance N    allowed daemon descriptor growth (default 0)\n"
          "  --seed N            random seed (default: from the clock)\n"
          "  --keep              keep the system root and journals\n"
          "The daemon runs as DAEMON -f --root ROOT --node %s DAEMON-ARGS...; the\n"
          "clients find the fresh system root ROOT through ZEMDB_ROOT.\n",
          kAltRoot, kAltRoot);
}

bool parse(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "zemdb_soak: %s needs a value\n", name);
        exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char *name) -> long {
      const char *v = value(name);
      char *end;
      long n = strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || n < 0) {
        fprintf(stderr, "zemdb_soak: %s: not a count: %s\n", name, v);
        exit(2);
      }
      return n;
    };
    if (a == "--") {
      for (++i; i < argc; ++i) opt.daemon_args.push_back(argv[i]);
    } else if (a == "--daemon") {
      opt.daemon = value("--daemon");
    } else if (a == "--seconds") {
      opt.seconds = int(number("--seconds"));
    } else if (a == "--max-ops") {
      opt.max_ops = number("--max-ops");
    } else if (a == "--writers") {
      opt.writers = int(number("--writers"));
    } else if (a == "--readers") {
      opt.readers = int(number("--readers"));
    } else if (a == "--own-root-writers") {
      opt.own_root_writers = int(number("--own-root-writers"));
    } else if (a == "--keys") {
      opt.keys = int(number("--keys"));
    } else if (a == "--kill-ms") {
      const char *v = value("--kill-ms");
      if (sscanf(v, "%d:%d", &opt.kill_min_ms, &opt.kill_max_ms) != 2 ||
          opt.kill_min_ms < 1 || opt.kill_max_ms < opt.kill_min_ms) {
        fprintf(stderr, "zemdb_soak: --kill-ms: want MIN:MAX milliseconds\n");
        exit(2);
      }
    } else if (a == "--lock-kill-percent") {
      opt.lock_kill_percent = int(number("--lock-kill-percent"));
    } else if (a == "--stall-seconds") {
      opt.stall_seconds = int(number("--stall-seconds"));
    } else if (a == "--churn") {
      opt.churn = int(number("--churn"));
    } else if (a == "--settle-ms") {
      opt.settle_ms = int(number("--settle-ms"));
    } else if (a == "--rss-tolerance-kb") {
      opt.rss_tolerance_kb = number("--rss-tolerance-kb");
    } else if (a == "--fd-tolerance") {
      opt.fd_tolerance = int(number("--fd-tolerance"));
    } else if (a == "--seed") {
      opt.seed = unsigned(number("--seed"));
    } else if (a == "--keep") {
      opt.keep = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      exit(0);
    } else {
      fprintf(stderr, "zemdb_soak: unknown option %s\n", a.c_str());
      usage();
      exit(2);
    }
  }
  if (opt.daemon.empty() || opt.writers < 1 || opt.writers > kMaxWriters ||
      opt.readers > kMaxReaders || opt.keys < 1 || opt.stall_seconds < 1) {
    usage();
    return false;
  }
  return true;
}

void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (!parse(argc, argv)) return 2;
  if (opt.seed == 0) opt.seed = unsigned(time(nullptr)) ^ unsigned(getpid());
  Rng rng(opt.seed);

  // Under $TMPDIR when set, as the other tests' roots.
  const char *tmpdir = getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") +
                     "/zemdb-soak.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("zemdb_soak: mkdtemp");
    return 2;
  }
  base_dir = tmpl;
  sys_root = base_dir + "/root";
  if (chmod(base_dir.c_str(), 0755) != 0 || mkdir(sys_root.c_str(), 0755) != 0) {
    perror("zemdb_soak: system root");
    return 2;
  }
  setenv("ZEMDB_ROOT", sys_root.c_str(), 1);
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    perror("zemdb_soak: mmap");
    return 2;
  }
  shared = new (mem) Shared();
  note("seed %u, system root %s, %d writers x %d keys, %d readers, %d s", opt.seed,
       sys_root.c_str(), opt.writers, opt.keys, opt.readers, opt.seconds);

  if (!start_daemon()) return 1;
  for (int w = 0; w < opt.writers; ++w) spawn_writer(w, rng);
  for (int r = 0; r < opt.readers; ++r)
    spawn("reader " + std::to_string(r), reader_body, r, rng.next());

  // The kill phase.
  int64_t end = now_ns() + int64_t(opt.seconds) * 1000000000LL;
  int64_t next_kill = now_ns() + int64_t(rng.range(opt.kill_min_ms, opt.kill_max_ms)) * 1000000;
  while (now_ns() < end && shared->total_calls.load() < opt.max_ops) {
    sleep_ms(10);
    reap(false);
    watchdog();
    if (daemon_pid > 0 && now_ns() >= next_kill) {
      if (rng.range(0, 99) < opt.lock_kill_percent) {
        kill_lock_holder(rng);
      } else {
        kill_daemon();
        ++daemon_kills;
        sleep_ms(rng.range(0, 50));
        start_daemon();
      }
      next_kill = now_ns() + int64_t(rng.range(opt.kill_min_ms, opt.kill_max_ms)) * 1000000;
    }
  }
  stop_children();

  // The last kill comes while nothing runs; the restarted daemon serves the
  // tree as the killed one left it.
  kill_daemon();
  ++daemon_kills;
  if (!start_daemon()) return 1;
  verify();

  // The leak phase: one daemon, no kills.  A first round of clients brings
  // its allocator and its table of processes to their working size, and
  // after a pause longer than the daemon's sweep of gone processes the
  // memory and descriptors are measured; a second round of as many clients
  // and the same pause must leave them there.
  churn(opt.churn, rng);
  sleep_ms(opt.settle_ms);
  long rss0 = read_status_kb(daemon_pid, "VmRSS");
  int fds0 = count_fds(daemon_pid);
  churn(opt.churn, rng);
  sleep_ms(opt.settle_ms);
  long rss1 = read_status_kb(daemon_pid, "VmRSS");
  int fds1 = count_fds(daemon_pid);
  if (rss0 < 0 || rss1 < 0 || fds0 < 0 || fds1 < 0)
    fail("cannot read the daemon's /proc entries");
  else if (rss1 - rss0 > opt.rss_tolerance_kb)
    fail("daemon VmRSS grew by %ld kB over %d clients (tolerance %ld kB)", rss1 - rss0,
         opt.churn, opt.rss_tolerance_kb);
  if (fds1 - fds0 > opt.fd_tolerance)
    fail("daemon descriptors grew from %d to %d over %d clients", fds0, fds1, opt.churn);
  reap(true);
  kill_daemon();

  long calls = 0, oks = 0;
  for (int w = 0; w < opt.writers; ++w) {
    calls += long(shared->writer[w].calls.load());
    oks += long(shared->writer[w].ok.load());
  }
  if (shared->torn.load() != 0)
    fail("%lu reads returned a value that is not whole; first: %s",
         static_cast<unsigned long>(shared->torn.load()), shared->torn_detail);
  if (calls == 0 || oks == 0) fail("no change succeeded: the run tested nothing");
  if (shared->readback_lost.load() != 0) {
    fail("%lu changes answered with success were not there when their writer read "
         "them back; first: %s",
         static_cast<unsigned long>(shared->readback_lost.load()), shared->readback_detail);
    losses += long(shared->readback_lost.load());
  }
  note("operations: %ld journaled (%ld answered with success, %ld unanswered), "
       "%lu reads (%lu values, %lu not whole)",
       journal_calls, journal_ok, journal_unanswered,
       static_cast<unsigned long>(shared->reads.load()),
       static_cast<unsigned long>(shared->reads_ok.load()),
       static_cast<unsigned long>(shared->torn.load()));
  note("kills: daemon %ld (SIGKILL), lock holders %ld (%ld attempts found no holder); "
       "longest wait seen in one call %.2f s (bound %d s)",
       daemon_kills, lock_kills, lock_kill_misses, double(longest_wait_ns) / 1e9,
       opt.stall_seconds);
  note("entries checked: %ld keys at the end, %ld tree entries, %lu read back after "
       "their change; losses: %ld; bad entries: %ld",
       entries_checked, tree_entries, static_cast<unsigned long>(shared->readbacks.load()),
       losses, bad_entries);
  note("daemon over %d clients: VmRSS %ld -> %ld kB (tolerance %ld), descriptors %d -> %d "
       "(tolerance %d)",
       opt.churn, rss0, rss1, opt.rss_tolerance_kb, fds0, fds1, opt.fd_tolerance);
  if (failures != 0) {
    note("the daemon's last messages (%s/zemdbd.log):", base_dir.c_str());
    std::vector<std::string> lines;
    if (FILE *f = fopen((base_dir + "/zemdbd.log").c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof(line), f) != nullptr) lines.push_back(line);
      fclose(f);
    }
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
      fputs(lines[i].c_str(), stderr);
  }
  if (opt.keep || failures != 0)
    note("kept %s", base_dir.c_str());
  else
    remove_tree(base_dir);
  note("%s", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}
