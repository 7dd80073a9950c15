// start_bench.cc: what a start of zemdbd costs at a size: the time until a
// value write is answered (a first start on a tree written by hand, a start
// after a clean stop, a start after SIGKILL), and until the read index is
// handed out (built while the daemon serves; every start waits for it, so
// that each clean stop leaves what a daemon that ran leaves), the daemon's
// peak resident memory, the system calls of each start per entry (with --strace), and
// the tree's bytes per attribute on the file system under --parent.
//
//   zemdb_start_bench --parent DIR [--attributes N[,N...]] [--per-node K]
//                     [--strace] [--zemdbd PATH]
//
// Each size gets a fresh system root under DIR.  The tree is written by
// hand (one node per K attributes, each a file of 13 bytes with no type
// code), as someone would make one before a first start.  The bytes per
// attribute are the file system's blocks in use (statfs, what df shows)
// before and after (the read index is in memory, not on it): give a tmpfs
// of its own as DIR (bench/start_run does) for figures no one else's files
// disturb.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standin.h"
#include "launch.h"
#include "standin/layout.h"
#include "standin/wire.h"

namespace {

constexpr char kValue[] = "value-0000000";  // 13 bytes
constexpr size_t kValueLength = sizeof(kValue) - 1;
constexpr char kNodePath[] = "hw/product/zem/config/bench";
constexpr char kWriteName[] = "hw.product.zem.config.bench.n0.a0";
// Attributes made through the daemon to measure what its own entries take.
constexpr long kMadeSample = 10000;

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "zemdb_start_bench: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

void make_dirs(const std::string &path) {
  std::string prefix;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos + 1);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die(prefix);
    pos = slash;
  }
}

// Blocks in use on the file system of path, in bytes.
long long used_bytes(const std::string &path) {
  struct statfs s;
  if (statfs(path.c_str(), &s) != 0) die(path);
  return (long long)(s.f_blocks - s.f_bfree) * (long long)s.f_bsize;
}

// The tree as written by hand: n attributes, per_node to a node.
void write_tree(const std::string &tree, long n, long per_node) {
  const std::string base = tree + "/" + kNodePath;
  make_dirs(base);
  int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) die(base);
  for (long node = 0; node * per_node < n; node++) {
    const std::string name = "n" + std::to_string(node);
    if (mkdirat(base_fd, name.c_str(), 0755) != 0) die(name);
    int dir = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die(name);
    for (long a = 0; a < per_node && node * per_node + a < n; a++) {
      const std::string attr = "a" + std::to_string(a);
      int fd = openat(dir, attr.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0644);
      if (fd < 0 || write(fd, kValue, kValueLength) != ssize_t(kValueLength))
        die(attr);
      close(fd);
    }
    close(dir);
  }
  close(base_fd);
}

struct Daemon {
  pid_t pid = -1;
  std::string root;
  double index_ms = -1;  // from just before the start until the index is handed out
};

// Starts the daemon in the foreground on root (under strace -c -f when
// trace names a file) and returns once a value write is answered with
// success; *ms gets the time that took.
Daemon start(const std::string &zemdbd, const std::string &root,
             const std::string &trace, double *ms) {
  Daemon d;
  d.root = root;
  const std::string log = root + "/zemdbd.log";
  const double t0 = now_ms();
  d.pid = fork();
  if (d.pid < 0) die("fork");
  if (d.pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      dup2(fd, 1);
    }
    if (trace.empty()) {
      execl(zemdbd.c_str(), "zemdbd", "-f", "--root", root.c_str(),
            static_cast<char *>(nullptr));
    } else {
      execlp("strace", "strace", "-c", "-f", "-o", trace.c_str(),
             zemdbd.c_str(), "-f", "--root", root.c_str(),
             static_cast<char *>(nullptr));
    }
    _exit(127);
  }
  const std::string sock = root + "/" + ZEMDBD_PRIV_SYSCTL_PATH;
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  if (sock.size() >= sizeof(sun.sun_path)) {
    errno = ENAMETOOLONG;
    die(sock);
  }
  memcpy(sun.sun_path, sock.c_str(), sock.size() + 1);
  // The header, then exactly the value's bytes.
  ZemdbdWriteHeader header;
  memset(&header, 0, sizeof(header));
  header.magic = kZemdbdWriteMagic;
  header.length = kValueLength;
  memcpy(header.name, kWriteName, sizeof(kWriteName));
  char message[sizeof(header) + kValueLength];
  memcpy(message, &header, sizeof(header));
  memcpy(message + sizeof(header), kValue, kValueLength);
  int tries = 0;
  for (;;) {
    int status;
    if (waitpid(d.pid, &status, WNOHANG) == d.pid) {
      fprintf(stderr, "zemdb_start_bench: the daemon ended; see %s\n", log.c_str());
      exit(1);
    }
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) die("socket");
    ZemdbdAnswer answer;
    answer.error = -1;
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) == 0 &&
        send(s, &message, sizeof(message), MSG_NOSIGNAL) == ssize_t(sizeof(message)) &&
        recv(s, &answer, sizeof(answer), 0) > 0) {
      if (answer.error == 0) {
        close(s);
        break;
      }
      // Served, and refused: no start makes that right.
      if (answer.error > 0 && answer.error != ENOENT && ++tries > 100) {
        errno = answer.error;
        die(std::string("the value write to ") + kWriteName);
      }
    }
    close(s);
    usleep(200);
  }
  *ms = now_ms() - t0;
  while (!zemdb_launch::index_handed_out(root)) {
    int status;
    if (waitpid(d.pid, &status, WNOHANG) == d.pid) {
      fprintf(stderr, "zemdb_start_bench: the daemon ended; see %s\n", log.c_str());
      exit(1);
    }
    usleep(1000);
  }
  d.index_ms = now_ms() - t0;
  return d;
}

// The daemon's own pid, from its pid file (under strace, the child is
// strace).
pid_t daemon_pid(const Daemon &d) {
  FILE *f = fopen((d.root + "/" + ZEMDBD_PID_PATH).c_str(), "re");
  long pid = 0;
  if (f != nullptr) {
    if (fscanf(f, "%ld", &pid) != 1) pid = 0;
    fclose(f);
  }
  return pid > 0 ? pid_t(pid) : d.pid;
}

// Stops the daemon with sig and waits for it: the time that took.
double stop(Daemon *d, int sig) {
  const double t0 = now_ms();
  kill(daemon_pid(*d), sig);
  int status;
  while (waitpid(d->pid, &status, 0) < 0 && errno == EINTR) {
  }
  d->pid = -1;
  return now_ms() - t0;
}

// The system calls of a traced run: strace -c's total line.
long traced_calls(const std::string &file) {
  FILE *f = fopen(file.c_str(), "re");
  if (f == nullptr) return -1;
  char line[512];
  long calls = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strstr(line, "total") == nullptr) continue;
    // "100.00    0.123456           1    123456      1234 total": the
    // fourth column is the calls.
    double pct, secs;
    long usecs, n;
    if (sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &n) == 4) calls = n;
  }
  fclose(f);
  return calls;
}

void row(long n, const char *what, double ms, const Daemon &d) {
  const zemdb_bench::Memory m = zemdb_bench::process_memory(daemon_pid(d));
  printf("%9ld  %-22s %10.1f  %11.1f  %9.1f\n", n, what, ms, d.index_ms,
         double(m.peak_kib) / 1024.0);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::string parent, zemdbd;
#ifdef ZEMDB_BENCH_DAEMON
  zemdbd = ZEMDB_BENCH_DAEMON;
#endif
  std::vector<long> sizes = {1000, 10000, 100000};
  long per_node = 1000;
  bool trace = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--parent" && next) {
      parent = argv[++i];
    } else if (a == "--zemdbd" && next) {
      zemdbd = argv[++i];
    } else if (a == "--per-node" && next) {
      per_node = atol(argv[++i]);
    } else if (a == "--attributes" && next) {
      sizes.clear();
      for (const char *p = argv[++i]; *p;) {
        char *end;
        sizes.push_back(strtol(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
      }
    } else if (a == "--strace") {
      trace = true;
    } else {
      fprintf(stderr,
              "usage: zemdb_start_bench --parent DIR [--attributes N[,N...]] "
              "[--per-node K] [--strace] [--zemdbd PATH]\n");
      return 2;
    }
  }
  if (parent.empty() || zemdbd.empty() || per_node <= 0) {
    fprintf(stderr, "zemdb_start_bench: --parent and --zemdbd are needed\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  printf("zemdbd starts: %ld attributes to a node, values of %zu bytes, "
         "under %s%s\n",
         per_node, kValueLength, parent.c_str(),
         trace ? " (every start under strace -c -f: its times are strace's)" : "");
  printf("%9s  %-22s %10s  %11s  %9s\n", "attrs", "start", "ms-to-write",
         "ms-to-index", "peak-MiB");
  std::vector<std::string> notes;
  for (long n : sizes) {
    const std::string root = parent + "/start-" + std::to_string(n);
    make_dirs(root);
    const std::string tree = root + "/" + ZEMDBD_STOPPED_DIR;
    const long long before = used_bytes(parent);
    write_tree(tree, n, per_node);
    const long long written = used_bytes(parent);
    // Nodes: bench, n0..., and the four above it.
    const long entries = n + (n + per_node - 1) / per_node + 5;
    auto traced = [&](const char *what) {
      return trace ? root + "/strace-" + what + ".txt" : std::string();
    };
    double ms;
    Daemon d = start(zemdbd, root, traced("first"), &ms);
    row(n, "first, written by hand", ms, d);
    const long long first = used_bytes(parent);
    const double stop_ms = stop(&d, SIGTERM);
    d = start(zemdbd, root, traced("clean"), &ms);
    row(n, "after a clean stop", ms, d);
    stop(&d, SIGKILL);
    d = start(zemdbd, root, traced("kill"), &ms);
    row(n, "after SIGKILL", ms, d);
    stop(&d, SIGTERM);
    // Outside the traced starts: their calls are the starts' alone.
    d = start(zemdbd, root, std::string(), &ms);
    // What the daemon's own attributes take: a sample made over the device.
    const long made = n < kMadeSample ? n : kMadeSample;
    const long long before_made = used_bytes(parent);
    {
      zemdb_bench::DeviceConnection c;
      std::string error;
      if (!c.open(root + "/" + ZEMDBD_DEVICE_PATH, &error)) {
        fprintf(stderr, "zemdb_start_bench: %s\n", error.c_str());
        return 1;
      }
      for (long i = 0; i < made; i++) {
        int rc = c.create({"made", "m" + std::to_string(i / per_node),
                           "a" + std::to_string(i % per_node)},
                          kValue, kValueLength, 7);
        if (rc != 0) {
          errno = rc;
          die("creating an attribute");
        }
      }
    }
    const long long after_made = used_bytes(parent);
    stop(&d, SIGTERM);
    if (trace) {
      // The process's calls are strace's after it ended.
      printf("%9ld  system calls per entry: first %.2f, after a clean stop %.2f, "
             "after SIGKILL %.2f (%ld entries)\n",
             n, double(traced_calls(traced("first"))) / double(entries),
             double(traced_calls(traced("clean"))) / double(entries),
             double(traced_calls(traced("kill"))) / double(entries), entries);
    }
    char note[512];
    snprintf(note, sizeof(note),
             "%9ld  tree bytes per attribute: written by hand %.0f, after the "
             "first start %.0f, made by the daemon %.0f (%ld made); clean stop "
             "%.1f ms",
             n, double(written - before) / double(n),
             double(first - before) / double(n),
             double(after_made - before_made) / double(made), made, stop_ms);
    notes.push_back(note);
    std::string rm = "rm -rf '" + root + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root.c_str());
  }
  for (const std::string &note : notes) printf("%s\n", note.c_str());
  return 0;
}
