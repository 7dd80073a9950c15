// read_bench.cc: the library's reads of one system, in a process of their
// own (the library fixes its system root and maps that root's index), for
// zemdb_bench: one key, random keys, a deep key, their floors, a process's
// first reads, the index's size, what it holds and a reader's resident
// pages of it, torn values.
//
// Usage: zemdb_read_bench --population P [--repetitions N] [--min-time S]
//                         [--torn] [--first-reads]
// with ZEMDB_ROOT naming the system's root, whose database holds the
// attributes pop.gG.aN (N < P, G = N / 1000) and the bench's fixtures.
// Prints one "name value" line per figure: medians in nanoseconds, sizes in
// bytes, counts.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "floors.h"
#include "standin/index.h"
#include "standin/layout.h"
#include "timing.h"
#include "zemdb.h"

using zemdb_bench::bare_file_read;
using zemdb_bench::median;
using zemdb_bench::now_ns;

namespace {

constexpr char kReadKey[] = "bench.read.v";
constexpr char kDeepKey[] =
    "bench.c01.c02.c03.c04.c05.c06.c07.c08.c09.c10.c11.c12.c13.seed";
constexpr char kTornKey[] = "bench.torn.v";
constexpr char kRoot[] = "hw.product.zem.config";
constexpr char kProcSysFile[] = "/proc/sys/kernel/ostype";
constexpr size_t kRandomKeys = 65536;
constexpr int kFirstReadRuns = 31;
constexpr long kTornReads = 1000000;

std::string pop_key(long n) {
  return "pop.g" + std::to_string(n / 1000) + ".a" + std::to_string(n);
}

// Medians of ns per call of each op, the ops interleaved in a new order in
// every repetition, so that a noisy moment hits all of them alike.
struct Op {
  const char *name;
  std::function<bool()> call;
  std::vector<double> samples;
};

bool run(std::vector<Op> &ops, int repetitions, double min_time_ns) {
  std::mt19937 rng(1);
  // One repetition first that counts for nothing: the pages of the index
  // the random keys reach are mapped in then, not in the first timed one.
  for (int r = -1; r < repetitions; r++) {
    std::vector<size_t> order(ops.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      Op &op = ops[i];
      long calls = 0;
      const double begin = now_ns();
      double end;
      do {
        for (int k = 0; k < 256; k++)
          if (!op.call()) {
            fprintf(stderr, "zemdb_read_bench: %s failed\n", op.name);
            return false;
          }
        calls += 256;
        end = now_ns();
      } while (end - begin < min_time_ns);
      if (r >= 0) op.samples.push_back((end - begin) / static_cast<double>(calls));
    }
  }
  return true;
}

// The index's mapping in this process: its Rss in KiB (-1 if none), and,
// from its header, the memfd's size and the bytes of the live names,
// values and entries it holds.
struct IndexMapping {
  long rss_kib = -1;
  uint64_t size = 0;
  uint64_t content = 0;
};
IndexMapping index_mapping() {
  IndexMapping m;
  FILE *f = fopen("/proc/self/smaps", "re");
  if (f == nullptr) return m;
  char line[4096];
  bool in_index = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    // A mapping's first line begins with its address; its fields with a
    // capital letter.
    if ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f')) {
      in_index = strstr(line, "memfd:" ZEMDB_INDEX_MEMFD_NAME) != nullptr;
      unsigned long start = 0;
      if (in_index && m.size == 0 && sscanf(line, "%lx-", &start) == 1) {
        const auto *h = reinterpret_cast<const zemdb_index_header *>(start);
        if (h->magic == ZEMDB_INDEX_MAGIC && h->generation != 0) {
          m.size = h->file_size;
          m.content = h->content;
        }
      }
      continue;
    }
    long kib;
    if (in_index && sscanf(line, "Rss: %ld kB", &kib) == 1)
      m.rss_kib = (m.rss_kib < 0 ? 0 : m.rss_kib) + kib;
  }
  fclose(f);
  return m;
}

// A process's first calls, each in a fresh child: the first (the support
// flag, the root's name and the value: three reads through the file), the
// second (one more through the file), the seventh (whose read, the
// process's ninth, maps the index) and the eighth (from the index).
void first_reads() {
  constexpr int kCalls = 8;
  std::vector<double> t[kCalls];
  for (int i = 0; i < kFirstReadRuns; i++) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_t child = fork();
    if (child == 0) {
      close(p[0]);
      double out[kCalls];
      char buf[ZEMDB_VALUE_MAX];
      for (int c = 0; c < kCalls; c++) {
        double b = now_ns();
        int rc = zemdb_get_value(kReadKey, buf, sizeof(buf));
        out[c] = rc == ZEMDB_OK ? now_ns() - b : -1;
      }
      (void)!write(p[1], out, sizeof(out));
      _exit(0);
    }
    close(p[1]);
    double in[kCalls];
    ssize_t n = read(p[0], in, sizeof(in));
    close(p[0]);
    waitpid(child, nullptr, 0);
    if (n != static_cast<ssize_t>(sizeof(in))) continue;
    for (int c = 0; c < kCalls; c++)
      if (in[c] >= 0) t[c].push_back(in[c]);
  }
  printf("first_call %.1f\n", median(t[0]));
  printf("second_call %.1f\n", median(t[1]));
  printf("mapping_call %.1f\n", median(t[6]));
  printf("after_mapping_call %.1f\n", median(t[7]));
}

// Another process rewrites kTornKey through the library without pause,
// between two values of different lengths; kTornReads reads through the
// library count the values that are neither whole.
void torn_reads() {
  const std::string a(40, 'a'), b(3000, 'b');
  if (zemdb_check_presence(kTornKey) != 1 &&
      zemdb_add_attribute(kTornKey, a.data(), a.size(), 1) != ZEMDB_OK) {
    fprintf(stderr, "zemdb_read_bench: cannot make %s\n", kTornKey);
    return;
  }
  int p[2];
  if (pipe(p) != 0) return;
  pid_t writer = fork();
  if (writer == 0) {
    close(p[0]);
    long writes = 0;
    bool told = false;
    for (;;) {
      const std::string &v = (writes & 1) ? b : a;
      if (zemdb_set_value(kTornKey, v.data(), v.size()) != ZEMDB_OK) _exit(1);
      writes++;
      if (!told && writes >= 2) {
        (void)!write(p[1], "x", 1);  // both values were written once
        told = true;
      }
    }
  }
  close(p[1]);
  char c;
  if (read(p[0], &c, 1) != 1) {
    fprintf(stderr, "zemdb_read_bench: the writer failed\n");
    waitpid(writer, nullptr, 0);
    return;
  }
  close(p[0]);
  static char buf[4096];
  long torn = 0, as = 0, bs = 0;
  for (long i = 0; i < kTornReads; i++) {
    memset(buf, 0, 64);
    if (zemdb_get_value(kTornKey, buf, sizeof(buf)) != ZEMDB_OK) {
      torn++;
      continue;
    }
    // The library returns no length: a value is whole when it is 40 a's
    // then zeros, or 3000 b's.
    if (buf[0] == 'a') {
      bool whole = true;
      for (size_t j = 0; j < a.size(); j++) whole = whole && buf[j] == 'a';
      whole = whole && buf[a.size()] != 'a' && buf[a.size()] != 'b';
      whole ? as++ : torn++;
    } else if (buf[0] == 'b') {
      bool whole = true;
      for (size_t j = 0; j < b.size(); j++) whole = whole && buf[j] == 'b';
      whole ? bs++ : torn++;
    } else {
      torn++;
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  printf("torn %ld\n", torn);
  printf("torn_reads %ld\n", kTornReads);
  printf("torn_seen_a %ld\n", as);
  printf("torn_seen_b %ld\n", bs);
}

}  // namespace

int main(int argc, char **argv) {
  long population = 0;
  int repetitions = 15;
  double min_time = 0.05;
  bool torn = false, first = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "zemdb_read_bench: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--population") population = atol(value());
    else if (a == "--repetitions") repetitions = std::max(1, atoi(value()));
    else if (a == "--min-time") min_time = atof(value());
    else if (a == "--torn") torn = true;
    else if (a == "--first-reads") first = true;
    else {
      fprintf(stderr, "zemdb_read_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const char *root = getenv("ZEMDB_ROOT");
  if (root == nullptr) {
    fprintf(stderr, "zemdb_read_bench: ZEMDB_ROOT names no system\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before any library call of this process: children that start fresh.
  if (first) first_reads();

  std::vector<std::string> keys;
  std::vector<std::string> files;
  std::mt19937_64 rng(12345);
  const std::string tree = std::string(root) + "/" ZEMDBD_TREE_DIR + "/";
  auto file_of = [&](const std::string &key) {
    std::string f = tree + kRoot + "." + key;
    for (size_t i = tree.size(); i < f.size(); i++)
      if (f[i] == '.') f[i] = '/';
    return f;
  };
  if (population > 0) {
    for (size_t i = 0; i < kRandomKeys; i++) {
      long n = static_cast<long>(rng() % static_cast<unsigned long>(population));
      keys.push_back(pop_key(n));
      files.push_back(file_of(keys.back()));
    }
  }
  const std::string read_file = file_of(kReadKey);
  static char buf[ZEMDB_VALUE_MAX];
  size_t next = 0, next_file = 0;
  std::vector<Op> ops = {
      {"get_value", [] { return zemdb_get_value(kReadKey, buf, sizeof(buf)) == ZEMDB_OK; }, {}},
      {"check_presence", [] { return zemdb_check_presence(kReadKey) == 1; }, {}},
      {"get_value_deep", [] { return zemdb_get_value(kDeepKey, buf, sizeof(buf)) == ZEMDB_OK; }, {}},
      {"file_read", [&] { return bare_file_read(read_file.c_str(), buf, sizeof(buf)) > 0; }, {}},
      {"proc_read", [] { return bare_file_read(kProcSysFile, buf, sizeof(buf)) > 0; }, {}},
  };
  if (!keys.empty()) {
    ops.push_back({"get_value_random", [&] {
                     const std::string &k = keys[next++ & (kRandomKeys - 1)];
                     return zemdb_get_value(k.c_str(), buf, sizeof(buf)) == ZEMDB_OK;
                   }, {}});
    ops.push_back({"file_read_random", [&] {
                     const std::string &f = files[next_file++ & (kRandomKeys - 1)];
                     return bare_file_read(f.c_str(), buf, sizeof(buf)) > 0;
                   }, {}});
  }
  if (!run(ops, repetitions, min_time * 1e9)) return 1;
  for (const Op &op : ops) printf("%s %.2f\n", op.name, median(op.samples));

  const IndexMapping m = index_mapping();
  if (m.size > 0) {
    printf("index_bytes %llu\n", static_cast<unsigned long long>(m.size));
    printf("index_content_bytes %llu\n",
           static_cast<unsigned long long>(m.content));
  }
  printf("reader_index_rss_kib %ld\n", m.rss_kib);
  if (population > 0) {
    // Every key once: the most of the index a reader can have resident.
    for (long n = 0; n < population; n++)
      (void)zemdb_get_value(pop_key(n).c_str(), buf, sizeof(buf));
    printf("reader_index_rss_all_kib %ld\n", index_mapping().rss_kib);
  }
  if (torn) torn_reads();
  return 0;
}
