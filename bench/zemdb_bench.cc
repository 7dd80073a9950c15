// zemdb_bench.cc: every library call beside the floor the platform sets for
// it, as the database grows and under concurrency; zemdbd's memory; the heap.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "floors.h"
#include "flood.h"
#include "heap_counter.h"
#include "standin/layout.h"
#include "standin/wire.h"
#include "report.h"
#include "standin.h"
#include "zemdb.h"
#include "zemdb_private.h"

#ifndef ZEMDB_READ_BENCH
#define ZEMDB_READ_BENCH "zemdb_read_bench"
#endif
#ifndef ZEMDB_BENCH_DAEMON
#define ZEMDB_BENCH_DAEMON "zemdbd"
#endif

namespace zemdb_bench {
namespace {

// The keys, under the daemon's default root.  Each benchmark has its own,
// so that none sees another's leftovers.
constexpr char kRoot[] = "hw.product.zem.config";
constexpr char kReadKey[] = "bench.read.v";
constexpr char kSetKey[] = "bench.set.v";
constexpr char kAdd3Key[] = "bench.add3.x";
constexpr char kAdd15Key[] =
    "bench.c01.c02.c03.c04.c05.c06.c07.c08.c09.c10.c11.c12.c13.x";
constexpr char kDeleteKey[] = "bench.del.x";
// Keys that exist only to make the nodes of the keys above exist, so that
// a creation measures the attribute, not the first making of its chain.
const char *const kSeedKeys[] = {
    "bench.add3.seed",
    "bench.c01.c02.c03.c04.c05.c06.c07.c08.c09.c10.c11.c12.c13.seed",
    "bench.del.seed",
};
constexpr char kValue[] = "0123456789abcdef";
constexpr size_t kValueLength = 16;
constexpr int kAttributeType = 1;
// The Linux kernel's own sysctl path, as a second floor for reads.
constexpr char kProcSysFile[] = "/proc/sys/kernel/ostype";

// A fourth, of a million, with --max-attributes 1000000 or more.
std::vector<long> kSizes = {100, 10000, 100000};
constexpr long kMillion = 1000000;
// Creations per concurrency run, shared out among the processes.
constexpr int kConcurrentCreations = 4800;
const int kProcessCounts[] = {1, 4, 16};
constexpr int kHeapCalls = 1000;

struct Settings {
  int repetitions = 15;
  double min_time = 0.05;  // seconds per repetition
  int concurrency_repetitions = 5;
};
Settings settings;

// One simulated system: a root of its own, its zemdbd, a database of
// `size` attributes.  The three sizes run side by side, and the benchmarks
// of all three are interleaved, so that growth is measured in the same
// moments of a noisy machine, not one size after the other.
struct System {
  long size = 0;
  Standin standin;
  std::string device_path;  // its zemdbd's device
  std::string sysctl_path;  // its zemdbd's sysctl-write socket
  std::string read_file;    // the published file of kReadKey
  std::string add3_file;    // where kAdd3Key would be published (absent)
  std::string add15_file;
  long next_population = 0;
  // What zemdb_read_bench measured of it (name: value), empty if not run.
  std::map<std::string, double> reads;
};

// Everything the benchmarks share, set up once by main.
struct Context {
  std::list<System> systems;  // by size, smallest first; never moved
  System *current = nullptr;    // the one ZEMDB_ROOT leads to
  // ZEMDB_ROOT: a link that use() points at the current system's root, as
  // the library fixes its system root at the process's first call.
  std::string root_link;
  AnswerServer device_floor;
  AnswerServer sysctl_floor;
  AnswerServer identifying_floor;  // learns its peers from /proc
  AnswerServer inode_floor;        // by their pidfd's inode number
  AnswerServer known_floor;        // by a pidfd it keeps, checked alive
  FlockPair flock;
  // The sysctl-write message the library sends for kSetKey.
  std::vector<char> write_message;
  struct zemdb_request blank_record;
  int concurrency_run = 0;
  long lost_keys = 0;
  long failed_creations = 0;
};
Context *ctx;

System &sys() { return *ctx->current; }

// Points the library at system s: the link its fixed system root names
// now leads to s's root.  The library's lock descriptor stays the one it
// opened first (in the smallest system's root); a flock costs the same on
// any file, and no other process shares these roots' lock files while the
// latencies run.
void use(System &s) {
  ctx->current = &s;
  const std::string next = ctx->root_link + ".next";
  unlink(next.c_str());
  if (symlink(s.standin.root().c_str(), next.c_str()) != 0 ||
      rename(next.c_str(), ctx->root_link.c_str()) != 0) {
    perror("zemdb_bench: pointing the system root link");
    exit(1);
  }
}

// A path of s's root as the library reaches it, through the link, so that
// a floor walks the same path as the call beside it.
std::string through_link(const System &s, const std::string &path) {
  return ctx->root_link + path.substr(s.standin.root().size());
}

// Joins its arguments.  (Appending, where "literal" + std::string would
// make gcc 12 warn falsely of overlapping copies.)
template <typename... Parts>
std::string concat(const Parts &...parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

std::string full_name(const char *key) {
  return std::string(kRoot) + "." + key;
}

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the server on the other end (zemdbd, or the server that only
// answers) spends on a CPU for the measured calls: where a change's time
// goes when it is not the caller's.  Reported per iteration.
class ServerCpu {
 public:
  explicit ServerCpu(pid_t pid) : pid_(pid) {}
  void begin() { start_ = process_cpu_ns(pid_); }
  void end() { total_ += process_cpu_ns(pid_) - start_; }
  void report(benchmark::State &state) const {
    state.counters["server_cpu_ns"] = benchmark::Counter(
        static_cast<double>(total_), benchmark::Counter::kAvgIterations);
  }

 private:
  pid_t pid_;
  uint64_t start_ = 0;
  uint64_t total_ = 0;
};

bool open_device(benchmark::State &state, DeviceConnection *dev) {
  std::string error;
  if (dev->open(sys().device_path, &error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

// The records the library sends to create key, one message each.
std::vector<struct zemdb_request> creation_records(const char *key) {
  std::vector<std::string> parts = split_key(key);
  std::vector<struct zemdb_request> records(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    struct zemdb_request &r = records[i];
    memset(&r, 0, sizeof(r));
    snprintf(r.name, sizeof(r.name), "%s", parts[i].c_str());
    r.action = ZEMDB_ACTION_CREATE;
    if (i + 1 < parts.size()) {
      r.anchor = i == 0 ? ZEMDB_ANCHOR_FIRST : ZEMDB_ANCHOR_NEXT;
      r.type = ZEMDB_TYPE_NODE;
    } else {
      r.anchor = ZEMDB_ANCHOR_FIRST;
      r.type = kAttributeType;
      memcpy(r.value, kValue, kValueLength);
    }
  }
  return records;
}

struct zemdb_request removal_record(const char *key) {
  struct zemdb_request r;
  memset(&r, 0, sizeof(r));
  snprintf(r.name, sizeof(r.name), "%s", full_name(key).c_str());
  r.action = ZEMDB_ACTION_REMOVE;
  return r;
}

std::vector<char> write_message(const char *key) {
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  h.magic = kZemdbdWriteMagic;
  h.length = kValueLength;
  snprintf(h.name, sizeof(h.name), "%s", full_name(key).c_str());
  std::vector<char> message(sizeof(h) + kValueLength);
  memcpy(message.data(), &h, sizeof(h));
  memcpy(message.data() + sizeof(h), kValue, kValueLength);
  return message;
}

// ---------------------------------------------------------------------------
// Reads and their floors.
// ---------------------------------------------------------------------------

// The library's reads (zemdb_get_value, zemdb_check_presence) are measured
// by zemdb_read_bench, in a process whose system root is s's own: a
// process maps the index of the root it fixed at its first call, so the
// link use() re-points would leave it reading another system's index.
bool run_read_bench(System &s, bool smallest, std::string *error) {
  int p[2];
  if (pipe(p) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  std::vector<std::string> args = {
      ZEMDB_READ_BENCH, "--population", std::to_string(s.next_population),
      "--repetitions", std::to_string(settings.repetitions), "--min-time",
      std::to_string(settings.min_time)};
  if (smallest) {
    args.push_back("--torn");
    args.push_back("--first-reads");
  }
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    if (dup2(p[1], 1) < 0) _exit(127);
    setenv("ZEMDB_ROOT", s.standin.root().c_str(), 1);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  FILE *f = fdopen(p[0], "r");
  char line[512];
  while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
    char name[256];
    double value;
    if (sscanf(line, "%255s %lf", name, &value) == 2) s.reads[name] = value;
  }
  if (f != nullptr) fclose(f);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = concat("zemdb_read_bench on ", std::to_string(s.size),
                    " attributes failed");
    return false;
  }
  return true;
}

void BM_bare_file_read(benchmark::State &state) {
  char buffer[ZEMDB_VALUE_MAX];
  const char *path = sys().read_file.c_str();
  for (auto _ : state) {
    if (bare_file_read(path, buffer, sizeof(buffer)) !=
        static_cast<ssize_t>(kValueLength)) {
      state.SkipWithError("bare read of the published file failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}

// Where a read's time goes: the bare read with an fstat added, and the
// bare read with the path walked only from the tree's directory.
void BM_bare_file_read_fstat(benchmark::State &state) {
  char buffer[ZEMDB_VALUE_MAX];
  const char *path = sys().read_file.c_str();
  for (auto _ : state) {
    if (bare_file_read_fstat(path, buffer, sizeof(buffer)) !=
        static_cast<ssize_t>(kValueLength)) {
      state.SkipWithError("bare read of the published file failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}

void BM_bare_file_read_at(benchmark::State &state) {
  char buffer[ZEMDB_VALUE_MAX];
  int dirfd = open(sys().standin.tree().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // read_file goes through the root's link; the tree's own path does not.
  std::string relative = sys().standin.file_of(full_name(kReadKey))
                             .substr(sys().standin.tree().size() + 1);
  for (auto _ : state) {
    if (bare_file_read_at(dirfd, relative.c_str(), buffer, sizeof(buffer)) !=
        static_cast<ssize_t>(kValueLength)) {
      state.SkipWithError("bare read from the tree's directory failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  if (dirfd >= 0) close(dirfd);
}

void BM_proc_sys_read(benchmark::State &state) {
  char buffer[ZEMDB_VALUE_MAX];
  for (auto _ : state) {
    if (bare_file_read(kProcSysFile, buffer, sizeof(buffer)) <= 0) {
      state.SkipWithError("read of /proc/sys/kernel/ostype failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}

// ---------------------------------------------------------------------------
// Changes, their floors, and the same messages sent bare to zemdbd, which
// shows how much of a change is the daemon's.
// ---------------------------------------------------------------------------

void BM_set_value(benchmark::State &state) {
  ServerCpu cpu(sys().standin.pid());
  cpu.begin();
  for (auto _ : state) {
    if (zemdb_set_value(kSetKey, kValue, kValueLength) != ZEMDB_OK) {
      state.SkipWithError("zemdb_set_value failed");
      break;
    }
  }
  cpu.end();
  cpu.report(state);
}

// One request to the sysctl socket of a server that only answers.
void BM_floor_write(benchmark::State &state) {
  const std::vector<char> &m = ctx->write_message;
  const char *path = ctx->sysctl_floor.path().c_str();
  ServerCpu cpu(ctx->sysctl_floor.pid());
  cpu.begin();
  for (auto _ : state) {
    if (bare_request(path, m.data(), m.size()) != 0) {
      state.SkipWithError("request to the answering server failed");
      break;
    }
  }
  cpu.end();
  cpu.report(state);
}

// The library's write message sent bare to zemdbd.
void BM_zemdbd_write(benchmark::State &state) {
  const std::vector<char> &m = ctx->write_message;
  const char *path = sys().sysctl_path.c_str();
  ServerCpu cpu(sys().standin.pid());
  cpu.begin();
  for (auto _ : state) {
    if (bare_request(path, m.data(), m.size()) != 0) {
      state.SkipWithError("zemdbd refused the write");
      break;
    }
  }
  cpu.end();
  cpu.report(state);
}

// Creation of key, timed alone; the attribute is removed after each, untimed,
// so that every creation meets the same database.
void BM_add_attribute(benchmark::State &state, const char *key) {
  DeviceConnection dev;
  if (!open_device(state, &dev)) return;
  std::string name = full_name(key);
  ServerCpu cpu(sys().standin.pid());
  for (auto _ : state) {
    cpu.begin();
    double begin = now();
    int rc = zemdb_add_attribute(key, kValue, kValueLength, kAttributeType);
    state.SetIterationTime(now() - begin);
    cpu.end();
    if (rc != ZEMDB_OK) {
      state.SkipWithError("zemdb_add_attribute failed");
      break;
    }
    if (dev.remove(name) != 0) {
      state.SkipWithError("removal after the creation failed");
      break;
    }
  }
  cpu.report(state);
}

// The same calls while user 65534 floods the sockets anyone may use
// (flood.h): a privileged caller's change must not wait behind it.
void BM_flooded(benchmark::State &state, bool creation) {
  Flood flood;
  std::string error;
  if (!flood.start(sys().sysctl_path, full_name(kSetKey), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (creation)
    BM_add_attribute(state, kAdd3Key);
  else
    BM_set_value(state);
  long answered = 0;
  flood.stop(&answered);
  state.counters["flood_writes"] = static_cast<double>(answered);
}

// round_trips bare device round trips to the answering server, one read
// of read_path (absent for a creation, present for a removal, as the
// library's presence test finds it) and one flock pair.
void BM_floor_change(benchmark::State &state, int round_trips,
                     const std::string *read_path) {
  char buffer[ZEMDB_VALUE_MAX];
  const char *device = ctx->device_floor.path().c_str();
  const char *path = read_path->c_str();
  ServerCpu cpu(ctx->device_floor.pid());
  cpu.begin();
  for (auto _ : state) {
    for (int i = 0; i < round_trips; ++i) {
      if (bare_request(device, &ctx->blank_record, ZEMDB_REQUEST_SIZE) != 0) {
        state.SkipWithError("round trip to the answering server failed");
        return;
      }
    }
    benchmark::DoNotOptimize(bare_file_read(path, buffer, sizeof(buffer)));
    if (ctx->flock.lock_unlock() != 0) {
      state.SkipWithError("flock failed");
      return;
    }
  }
  cpu.end();
  cpu.report(state);
}

// One bare device round trip to server: what a round trip costs, and what
// the server's knowing its peer adds to it.
void BM_round_trip(benchmark::State &state, const AnswerServer *server) {
  const char *path = server->path().c_str();
  ServerCpu cpu(server->pid());
  cpu.begin();
  for (auto _ : state) {
    if (bare_request(path, &ctx->blank_record, ZEMDB_REQUEST_SIZE) != 0) {
      state.SkipWithError("round trip to the answering server failed");
      break;
    }
  }
  cpu.end();
  cpu.report(state);
}

// The library's creation records sent bare to zemdbd, each on a connection
// of its own, with the same read and flock pair as the floor.
void BM_zemdbd_create(benchmark::State &state, const char *key,
                      const std::string *read_path) {
  DeviceConnection dev;
  if (!open_device(state, &dev)) return;
  std::vector<struct zemdb_request> records = creation_records(key);
  std::string name = full_name(key);
  const char *device = sys().device_path.c_str();
  char buffer[ZEMDB_VALUE_MAX];
  ServerCpu cpu(sys().standin.pid());
  for (auto _ : state) {
    cpu.begin();
    double begin = now();
    benchmark::DoNotOptimize(
        bare_file_read(read_path->c_str(), buffer, sizeof(buffer)));
    bool ok = ctx->flock.lock_unlock() == 0;
    for (const struct zemdb_request &r : records)
      ok = ok && bare_request(device, &r, ZEMDB_REQUEST_SIZE) == 0;
    state.SetIterationTime(now() - begin);
    cpu.end();
    if (!ok || dev.remove(name) != 0) {
      state.SkipWithError("zemdbd refused the creation records");
      break;
    }
  }
  cpu.report(state);
}

void BM_delete_attribute(benchmark::State &state) {
  DeviceConnection dev;
  if (!open_device(state, &dev)) return;
  std::vector<std::string> parts = split_key(kDeleteKey);
  ServerCpu cpu(sys().standin.pid());
  for (auto _ : state) {
    if (dev.create(parts, kValue, kValueLength, kAttributeType) != 0) {
      state.SkipWithError("creation before the removal failed");
      break;
    }
    cpu.begin();
    double begin = now();
    int rc = zemdb_delete_attribute(kDeleteKey);
    state.SetIterationTime(now() - begin);
    cpu.end();
    if (rc != ZEMDB_OK) {
      state.SkipWithError("zemdb_delete_attribute failed");
      break;
    }
  }
  cpu.report(state);
}

void BM_zemdbd_remove(benchmark::State &state) {
  DeviceConnection dev;
  if (!open_device(state, &dev)) return;
  std::vector<std::string> parts = split_key(kDeleteKey);
  struct zemdb_request r = removal_record(kDeleteKey);
  std::string file = sys().standin.file_of(full_name(kDeleteKey));
  const char *device = sys().device_path.c_str();
  char buffer[ZEMDB_VALUE_MAX];
  ServerCpu cpu(sys().standin.pid());
  for (auto _ : state) {
    if (dev.create(parts, kValue, kValueLength, kAttributeType) != 0) {
      state.SkipWithError("creation before the removal failed");
      break;
    }
    cpu.begin();
    double begin = now();
    benchmark::DoNotOptimize(bare_file_read(file.c_str(), buffer, sizeof(buffer)));
    bool ok = ctx->flock.lock_unlock() == 0 &&
              bare_request(device, &r, ZEMDB_REQUEST_SIZE) == 0;
    state.SetIterationTime(now() - begin);
    cpu.end();
    if (!ok) {
      state.SkipWithError("zemdbd refused the removal record");
      break;
    }
  }
  cpu.report(state);
}

// ---------------------------------------------------------------------------
// Concurrency: processes creating distinct keys at once.
// ---------------------------------------------------------------------------

std::string concurrent_key(int run, int process, int i) {
  char key[96];
  snprintf(key, sizeof(key), "conc.r%d.p%d.k%d", run, process, i);
  return key;
}

void BM_concurrent_creation(benchmark::State &state) {
  const int processes = static_cast<int>(state.range(0));
  const int each = kConcurrentCreations / processes;
  for (auto _ : state) {
    int run = ++ctx->concurrency_run;
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char c;
        // Every child starts when the parent closes the gate.
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        int failed = 0;
        for (int i = 0; i < each; ++i) {
          std::string key = concurrent_key(run, p, i);
          if (zemdb_add_attribute(key.c_str(), key.c_str(), key.size() + 1,
                                  kAttributeType) != ZEMDB_OK)
            ++failed;
        }
        _exit(failed > 255 ? 255 : failed);
      }
      if (pid > 0) children.push_back(pid);
    }
    close(gate[0]);
    double begin = now();
    close(gate[1]);
    long failed = 0;
    for (pid_t pid : children) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status))
        failed += each;
      else
        failed += WEXITSTATUS(status);
    }
    double elapsed = now() - begin;
    state.SetIterationTime(elapsed);
    if (static_cast<int>(children.size()) != processes) {
      state.SkipWithError("fork failed");
      break;
    }

    // Nothing lost: every key there, with the value its process gave it.
    long lost = 0;
    for (int p = 0; p < processes; ++p) {
      for (int i = 0; i < each; ++i) {
        std::string key = concurrent_key(run, p, i);
        // Read from the tree: this process's library answers from the
        // index of the system it mapped first, whatever the link leads to.
        char value[ZEMDB_VALUE_MAX];
        const std::string file =
            sys().standin.file_of(full_name(key.c_str()));
        if (bare_file_read(file.c_str(), value, sizeof(value)) <
                static_cast<ssize_t>(key.size() + 1) ||
            memcmp(value, key.c_str(), key.size() + 1) != 0)
          ++lost;
      }
    }
    ctx->lost_keys += lost;
    ctx->failed_creations += failed;
    state.counters["creations_per_s"] =
        static_cast<double>(processes * each) / elapsed;
  }
}

// ---------------------------------------------------------------------------
// Heap use of the library: every function, counted call by call.
// ---------------------------------------------------------------------------

struct HeapFigure {
  const char *function;
  uint64_t first = 0;   // allocations of the first call
  uint64_t steady = 0;  // allocations of the later calls
  uint64_t first_syslog = 0;   // of them, inside syslog(3)
  uint64_t steady_syslog = 0;
  int calls = 0;
  bool ok = true;
};

template <typename Call, typename Between>
HeapFigure count_heap(const char *function, Call call, Between between) {
  HeapFigure f;
  f.function = function;
  for (int i = 0; i < kHeapCalls; ++i) {
    if (!between()) {
      f.ok = false;
      break;
    }
    reset_heap_calls();
    bool ok;
    {
      HeapCount count;
      ok = call();
    }
    HeapCalls n = heap_calls();
    if (!ok) {
      f.ok = false;
      break;
    }
    (i == 0 ? f.first : f.steady) += n.allocations;
    (i == 0 ? f.first_syslog : f.steady_syslog) += n.in_syslog;
    ++f.calls;
  }
  return f;
}

// The first library calls of the process are made here, so that the first
// call's probe, root resolution and lock-file opening are counted too.
std::vector<HeapFigure> heap_pass() {
  std::vector<HeapFigure> figures;
  DeviceConnection dev;
  std::string error;
  if (!dev.open(sys().device_path, &error)) {
    fprintf(stderr, "zemdb_bench: %s\n", error.c_str());
    return figures;
  }
  auto nothing = [] { return true; };
  char buffer[ZEMDB_VALUE_MAX];
  figures.push_back(count_heap(
      "zemdb_get_value",
      [&] {
        return zemdb_get_value(kReadKey, buffer, sizeof(buffer)) == ZEMDB_OK;
      },
      nothing));
  figures.push_back(count_heap(
      "zemdb_check_presence", [] { return zemdb_check_presence(kReadKey) == 1; },
      nothing));
  figures.push_back(count_heap(
      "zemdb_set_value",
      [] { return zemdb_set_value(kSetKey, kValue, kValueLength) == ZEMDB_OK; },
      nothing));
  for (const char *key : {kAdd3Key, kAdd15Key}) {
    bool created = false;
    std::string name = full_name(key);
    figures.push_back(count_heap(
        key == kAdd3Key ? "zemdb_add_attribute, 3 components"
                        : "zemdb_add_attribute, 15 components",
        [&] {
          created = zemdb_add_attribute(key, kValue, kValueLength,
                                        kAttributeType) == ZEMDB_OK;
          return created;
        },
        [&] {
          if (created && dev.remove(name) != 0) return false;
          created = false;
          return true;
        }));
    if (created) dev.remove(name);
  }
  std::vector<std::string> parts = split_key(kDeleteKey);
  figures.push_back(count_heap(
      "zemdb_delete_attribute",
      [] { return zemdb_delete_attribute(kDeleteKey) == ZEMDB_OK; },
      [&] {
        return dev.create(parts, kValue, kValueLength, kAttributeType) == 0;
      }));
  figures.push_back(count_heap(
      "zemdb_set_rootnode",
      [] { return zemdb_set_rootnode(kRoot) == ZEMDB_OK; }, nothing));
  return figures;
}

// ---------------------------------------------------------------------------
// Setup: the system, the fixtures, the database's size.
// ---------------------------------------------------------------------------

// Fills the database of s with attributes pop.gG.aN, 1,000 to a node,
// until it holds s.size attributes in all.
bool populate(System &s, std::string *error) {
  long have = s.standin.count_attributes();
  if (have > s.size) {
    *error = concat("the database already holds ", std::to_string(have),
                    " attributes, more than ", std::to_string(s.size));
    return false;
  }
  DeviceConnection dev;
  if (!dev.open(s.device_path, error)) return false;
  for (; have < s.size; ++have) {
    long n = s.next_population++;
    std::vector<std::string> parts = {"pop", concat("g", std::to_string(n / 1000)),
                                      concat("a", std::to_string(n))};
    int rc = dev.create(parts, kValue, kValueLength, kAttributeType);
    if (rc != 0) {
      *error = concat("filling the database: ", strerror(rc));
      return false;
    }
  }
  long now_have = s.standin.count_attributes();
  if (now_have != s.size) {
    *error = concat("the database holds ", std::to_string(now_have),
                    " attributes, not ", std::to_string(s.size));
    return false;
  }
  return true;
}

// Starts the daemon of s and gives it the fixtures every benchmark expects.
bool start_system(System &s, const std::string &daemon,
                  const std::string &parent, std::string *error) {
  if (!s.standin.start(daemon, parent, error)) return false;
  use(s);
  const std::string &root = s.standin.root();
  s.device_path = through_link(s, root + "/dev/zemdb");
  s.sysctl_path = through_link(s, root + "/" ZEMDBD_SYSCTL_PATH);
  s.read_file = through_link(s, s.standin.file_of(full_name(kReadKey)));
  s.add3_file = through_link(s, s.standin.file_of(full_name(kAdd3Key)));
  s.add15_file = through_link(s, s.standin.file_of(full_name(kAdd15Key)));

  DeviceConnection dev;
  if (!dev.open(s.device_path, error)) return false;
  std::vector<const char *> fixtures = {kReadKey, kSetKey};
  fixtures.insert(fixtures.end(), std::begin(kSeedKeys), std::end(kSeedKeys));
  for (const char *key : fixtures) {
    int rc = dev.create(split_key(key), kValue, kValueLength, kAttributeType);
    if (rc != 0) {
      *error = std::string("creating ") + key + ": " + strerror(rc);
      return false;
    }
  }
  // The published file holds the whole 256-byte value area of a record; a
  // write makes it exactly the 16 bytes every read below expects.
  std::vector<char> m = write_message(kReadKey);
  if (bare_request(s.sysctl_path.c_str(), m.data(), m.size()) != 0) {
    *error = std::string("writing ") + kReadKey + " failed";
    return false;
  }
  return true;
}

bool set_up(const std::string &daemon, const std::string &parent,
            long max_attributes, std::string *error) {
  if (!heap_counter_works()) {
    *error = "the interposed malloc does not see the C library's allocations";
    return false;
  }
  std::string link_dir = parent + "/zemdb-bench-link.XXXXXX";
  if (mkdtemp(link_dir.data()) == nullptr || chmod(link_dir.c_str(), 0755) != 0) {
    *error = link_dir + ": " + strerror(errno);
    return false;
  }
  ctx->root_link = link_dir + "/root";
  setenv("ZEMDB_ROOT", ctx->root_link.c_str(), 1);
  for (long size : kSizes)
    if (size <= max_attributes) ctx->systems.emplace_back().size = size;
  if (ctx->systems.empty()) {
    *error = "no database size up to " + std::to_string(max_attributes);
    return false;
  }
  for (System &s : ctx->systems)
    if (!start_system(s, daemon, parent, error)) return false;
  use(ctx->systems.front());

  ctx->write_message = write_message(kSetKey);
  memset(&ctx->blank_record, 0, sizeof(ctx->blank_record));
  const std::string &root = ctx->systems.front().standin.root();
  if (!ctx->device_floor.start(root + "/floor-device.sock", error) ||
      !ctx->sysctl_floor.start(root + "/floor-sysctl.sock", error) ||
      !ctx->identifying_floor.start(root + "/floor-identify.sock", error,
                                    AnswerServer::Identify::kFromProc) ||
      !ctx->known_floor.start(root + "/floor-known.sock", error,
                              AnswerServer::Identify::kKnownPidfd) ||
      !ctx->inode_floor.start(root + "/floor-inode.sock", error,
                              AnswerServer::Identify::kByPidfdInode) ||
      !ctx->flock.open(root + "/floor.lock", error))
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// Registration: names begin with the database size ("db100/get_value").
// ---------------------------------------------------------------------------

std::string sized(long size, const std::string &name) {
  return "db" + std::to_string(size) + "/" + name;
}

benchmark::internal::Benchmark *timed(benchmark::internal::Benchmark *b) {
  return b->Repetitions(settings.repetitions)
      ->ReportAggregatesOnly(true)
      ->MinTime(settings.min_time)
      ->Unit(benchmark::kNanosecond);
}

// Registers fn as benchmark `name` of system s.
template <typename Fn>
benchmark::internal::Benchmark *on(System &s, const char *name, Fn fn) {
  return timed(benchmark::RegisterBenchmark(
      sized(s.size, name).c_str(), [&s, fn](benchmark::State &state) {
        use(s);
        fn(state);
      }));
}

// This process and every server the change benchmarks talk to run on the
// one CPU this process is on, while it lives; then each where it ran.
// Where the client and the server run decides a round trip's time more
// than the server's code: on one CPU a round trip is two context switches,
// placed by the scheduler it is a wake-up on another CPU, or not.
class OneCpu {
 public:
  OneCpu() {
    pids_ = {0, sys().standin.pid(), ctx->device_floor.pid(),
             ctx->sysctl_floor.pid(), ctx->identifying_floor.pid(),
             ctx->inode_floor.pid(), ctx->known_floor.pid()};
    int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    saved_.resize(pids_.size());
    for (size_t i = 0; i < pids_.size(); i++) {
      ok_.push_back(sched_getaffinity(pids_[i], sizeof(saved_[i]), &saved_[i]) == 0 &&
                    sched_setaffinity(pids_[i], sizeof(one), &one) == 0);
    }
  }
  ~OneCpu() {
    for (size_t i = 0; i < pids_.size(); i++)
      if (ok_[i]) sched_setaffinity(pids_[i], sizeof(saved_[i]), &saved_[i]);
  }
  OneCpu(const OneCpu &) = delete;
  OneCpu &operator=(const OneCpu &) = delete;

 private:
  std::vector<pid_t> pids_;
  std::vector<cpu_set_t> saved_;
  std::vector<bool> ok_;
};

// A change benchmark twice: as the scheduler places the processes
// ("dbN/name"), and all on one CPU ("dbN/name/pinned"), where the goals are
// judged.
struct Both {
  benchmark::internal::Benchmark *placed, *pinned;
  void UseManualTime() {
    placed->UseManualTime();
    pinned->UseManualTime();
  }
};

template <typename Fn>
Both both(System &s, const char *name, Fn fn) {
  Both b;
  b.placed = on(s, name, fn);
  const std::string pinned = std::string(name) + "/pinned";
  b.pinned = timed(benchmark::RegisterBenchmark(
      sized(s.size, pinned).c_str(), [&s, fn](benchmark::State &state) {
        use(s);
        OneCpu cpu;
        fn(state);
      }));
  return b;
}

void register_benchmarks() {
  for (System &s : ctx->systems) {
    on(s, "bare_file_read", BM_bare_file_read);
    both(s, "add_attribute_3",
         [](benchmark::State &st) { BM_add_attribute(st, kAdd3Key); })
        .UseManualTime();
    both(s, "floor_add_3", [&s](benchmark::State &st) {
      BM_floor_change(st, 3, &s.add3_file);
    });
  }
  // The calls beside their floors, on the smallest database.
  System &small = ctx->systems.front();
  on(small, "proc_sys_read", BM_proc_sys_read);
  on(small, "bare_file_read_fstat", BM_bare_file_read_fstat);
  on(small, "bare_file_read_at", BM_bare_file_read_at);
  both(small, "set_value", BM_set_value);
  both(small, "floor_write", BM_floor_write);
  both(small, "zemdbd_write", BM_zemdbd_write);
  both(small, "zemdbd_add_3", [&small](benchmark::State &st) {
    BM_zemdbd_create(st, kAdd3Key, &small.add3_file);
  }).UseManualTime();
  both(small, "add_attribute_15",
       [](benchmark::State &st) { BM_add_attribute(st, kAdd15Key); })
      .UseManualTime();
  both(small, "floor_add_15", [&small](benchmark::State &st) {
    BM_floor_change(st, 15, &small.add15_file);
  });
  both(small, "zemdbd_add_15", [&small](benchmark::State &st) {
    BM_zemdbd_create(st, kAdd15Key, &small.add15_file);
  }).UseManualTime();
  both(small, "delete_attribute", BM_delete_attribute).UseManualTime();
  on(small, "set_value_flooded",
     [](benchmark::State &st) { BM_flooded(st, false); });
  on(small, "add_attribute_3_flooded",
     [](benchmark::State &st) { BM_flooded(st, true); })
      ->UseManualTime();
  both(small, "floor_delete", [&small](benchmark::State &st) {
    BM_floor_change(st, 1, &small.read_file);
  });
  both(small, "zemdbd_delete", BM_zemdbd_remove).UseManualTime();
  both(small, "round_trip", [](benchmark::State &st) {
    BM_round_trip(st, &ctx->device_floor);
  });
  both(small, "round_trip_identify", [](benchmark::State &st) {
    BM_round_trip(st, &ctx->identifying_floor);
  });
  both(small, "round_trip_inode", [](benchmark::State &st) {
    BM_round_trip(st, &ctx->inode_floor);
  });
  both(small, "round_trip_known", [](benchmark::State &st) {
    BM_round_trip(st, &ctx->known_floor);
  });

  // Concurrency on the largest database.
  System &large = ctx->systems.back();
  for (int processes : kProcessCounts)
    benchmark::RegisterBenchmark("concurrency/creation",
                                 [&large](benchmark::State &st) {
                                   use(large);
                                   BM_concurrent_creation(st);
                                 })
        ->Arg(processes)
        ->ArgName("processes")
        ->Iterations(1)
        ->Repetitions(settings.concurrency_repetitions)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// ---------------------------------------------------------------------------
// The table.
// ---------------------------------------------------------------------------

struct Figures {
  const MedianReporter &r;
  std::vector<Row> rows;

  double ns(long size, const std::string &name) const {
    return r.nanoseconds(sized(size, name));
  }

  void ratio_row(const char *section, const std::string &operation,
                 double value, double floor_value, const std::string &floor,
                 Goal goal, double bound, const std::string &note = "") {
    Row row;
    row.section = section;
    row.operation = operation;
    row.median = format_time(value);
    row.floor = format_time(floor_value) + " " + floor;
    row.measured = value >= 0 && floor_value > 0;
    row.ratio = row.measured ? value / floor_value : -1;
    row.goal = goal;
    row.bound = bound;
    row.note = note;
    rows.push_back(row);
  }
};

std::string mib(long kib) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return buf;
}

std::string with_commas(long n) {
  std::string digits = std::to_string(n), s;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

std::vector<Row> build_table(const MedianReporter &r,
                             const std::vector<std::pair<long, Memory>> &memory,
                             const std::vector<HeapFigure> &heap) {
  Figures f{r, {}};
  const long small = kSizes[0], large = kSizes[2];
  const char *reads = "Reads (100 attributes)";
  // Every read figure but the ↳ rows is zemdb_read_bench's: the library,
  // the file read and the /proc/sys read of one process, interleaved.
  for (const char *op : {"get_value", "check_presence"}) {
    std::string name = std::string("zemdb_") + op;
    f.ratio_row(reads, name, f.ns(small, op), f.ns(small, "file_read"),
                "bare open, read, close of the file", Goal::kAtMost, 1.10);
    f.ratio_row(reads, name, f.ns(small, op), f.ns(small, "proc_read"),
                "read of /proc/sys/kernel/ostype", Goal::kAtMost, 0.05);
  }
  // No longer a walk of one path component after another: a deeper key
  // costs its longer name's bytes only.
  f.ratio_row(reads, "zemdb_get_value, a key of 15 components",
              f.ns(small, "get_value_deep"), f.ns(small, "proc_read"),
              "read of /proc/sys/kernel/ostype", Goal::kAtMost, 0.05);
  f.ratio_row(reads, "↳ beside zemdb_get_value of a key of 2 components",
              f.ns(small, "get_value_deep"), f.ns(small, "get_value"),
              "the key of 2 components", Goal::kNone, 0);
  for (long size : kSizes) {
    if (size < large) continue;
    const std::string op = "zemdb_get_value, random keys of " +
                           with_commas(size) + " attributes";
    f.ratio_row(reads, op, f.ns(size, "get_value_random"),
                f.ns(size, "proc_read"),
                "read of /proc/sys/kernel/ostype (same run)", Goal::kAtMost,
                0.10);
    f.ratio_row(reads, "↳ bare open, read, close of the same random keys' files",
                f.ns(size, "file_read_random"), f.ns(size, "proc_read"),
                "read of /proc/sys/kernel/ostype (same run)", Goal::kNone, 0);
  }
  // A process's first calls, each process fresh: a one-shot tool pays no
  // more than the file reads it made before the index.
  f.ratio_row(reads,
              "first zemdb_get_value of a process (3 reads, through the file)",
              f.ns(small, "first_call"), 3 * f.ns(small, "file_read"),
              "3 bare open, read, close", Goal::kNone, 0);
  f.ratio_row(reads, "↳ its second call (1 read, through the file)",
              f.ns(small, "second_call"), f.ns(small, "file_read"),
              "bare open, read, close", Goal::kNone, 0);
  f.ratio_row(reads,
              "↳ its seventh call, whose read (the ninth) maps the index",
              f.ns(small, "mapping_call"), f.ns(small, "second_call"),
              "the second call, through the file", Goal::kNone, 0);
  f.ratio_row(reads, "↳ its eighth call, from the index",
              f.ns(small, "after_mapping_call"), f.ns(small, "proc_read"),
              "read of /proc/sys/kernel/ostype", Goal::kNone, 0);
  {
    Row row;
    row.section = reads;
    row.operation =
        "torn values in 1,000,000 zemdb_get_value while another process "
        "rewrites the value with zemdb_set_value (40 and 3,000 bytes)";
    row.measured = r.has(sized(small, "torn"));
    const double torn = row.measured ? f.ns(small, "torn") : -1;
    row.median = std::to_string(static_cast<long>(torn));
    row.floor = "0";
    row.ratio = torn;
    row.goal = Goal::kAtMost;
    row.bound = 0;
    if (row.measured)
      row.note = concat("whole values seen: ",
                        std::to_string(static_cast<long>(f.ns(small, "torn_seen_a"))),
                        " short, ",
                        std::to_string(static_cast<long>(f.ns(small, "torn_seen_b"))),
                        " long");
    f.rows.push_back(row);
  }
  const char *index_section =
      "The read index (its size, what it holds, a reader's resident pages)";
  for (long size : kSizes) {
    if (!r.has(sized(size, "index_bytes"))) continue;
    const double bytes = f.ns(size, "index_bytes");
    const double content = f.ns(size, "index_content_bytes");
    Row row;
    row.section = index_section;
    row.operation = "index, " + with_commas(size) + " attributes";
    row.median = mib(static_cast<long>(bytes / 1024));
    row.floor = mib(static_cast<long>(content / 1024)) +
                " of live names, values and entries";
    row.ratio = content > 0 ? bytes / content : -1;
    // Sized by what it holds; a small one is mostly the room kept for the
    // next large value.
    if (size >= 10000) {
      row.goal = Goal::kAtMost;
      row.bound = 2.0;
    }
    row.note = concat(std::to_string(static_cast<long>(bytes / size)),
                      " bytes per attribute; a reader's resident pages of it: ",
                      mib(static_cast<long>(f.ns(size, "reader_index_rss_kib"))),
                      " after the latency runs, ",
                      mib(static_cast<long>(f.ns(size, "reader_index_rss_all_kib"))),
                      " after reading every attribute once");
    f.rows.push_back(row);
  }

  f.ratio_row(reads, "↳ bare open, fstat, read, close of the file",
              f.ns(small, "bare_file_read_fstat"), f.ns(small, "bare_file_read"),
              "bare open, read, close", Goal::kNone, 0);
  f.ratio_row(reads, "↳ bare openat from the tree's directory, read, close",
              f.ns(small, "bare_file_read_at"), f.ns(small, "bare_file_read"),
              "bare open, read, close", Goal::kNone, 0);

  const std::string answering = "to a server that only answers";
  // The goals are judged with every process on one CPU, where a round
  // trip's time depends the least on where the scheduler puts whom.
  for (const bool pinned : {true, false}) {
    const std::string sfx = pinned ? "/pinned" : "";
    const char *changes =
        pinned ? "Changes (100 attributes; the caller and the servers on one CPU)"
               : "Changes (100 attributes; the processes where the scheduler "
                 "places them)";
    const Goal change_goal = pinned ? Goal::kAtMost : Goal::kNone;
    // The server's time on a CPU per call, beside each figure: the part of a
    // change that is zemdbd's (or the answering server's) work.
    auto server = [&](const std::string &name, const char *who) {
      double ns = r.counter(sized(small, name + sfx), "server_cpu_ns");
      return std::string(who) + " on a CPU " + format_time(ns) + " per call";
    };
    struct Change {
      const char *operation, *library, *floor, *bare, *floor_text;
    };
    const Change list[] = {
        {"zemdb_set_value", "set_value", "floor_write", "zemdbd_write",
         "1 bare sysctl-socket request "},
        {"zemdb_add_attribute, 3 components", "add_attribute_3", "floor_add_3",
         "zemdbd_add_3", "3 bare device round trips + 1 read + 1 flock pair "},
        {"zemdb_add_attribute, 15 components", "add_attribute_15",
         "floor_add_15", "zemdbd_add_15",
         "15 bare device round trips + 1 read + 1 flock pair "},
        {"zemdb_delete_attribute", "delete_attribute", "floor_delete",
         "zemdbd_delete", "1 bare device round trip + 1 read + 1 flock pair "},
    };
    for (const Change &c : list) {
      f.ratio_row(changes, c.operation, f.ns(small, c.library + sfx),
                  f.ns(small, c.floor + sfx),
                  c.floor_text + answering + " (" +
                      server(c.floor, "the server") + ")",
                  change_goal, 1.5, server(c.library, "zemdbd"));
      f.ratio_row(changes,
                  std::string("↳ the same ") +
                      (c.library == std::string("set_value") ? "message"
                                                             : "records") +
                      " sent bare to zemdbd, no library",
                  f.ns(small, c.bare + sfx), f.ns(small, c.floor + sfx),
                  "the same floor",
                  Goal::kNone, 0, server(c.bare, "zemdbd"));
    }

    std::string one_trip = "1 bare device round trip ";
    one_trip += answering;
    one_trip += " (";
    one_trip += server("round_trip", "the server");
    one_trip += ")";
    f.ratio_row(changes,
                "↳ 1 bare device round trip, the server learning its peer "
                "from /proc (SO_PEERCRED, pidfd, /proc/PID/stat), as zemdbd "
                "does a new process's on a kernel without pidfs",
                f.ns(small, "round_trip_identify" + sfx),
                f.ns(small, "round_trip" + sfx),
                one_trip, Goal::kNone, 0,
                server("round_trip_identify", "the server"));
    f.ratio_row(changes,
                "↳ 1 bare device round trip, the server learning its peer by "
                "its pidfd's inode number (SO_PEERCRED, pidfd, fstat), as "
                "zemdbd does a new process's on a pidfs kernel",
                f.ns(small, "round_trip_inode" + sfx),
                f.ns(small, "round_trip" + sfx),
                "the same floor", Goal::kNone, 0,
                server("round_trip_inode", "the server"));
    f.ratio_row(changes,
                "↳ 1 bare device round trip, the server knowing its peer by "
                "a pidfd it keeps (SO_PEERCRED, pidfd_send_signal), as zemdbd "
                "does a process it has a state of",
                f.ns(small, "round_trip_known" + sfx),
                f.ns(small, "round_trip" + sfx),
                "the same floor", Goal::kNone, 0,
                server("round_trip_known", "the server"));
  }

  // A privileged change while an unprivileged user floods the sockets it
  // may use: at most twice its time without the flood (the processes where
  // the scheduler places them, as the flood's are).
  const char *flood = "Under a flood (100 attributes; user 65534: 128 "
                      "connections writing back to back, connects filling "
                      "the backlog)";
  f.ratio_row(flood, "zemdb_set_value", f.ns(small, "set_value_flooded"),
              f.ns(small, "set_value"), "zemdb_set_value without the flood",
              Goal::kAtMost, 2.0);
  f.ratio_row(flood, "zemdb_add_attribute, 3 components",
              f.ns(small, "add_attribute_3_flooded"),
              f.ns(small, "add_attribute_3"),
              "zemdb_add_attribute without the flood", Goal::kAtMost, 2.0);

  const char *growth = "Growth (100 → 10,000 → 100,000 attributes)";
  struct Grown {
    const char *operation, *name;
    Goal goal;
  };
  const Grown grown[] = {
      {"zemdb_get_value", "get_value", Goal::kAtMost},
      {"zemdb_check_presence", "check_presence", Goal::kAtMost},
      {"zemdb_add_attribute, 3 components (on one CPU)",
       "add_attribute_3/pinned", Goal::kAtMost},
      {"floor: bare open, read, close", "bare_file_read", Goal::kNone},
      {"floor: 3 bare device round trips + 1 read + 1 flock pair (on one CPU)",
       "floor_add_3/pinned", Goal::kNone},
  };
  for (const Grown &g : grown) {
    for (long size : {kSizes[1], large}) {
      bool goal_here = size == large;
      f.ratio_row(growth,
                  std::string(g.operation) + ", " + with_commas(size) +
                      " attributes",
                  f.ns(size, g.name), f.ns(small, g.name),
                  "at " + with_commas(small) + " attributes",
                  goal_here ? g.goal : Goal::kNone, 1.2);
    }
  }

  const char *mem = "zemdbd's memory (after the latency runs)";
  for (const auto &[size, m] : memory) {
    Row row;
    row.section = mem;
    row.operation = "resident, peak, " + with_commas(size) + " attributes";
    row.measured = m.peak_kib > 0;
    row.median = mib(m.peak_kib);
    row.floor = "16 MiB bound";
    row.ratio = static_cast<double>(m.peak_kib) / (16.0 * 1024);
    row.goal = Goal::kAtMost;
    row.bound = 1.0;
    row.note = "now " + mib(m.rss_kib);
    f.rows.push_back(row);
  }

  const char *conc = "Concurrency (distinct keys, 4 components)";
  double one = r.counter("concurrency/creation/processes:1",
                         "creations_per_s");
  for (int processes : kProcessCounts) {
    double rate = r.counter("concurrency/creation/processes:" +
                                std::to_string(processes),
                            "creations_per_s");
    Row row;
    row.section = conc;
    row.operation = std::to_string(processes) +
                    (processes == 1 ? " process" : " processes") + " creating";
    char buf[48];
    snprintf(buf, sizeof(buf), "%.0f creations/s", rate);
    row.median = buf;
    snprintf(buf, sizeof(buf), "%.0f creations/s of 1 process", one);
    row.floor = processes == 1 ? "—" : buf;
    row.measured = rate > 0 && one > 0;
    row.ratio = processes == 1 ? -1 : rate / one;
    row.goal = processes == 16 ? Goal::kAtLeast : Goal::kNone;
    row.bound = 0.8;
    f.rows.push_back(row);
  }
  Row lost;
  lost.section = conc;
  lost.operation = "keys missing or wrong after the runs";
  lost.median = std::to_string(r.has("concurrency/creation/processes:16")
                                   ? ctx->lost_keys
                                   : -1);
  lost.floor = "—";
  lost.measured = r.has("concurrency/creation/processes:1");
  lost.ratio = static_cast<double>(ctx->lost_keys + ctx->failed_creations);
  lost.goal = Goal::kAtMost;
  lost.bound = 0;
  lost.note = std::to_string(ctx->failed_creations) + " creations failed";
  f.rows.push_back(lost);

  // The first call of each function is counted too: it is where a process
  // probes, resolves its root, opens (and maybe creates, and logs) the lock
  // file, and where the C library does its own first-use work.
  const char *heap_section = "Heap allocations during library calls";
  for (const HeapFigure &h : heap) {
    Row row;
    row.section = heap_section;
    row.operation = h.function;
    row.measured = h.ok && h.calls > 0;
    uint64_t n = h.first + h.steady;
    row.median = std::to_string(n) + " in " + std::to_string(h.calls) +
                 " calls (first call: " + std::to_string(h.first) + ")";
    row.floor = "0";
    row.ratio = static_cast<double>(n) / (h.calls > 0 ? h.calls : 1);
    row.goal = Goal::kAtMost;
    row.bound = 0;
    uint64_t logged = h.first_syslog + h.steady_syslog;
    if (logged > 0)
      row.note = std::to_string(logged) +
                 " of them inside the C library's syslog(3)";
    f.rows.push_back(row);
  }
  return f.rows;
}

void write_growth(const std::string &path, const MedianReporter &r) {
  std::ofstream out(path);
  out << "# attributes get_value check_presence add_attribute_3 "
         "bare_file_read floor_add_3 (microseconds, medians)\n";
  for (long size : kSizes) {
    out << size;
    for (const char *name :
         {"get_value", "check_presence", "add_attribute_3", "bare_file_read",
          "floor_add_3"})
      out << " " << r.nanoseconds(sized(size, name)) / 1e3;
    out << "\n";
  }
}

bool is_tmpfs(const std::string &path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: zemdb_bench [--quick] [--only REGEX] [--max-attributes N]\n"
          "                   [--repetitions N] [--min-time SECONDS]\n"
          "                   [--daemon PATH] [--parent DIR] [--out DIR]\n"
          "                   [--benchmark_... flags of Google Benchmark]\n"
          "\n"
          "Starts three zemdbd on fresh system roots under a directory (default\n"
          "/dev/shm), with 100, 10,000 and 100,000 attributes, measures every\n"
          "library call beside its floor, under concurrency, and prints the\n"
          "table; writes table.md and growth.dat (default: in the working\n"
          "directory).\n"
          "\n"
          "  --quick        fewer repetitions, for a first look\n"
          "  --only REGEX   only the benchmarks whose name (after \"dbN/\")\n"
          "                 matches, e.g. 'get_value|bare_file_read' or\n"
          "                 'concurrency/creation'\n"
          "  --max-attributes N  only the databases of up to N attributes; 1000000\n"
          "                 or more adds one of a million\n"
          "  --repetitions N, --min-time SECONDS  of each latency benchmark\n"
          "                 (default 15 and 0.05)\n"
          "  --daemon PATH  the zemdbd to run (default: the one built here)\n"
          "  --parent DIR   where the system roots are made\n"
          "  --out DIR      where the table and the growth data go\n"
          "\n"
          "Exit status: 0 when every figure was taken (every figure asked for,\n"
          "with --only or --max-attributes), 1 when one could not be or a key\n"
          "was lost, 2 on a usage error.  Missed goals are shown "
          "in the table,\n"
          "not in the exit status.\n");
}

}  // namespace
}  // namespace zemdb_bench

int main(int argc, char **argv) {
  using namespace zemdb_bench;
  std::string daemon = ZEMDB_BENCH_DAEMON;
  std::string parent = "/dev/shm";
  std::string out_dir = ".";
  std::string only = ".*";
  long max_attributes = kSizes[2];
  // Our own options first; the rest goes to Google Benchmark.
  std::vector<char *> rest = {argv[0]};
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  rest.push_back(interleave);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *opt) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "zemdb_bench: %s needs a value\n", opt);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--quick") {
      settings.repetitions = 3;
      settings.min_time = 0.01;
      settings.concurrency_repetitions = 1;
    } else if (a == "--repetitions") {
      settings.repetitions = atoi(value("--repetitions"));
      if (settings.repetitions < 1) settings.repetitions = 1;
    } else if (a == "--min-time") {
      settings.min_time = atof(value("--min-time"));
    } else if (a == "--only") {
      only = value("--only");
    } else if (a == "--max-attributes") {
      max_attributes = atol(value("--max-attributes"));
    } else if (a == "--daemon") {
      daemon = value("--daemon");
    } else if (a == "--parent") {
      parent = value("--parent");
    } else if (a == "--out") {
      out_dir = value("--out");
    } else if (a.rfind("--benchmark_", 0) == 0) {
      rest.push_back(argv[i]);
    } else {
      fprintf(stderr, "zemdb_bench: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  if (max_attributes >= kMillion) kSizes.push_back(kMillion);
  const bool partial = only != ".*" || max_attributes < kSizes[2];
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());

  Context context;
  ctx = &context;
  std::string error;
  if (!set_up(daemon, parent, max_attributes, &error)) {
    fprintf(stderr, "zemdb_bench: %s\n", error.c_str());
    return 1;
  }
  const std::string &root = ctx->systems.front().standin.root();
  benchmark::AddCustomContext(
      "system roots", parent + (is_tmpfs(root) ? " (tmpfs)" : " (not tmpfs)"));
  // The first library calls of the process.
  std::vector<HeapFigure> heap = heap_pass();
  for (System &s : ctx->systems) {
    use(s);
    if (!populate(s, &error)) {
      fprintf(stderr, "zemdb_bench: %s\n", error.c_str());
      return 1;
    }
    fprintf(stderr, "zemdb_bench: a database of %s attributes\n",
            with_commas(s.size).c_str());
  }
  // The library's reads, each system's in a process of its own.
  const bool reads = std::regex_search("get_value", std::regex(only));
  bool smallest = true;
  for (System &s : ctx->systems) {
    if (!reads) break;
    if (!run_read_bench(s, smallest, &error)) {
      fprintf(stderr, "zemdb_bench: %s\n", error.c_str());
      return 1;
    }
    smallest = false;
  }
  register_benchmarks();

  MedianReporter reporter;
  for (System &s : ctx->systems)
    for (const auto &[name, value] : s.reads)
      reporter.add(sized(s.size, name), value);
  benchmark::RunSpecifiedBenchmarks(&reporter,
                                    "^db[0-9]+/(" + only + ")(/|$)");
  std::vector<std::pair<long, Memory>> memory;
  for (System &s : ctx->systems)
    memory.emplace_back(s.size, process_memory(s.standin.pid()));
  benchmark::RunSpecifiedBenchmarks(&reporter, "^(" + only + ")/processes:");
  benchmark::Shutdown();

  std::vector<Row> rows = build_table(reporter, memory, heap);
  std::cout << "\n";
  print_table(std::cout, rows);
  std::ofstream table(out_dir + "/table.md");
  print_table(table, rows);
  write_growth(out_dir + "/growth.dat", reporter);

  int status = 0;
  for (const auto &[name, message] : reporter.errors()) {
    fprintf(stderr, "zemdb_bench: %s: %s\n", name.c_str(), message.c_str());
    status = 1;
  }
  if (ctx->lost_keys != 0 || ctx->failed_creations != 0) status = 1;
  // A partial run leaves rows empty on purpose; a benchmark that ran and
  // failed is among the errors above.
  if (!partial)
    for (const Row &row : rows)
      if (!row.measured) status = 1;
  sys().standin.stop();
  unlink(ctx->root_link.c_str());
  rmdir(ctx->root_link.substr(0, ctx->root_link.rfind('/')).c_str());
  return status;
}
