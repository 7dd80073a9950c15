// write_bench.cc: zemdb_write_bench, what a value write and a command cost
// beside their floors, on a daemon of its own or on a running one:
//   set_value   zemdb_set_value, and the temporary-file floor (open a new
//               file, write the value, close, rename it over the old one) on
//               the file system of the system root;
//   writers     the writes per second of 1 and of 4 writer processes, each
//               on a key of its own;
//   get         one `zemdb get KEY` per invocation (fork, exec, wait), and
//               `sysctl -n kernel.ostype` the same way.
// Each figure is taken with every process on one CPU ("pinned", the
// daemon too) and as the scheduler places them.  Medians of repetitions
// interleaved with their floors.  Usage:
//   zemdb_write_bench [--root ROOT | --parent DIR] [--tool PATH]
//                     [--repeats N] [--json]
// --root: a system root a zemdbd already serves (its pid file names it);
// else a fresh one under DIR (default /dev/shm) with a daemon of its own.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zemdb.h"
#include "zemdb_testing.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "zemdb_write_bench: %s\n", what.c_str());
  exit(1);
}

// Every process of the run on one CPU while alive, the daemon's affinity
// given back at its end.
class Pin {
 public:
  Pin(pid_t daemon, bool on) : daemon_(daemon), on_(on) {
    if (!on_) return;
    sched_getaffinity(0, sizeof(self_), &self_);
    sched_getaffinity(daemon_, sizeof(saved_), &saved_);
    int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0 ||
        sched_setaffinity(daemon_, sizeof(one), &one) != 0)
      die("cannot pin the processes to one CPU");
  }
  ~Pin() {
    if (!on_) return;
    sched_setaffinity(daemon_, sizeof(saved_), &saved_);
    sched_setaffinity(0, sizeof(self_), &self_);
  }

 private:
  pid_t daemon_;
  bool on_;
  cpu_set_t self_, saved_;
};

constexpr char kValue[] = "1500";
constexpr int kBatch = 2000;

// Seconds per zemdb_set_value of key, over a batch.
double set_value_once(const std::string &key) {
  const double t0 = now();
  for (int i = 0; i < kBatch; i++)
    if (zemdb_set_value(key.c_str(), kValue, sizeof(kValue) - 1) != ZEMDB_OK)
      die("zemdb_set_value " + key + " failed");
  return (now() - t0) / kBatch;
}

// Seconds per temporary-file write and rename in dir, over a batch.
double temp_file_once(const std::string &dir) {
  const std::string tmp = dir + "/.value.tmp", file = dir + "/value";
  const double t0 = now();
  for (int i = 0; i < kBatch; i++) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, kValue, sizeof(kValue) - 1) !=
                      static_cast<ssize_t>(sizeof(kValue) - 1))
      die("temporary file in " + dir);
    close(fd);
    if (rename(tmp.c_str(), file.c_str()) != 0) die("rename in " + dir);
  }
  return (now() - t0) / kBatch;
}

// Writes per second of `writers` processes writing for `seconds`, each on
// its own key.
double writers_once(int writers, double seconds) {
  int pipes[2];
  if (pipe(pipes) != 0) die("pipe");
  std::vector<pid_t> kids;
  for (int w = 0; w < writers; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(pipes[0]);
      const std::string key = "bench.write.w" + std::to_string(w);
      long n = 0;
      const double end = now() + seconds;
      while (now() < end) {
        if (zemdb_set_value(key.c_str(), kValue, sizeof(kValue) - 1) !=
            ZEMDB_OK)
          _exit(1);
        n++;
      }
      _exit(write(pipes[1], &n, sizeof(n)) == sizeof(n) ? 0 : 1);
    }
    if (pid < 0) die("fork");
    kids.push_back(pid);
  }
  close(pipes[1]);
  long total = 0;
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a writer failed");
  }
  long n = 0;
  while (read(pipes[0], &n, sizeof(n)) == sizeof(n)) total += n;
  close(pipes[0]);
  return static_cast<double>(total) / seconds;
}

// Seconds per run of argv (stdout to /dev/null), over a batch.
double command_once(const std::vector<const char *> &argv, int runs) {
  const double t0 = now();
  for (int i = 0; i < runs; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      die(std::string(argv[0]) + " failed");
  }
  return (now() - t0) / runs;
}

pid_t read_pid(const std::string &root) {
  std::ifstream in(root + "/var/run/zemdbd.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) die("no zemdbd pid file under " + root);
  return static_cast<pid_t>(pid);
}

struct Row {
  std::string what, mode;
  double value, floor;
  std::string unit, floor_text;
};

}  // namespace

int main(int argc, char **argv) {
  std::string root, parent = "/dev/shm", tool, sysctl = "/usr/sbin/sysctl";
  int repeats = 9;
  bool json = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--root") root = next();
    else if (a == "--parent") parent = next();
    else if (a == "--tool") tool = next();
    else if (a == "--repeats") repeats = std::max(1, atoi(next().c_str()));
    else if (a == "--json") json = true;
    else if (a == "-h" || a == "--help") {
      printf("usage: zemdb_write_bench [--root ROOT | --parent DIR] "
             "[--tool PATH] [--repeats N] [--json]\n");
      return 0;
    } else {
      die("unknown argument " + a);
    }
  }
#ifdef ZEMDB_WRITE_BENCH_TOOL
  if (tool.empty()) tool = ZEMDB_WRITE_BENCH_TOOL;
#endif
  std::unique_ptr<zemdb_testing::Daemon> own;
  if (root.empty()) {
#ifdef ZEMDB_BENCH_DAEMON
    own.reset(new zemdb_testing::Daemon(ZEMDB_BENCH_DAEMON, parent));
#else
    own.reset(new zemdb_testing::Daemon("", parent));
#endif
    if (!own->start()) die(own->last_error());
    root = own->root();
  }
  setenv("ZEMDB_ROOT", root.c_str(), 1);
  const pid_t daemon = read_pid(root);
  const std::string key = "bench.write.k";
  if (!zemdb_check_presence(key.c_str()) &&
      zemdb_add_attribute(key.c_str(), kValue, sizeof(kValue) - 1, 0) !=
          ZEMDB_OK)
    die("cannot create " + key);
  for (int w = 0; w < 4; w++) {
    const std::string k = "bench.write.w" + std::to_string(w);
    if (!zemdb_check_presence(k.c_str()) &&
        zemdb_add_attribute(k.c_str(), kValue, sizeof(kValue) - 1, 0) !=
            ZEMDB_OK)
      die("cannot create " + k);
  }
  std::string floor_dir = root + "/write-bench-floor.XXXXXX";
  if (mkdtemp(floor_dir.data()) == nullptr) die("mkdtemp under " + root);

  std::vector<Row> rows;
  for (const bool pinned : {true, false}) {
    const std::string mode = pinned ? "pinned" : "placed";
    Pin pin(daemon, pinned);
    std::vector<double> sv, tf, one, four, get, ref;
    const std::string full = "hw.product.zem.config." + key;
    for (int r = 0; r < repeats; r++) {
      sv.push_back(set_value_once(key));
      tf.push_back(temp_file_once(floor_dir));
      one.push_back(writers_once(1, 0.3));
      four.push_back(writers_once(4, 0.3));
      if (!tool.empty())
        get.push_back(command_once({tool.c_str(), "get", key.c_str(), nullptr}, 50));
      ref.push_back(command_once({sysctl.c_str(), "-n", "kernel.ostype", nullptr}, 50));
    }
    rows.push_back({"zemdb_set_value", mode, median(sv) * 1e6, median(tf) * 1e6,
                    "us", "temporary file write + rename"});
    rows.push_back({"4 writer processes, writes per second in all", mode,
                    median(four), median(one), "/s", "1 writer process"});
    if (!tool.empty())
      rows.push_back({"zemdb get, per invocation", mode, median(get) * 1e6,
                      median(ref) * 1e6, "us", "sysctl -n kernel.ostype"});
  }
  std::string cleanup = floor_dir + "/value";
  unlink(cleanup.c_str());
  rmdir(floor_dir.c_str());

  for (const Row &r : rows) {
    const double ratio = r.floor > 0 ? r.value / r.floor : 0;
    if (json)
      printf("{\"what\":\"%s\",\"mode\":\"%s\",\"value\":%.2f,\"floor\":%.2f,"
             "\"unit\":\"%s\",\"floor_is\":\"%s\",\"ratio\":%.3f}\n",
             r.what.c_str(), r.mode.c_str(), r.value, r.floor, r.unit.c_str(),
             r.floor_text.c_str(), ratio);
    else
      printf("%-46s %-7s %10.2f %-3s  floor %10.2f (%s)  ratio %.2f\n",
             r.what.c_str(), r.mode.c_str(), r.value, r.unit.c_str(), r.floor,
             r.floor_text.c_str(), ratio);
  }
  return 0;
}
