// main.cc: the stand-in kernel's main: options, the pid file, detaching,
// and the clean stop.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "check.h"
#include "control.h"
#include "db.h"
#include "fault.h"
#include "index.h"
#include "instance.h"
#include "log.h"
#include "server.h"
#include "standin/layout.h"
#include "watch.h"

#ifndef ZEMDB_VERSION
#define ZEMDB_VERSION "unknown"
#endif

namespace {

constexpr int kExitUsage = 2;

void usage(FILE *out) {
  fprintf(out,
          "usage: zemdbd [-fv] [--root DIR] [--writers GROUP] [--node NAME]...\n"
          "              [--absent] [--no-rootnode] [--trace FILE]\n"
          "              [--trace-limit SIZE] [--fail RULE]...\n"
          "\n"
          "The stand-in for the kernel's attribute database on Linux: serves\n"
          "the device DIR" ZEMDB_DEVICE_PATH ", sysctl writes and the published tree\n"
          "DIR/" ZEMDBD_TREE_DIR ".\n"
          "\n"
          "  -r, --root DIR       the system root to serve (default /)\n"
          "  -f, --foreground     stay in the foreground, log to stderr\n"
          "                       (otherwise detach once serving, log to syslog)\n"
          "  -w, --writers GROUP  members of GROUP may change the database too\n"
          "                       (the device becomes mode 0660, group GROUP)\n"
          "  -n, --node NAME      also create node NAME, to be chosen as a root\n"
          "                       (repeatable)\n"
          "  -a, --absent         publish hw.re.zemdb_present as 0\n"
          "      --no-rootnode    publish no hw.product.zem.zemdb_rootnode\n"
          "  -t, --trace FILE     append one JSON line per record and write\n"
          "      --trace-limit SIZE  stop tracing once FILE holds SIZE bytes\n"
          "                       (K, M, G suffixes; default 16M; 0: no limit)\n"
          "  -F, --fail RULE      fail, delay or drop matching requests\n"
          "                       (repeatable; RULE is 'WHAT KEY HOW [WHEN]...',\n"
          "                       see zemdbd(8))\n"
          "  -v, --verbose        log debug messages too\n"
          "  -h, --help           show this help and exit\n"
          "  -V, --version        show the version and exit\n"
          "\n"
          "Exit status: 0 after SIGTERM or SIGINT, 1 on a failure, 2 on a\n"
          "usage error.\n");
}

[[noreturn]] void usage_error(const char *fmt, const char *arg) {
  fprintf(stderr, "zemdbd: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry 'zemdbd --help' for more information.\n");
  exit(kExitUsage);
}

// A size in bytes with an optional K, M or G (powers of 1024).
bool parse_size(const char *s, unsigned long long *out) {
  char *end = nullptr;
  errno = 0;
  if (*s < '0' || *s > '9') return false;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0) return false;
  unsigned shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (shift != 0) end++;
  if (*end != '\0' || v > (~0ull >> shift)) return false;
  *out = v << shift;
  return true;
}

bool parse_group(const char *name, gid_t *gid) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(name, &end, 10);
  if (*name != '\0' && *end == '\0' && errno == 0 &&
      v < static_cast<unsigned long>(static_cast<gid_t>(-1))) {
    *gid = static_cast<gid_t>(v);
    return true;
  }
  struct group *gr = getgrnam(name);
  if (gr == nullptr) return false;
  *gid = gr->gr_gid;
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  enum { kOptNoRootnode = 256, kOptTraceLimit };
  static const struct option longopts[] = {
      {"root", required_argument, nullptr, 'r'},
      {"foreground", no_argument, nullptr, 'f'},
      {"writers", required_argument, nullptr, 'w'},
      {"node", required_argument, nullptr, 'n'},
      {"absent", no_argument, nullptr, 'a'},
      {"no-rootnode", no_argument, nullptr, kOptNoRootnode},
      {"trace", required_argument, nullptr, 't'},
      {"trace-limit", required_argument, nullptr, kOptTraceLimit},
      {"fail", required_argument, nullptr, 'F'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};

  ZemdbdOptions options;
  ZemdbdFaults faults;
  bool foreground = false;
  int verbose = 0;
  int ch;
  opterr = 0;
  while ((ch = getopt_long(argc, argv, ":r:fw:n:at:F:vhV", longopts, nullptr)) !=
         -1) {
    switch (ch) {
      case 'r':
        options.root = optarg;
        break;
      case 'f':
        foreground = true;
        break;
      case 'w':
        if (!parse_group(optarg, &options.writers))
          usage_error("--writers: no such group: %s", optarg);
        options.have_writers = true;
        break;
      case 'n':
        if (!zemdbd_normalize_name(optarg, nullptr, nullptr))
          usage_error("--node: not a valid node name: %s", optarg);
        options.nodes.emplace_back(optarg);
        break;
      case 'a':
        options.absent = true;
        break;
      case kOptNoRootnode:
        options.no_rootnode = true;
        break;
      case 't':
        options.trace = optarg;
        break;
      case kOptTraceLimit:
        if (!parse_size(optarg, &options.trace_limit))
          usage_error("--trace-limit: not a size: %s", optarg);
        break;
      case 'F': {
        std::string error;
        if (faults.add(optarg, &error) == 0)
          usage_error("--fail: %s", error.c_str());
        break;
      }
      case 'v':
        verbose++;
        break;
      case 'h':
        usage(stdout);
        return 0;
      case 'V':
        printf("zemdbd %s\n", ZEMDB_VERSION);
        return 0;
      case ':':
        usage_error("option requires an argument: %s", argv[optind - 1]);
      default:
        usage_error("unknown option: %s", argv[optind - 1]);
    }
  }
  if (optind < argc) usage_error("unexpected argument: %s", argv[optind]);
  if (options.root.empty()) usage_error("--root: empty directory name%s", "");
  if (!options.trace.empty() && options.trace[0] != '/') {
    // Detaching changes to "/"; the trace stays where the caller meant.
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) != nullptr)
      options.trace = std::string(cwd) + "/" + options.trace;
  }

  log_init(1, verbose);
  umask(022);
  zemdbd_catch_signals();

  std::string error;
  int root_fd = zemdbd_open_root(options.root, &error);
  if (root_fd < 0) fatalx("--root %s", error.c_str());
  if (!zemdbd_check_root(root_fd, options.root, &error))
    fatalx("%s", error.c_str());
  int pid_fd = zemdbd_lock_pid_file(root_fd, options.root);

  // No reader answers from an index file an earlier daemon left.
  ZemdbdIndex::retire_left(root_fd);
  // What a clean stop left for this start, taken before the tree changes.
  const int summary_fd = ZemdbdIndex::take_summary(root_fd);
  // The clean-up of what a killed daemon left is the index build's walk.
  options.tidy_later = true;
  // What can fail comes first; the tree is published last, so that a failed
  // start leaves a stopped tree stopped.  A detaching parent returns only
  // after this, so the tree reads at once.
  std::unique_ptr<ZemdbdDb> db = ZemdbdDb::prepare(options, &error);
  if (!db) fatalx("%s", error.c_str());
  ZemdbdListeners listeners =
      zemdbd_listen(db->root_fd(), options.have_writers, options.writers);
  db->set_faults(&faults);
  ZemdbdWatch watch(*db);
  ZemdbdControl control(*db, faults, options.have_writers, options.writers);
  ZemdbdIndex index(db->root_fd());
  index.listen();
  if (!db->publish(&error)) {
    zemdbd_unlink_sockets(root_fd);
    ZemdbdWatch::unlink_socket(root_fd);
    ZemdbdControl::unlink_socket(root_fd);
    ZemdbdIndex::unlink_socket(root_fd);
    fatalx("%s", error.c_str());
  }
  // Told of every change from the first on, also while it is built.
  db->observe(&index);
  // After the index: a watcher told of a change reads it there already.
  db->observe(&watch);

  if (foreground)
    zemdbd_write_pid(pid_fd, getpid());
  else
    zemdbd_detach(pid_fd);
  if (chdir("/") != 0) fatal("chdir /");
  // Live in the process that serves, whose death the kernel tells readers.
  index.serve();
  // The index of the published tree, built on a thread of the process that
  // serves while it serves; until it is handed out, reads go to the tree.
  index.start_build(*db, summary_fd);
  zemdbd_notify_ready(getpid());
  log_info("serving %s", options.root.c_str());

  zemdbd_serve(*db, listeners);

  // New clients find no device before the tree goes aside, and the pid
  // file stays (emptied) so that its lock never changes hands mid-way.
  zemdbd_unlink_sockets(root_fd);
  ZemdbdWatch::unlink_socket(root_fd);
  ZemdbdControl::unlink_socket(root_fd);
  ZemdbdIndex::unlink_socket(root_fd);
  // A build that has not ended is given up: the next start builds anew.
  index.stop_build();
  // Nothing changes any more: what the index holds, and what each entry of
  // the tree is, for the next start; kept only once the tree is stopped.
  const bool summary = index.write_summary(db->tree_fd());
  index.withdraw();
  ZemdbdIndex::keep_summary(root_fd, db->unpublish() && summary);
  if (ftruncate(pid_fd, 0) != 0) log_warn("cannot empty the pid file");
  db.reset();
  close(pid_fd);
  return 0;
}
