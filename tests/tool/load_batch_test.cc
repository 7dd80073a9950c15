// load_batch_test.cc: zemdb load's batches against real stand-ins: a daemon
// that takes none (an earlier release) gets the changes through the
// library, the same tree and output; a daemon killed in the middle of a
// load leaves every entry it answered whole and nothing half made; the
// watchers and the index see every change; a loader that may not change
// the database is refused as it always was.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zemdb.h>

#include "standin/layout.h"
#include "standin/root.h"
#include "standin/wire.h"
#include "tool_run.h"
#include "zemdb_standin.h"

namespace {

using namespace zemdb_tool_test;

// A dump of n attributes, a hundred to a node, with values of their own.
std::string dump_of(int n) {
  std::string text = "node bulk\n";
  for (int i = 0; i < n; ++i) {
    if (i % 100 == 0) text += "node bulk.g" + std::to_string(i / 100) + "\n";
    text += "attr bulk.g" + std::to_string(i / 100) + ".a" + std::to_string(i) + " " +
            std::to_string(i % 7 == 3 ? 4 : i % 7) + " 10 \"v" + std::to_string(100000000 + i) +
            "\"\n";
  }
  return text;
}

// Stands in front of the daemon's privileged device socket as a daemon of
// an earlier release would: a batch is a device message it cannot read
// (answered EINVAL, as such a daemon answers a message of a record's wrong
// length); every other message goes on to the daemon's public device
// socket, and its answer back.
class EarlierDaemon {
 public:
  explicit EarlierDaemon(const Standin &st) : st_(st) {}
  ~EarlierDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  bool start() {
    const std::string path = st_.path(ZEMDBD_PRIV_DEVICE_PATH);
    unlink(path.c_str());
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sun.sun_path)) return false;
    strcpy(sun.sun_path, path.c_str());
    if (bind(listener_, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(listener_, 16) != 0)
      return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  int batches() const { return batches_; }
  int records() const { return records_; }

 private:
  void serve() {
    std::vector<std::pair<int, int>> conns;  // downstream, upstream
    while (!stop_) {
      std::vector<struct pollfd> fds = {{listener_, POLLIN, 0}};
      for (auto &c : conns) fds.push_back({c.first, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int up = zemdb_linux_connect(st_.path(ZEMDBD_DEVICE_PATH).c_str());
        if (fd >= 0 && up >= 0) conns.push_back({fd, up});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto &c = conns[i - 1];
        static char buf[kZemdbdBatchMessageMax];
        const ssize_t n = recv(c.first, buf, sizeof(buf), 0);
        if (n <= 0) {
          close(c.first);
          close(c.second);
          c.first = -1;
          continue;
        }
        ZemdbdBatchHeader h;
        memcpy(&h, buf, std::min(sizeof(h), static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > ZEMDB_REQUEST_SIZE + sizeof(ZemdbdImageTrailer) &&
            h.magic == kZemdbdBatchMagic) {
          ++batches_;
          const ZemdbdAnswer answer = {EINVAL, zemdbd_release(1, 0, 1)};
          send(c.first, &answer, sizeof(answer), MSG_NOSIGNAL);
          continue;
        }
        ++records_;
        char reply[64];
        ssize_t got = -1;
        if (send(c.second, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n)
          got = recv(c.second, reply, sizeof(reply), 0);
        if (got > 0) send(c.first, reply, static_cast<size_t>(got), MSG_NOSIGNAL);
      }
      std::vector<std::pair<int, int>> open;
      for (auto &c : conns)
        if (c.first >= 0) open.push_back(c);
      conns.swap(open);
    }
    for (auto &c : conns) {
      close(c.first);
      close(c.second);
    }
  }

  const Standin &st_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> batches_{0}, records_{0};
};

// A daemon that takes no batches gets every change through the library:
// the same tree, the same output, and the refused batch changed nothing.
TEST(LoadBatches, ADaemonWithoutBatchesGetsEachChangeThroughTheLibrary) {
  const std::string file = dump_of(250) +
                           "node bulk.empty\n"
                           "bulk.g0.extra = changed\n"
                           "attr bulk.long 2 300 \"" + std::string(300, 'x') + "\"\n";
  Standin batched;
  ASSERT_TRUE(batched.start()) << batched.last_error();
  const Result direct = run_tool(batched, {"load"}, Privilege::kCaller, file);
  ASSERT_EQ(direct.code, 0) << direct.err;

  Standin earlier;
  ASSERT_TRUE(earlier.start()) << earlier.last_error();
  EarlierDaemon proxy(earlier);
  ASSERT_TRUE(proxy.start());
  const Result through = run_tool(earlier, {"load"}, Privilege::kCaller, file);
  ASSERT_EQ(through.code, 0) << through.err;
  EXPECT_EQ(through.out, direct.out);
  EXPECT_EQ(through.err, direct.err);
  EXPECT_EQ(proxy.batches(), 1);
  // A node and an attribute request for each attribute at least.
  EXPECT_GT(proxy.records(), 500);
  EXPECT_EQ(zemdb_test::snapshot_tree(earlier.tree()), zemdb_test::snapshot_tree(batched.tree()));
  const Result dump = run_tool(earlier, {"dump"});
  EXPECT_EQ(dump.out, run_tool(batched, {"dump"}).out);
  EXPECT_NE(dump.out.find("attr bulk.g0.extra 0 7 \"changed\"\n"), std::string::npos) << dump.out;
}

// Runs the tool's load of path in the background, its stderr to err.
pid_t spawn_load(const Standin &st, const std::string &path, const std::string &err) {
  const pid_t child = fork();
  if (child != 0) return child;
  setenv("ZEMDB_ROOT", st.root().c_str(), 1);
  const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  execl(ZEMDB_TOOL_PATH, ZEMDB_TOOL_PATH, "load", path.c_str(), static_cast<char *>(nullptr));
  _exit(127);
}

// The daemon killed in the middle of a load: the load says at which line
// it stopped; every entry before that line is there, and every attribute
// there is whole, exactly as its line says.
TEST(LoadBatches, ADaemonKilledInTheMiddleLeavesEveryAnsweredEntryWhole) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  const int n = 20000;
  const std::string file = dump_of(n);
  const std::string path = st.path("bulk.dump"), err = st.path("load.err");
  spit(path, file);
  const pid_t loader = spawn_load(st, path, err);
  // Until some of it is in: the tree's first nodes have entries.
  const std::string first = st.tree_path("hw.product.zem.config.bulk.g3");
  for (int i = 0; i < 20000 && access(first.c_str(), F_OK) != 0; ++i) usleep(100);
  st.kill();
  int status = 0;
  ASSERT_EQ(waitpid(loader, &status, 0), loader);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string said = slurp(err);
  // Loaded whole before the kill is possible on a fast machine: then
  // there is nothing to check but the whole.
  size_t stopped = static_cast<size_t>(-1);
  if (WEXITSTATUS(status) != 0) {
    const std::string at = path + ":";
    ASSERT_EQ(said.rfind("zemdb: " + at, 0), 0u) << said;
    stopped = std::stoul(said.substr(strlen("zemdb: ") + at.size()));
    EXPECT_NE(said.find("the entries of the lines before it are loaded"), std::string::npos)
        << said;
  }
  ASSERT_TRUE(st.start()) << st.last_error();
  const Result dump = run_tool(st, {"dump"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  // Every line of the dump is a line of the file, the file's lines in the
  // file's order up to where the load stopped.
  std::map<std::string, size_t> line_of;
  {
    size_t no = 0, start = 0;
    for (size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
      line_of[file.substr(start, end - start)] = ++no;
  }
  std::vector<bool> seen(line_of.size() + 1, false);
  size_t start = 0;
  for (size_t end; (end = dump.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = dump.out.substr(start, end - start);
    const auto it = line_of.find(line);
    ASSERT_NE(it, line_of.end()) << "not whole, or not of the file: " << line;
    seen[it->second] = true;
  }
  for (size_t no = 1; no < seen.size() && no < stopped; ++no)
    ASSERT_TRUE(seen[no]) << "line " << no << " before the line the load stopped at, " << stopped
                          << ", is missing";
  EXPECT_LT(stopped, seen.size()) << "the daemon was killed after the load: " << said;
}

// The watchers see every change of a batched load, each as its line says
// (one creation holding the value), and the index serves each.
TEST(LoadBatches, WatchersAndTheIndexSeeEachChange) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  ASSERT_TRUE(st.daemon().record_changes()) << st.last_error();
  const std::string file = dump_of(120);
  const Result r = run_tool(st, {"load"}, Privilege::kCaller, file);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> changes;
  ASSERT_TRUE(st.daemon().changes(&changes)) << st.last_error();
  size_t attributes = 0, nodes = 0;
  for (const std::string &c : changes) {
    if (c.rfind("add attr hw.product.zem.config.bulk.", 0) == 0) ++attributes;
    if (c.rfind("add node hw.product.zem.config.bulk", 0) == 0) ++nodes;
    EXPECT_EQ(c.rfind("set ", 0), std::string::npos) << c;
  }
  EXPECT_EQ(attributes, 120u);
  EXPECT_EQ(nodes, 3u);  // bulk, bulk.g0, bulk.g1
  size_t exact = 0;
  for (const std::string &c : changes)
    exact += c.rfind("add attr hw.product.zem.config.bulk.g1.a119 0 10 \"v100000119\" pid ", 0) == 0;
  EXPECT_EQ(exact, 1u);
  // Read through the index (a process's ninth read on maps it).
  const int rc = st.run([] {
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < 120; ++i) {
        char buf[64] = {};
        const std::string key = "bulk.g" + std::to_string(i / 100) + ".a" + std::to_string(i);
        if (zemdb_get_value(key.c_str(), buf, sizeof(buf)) != ZEMDB_OK) return 1;
        if (std::string(buf) != "v" + std::to_string(100000000 + i)) return 2;
      }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A loader that may not change the database goes through the library,
// which refuses it as it always has, and changes nothing.
TEST(LoadBatches, ALoaderThatMayNotWriteIsRefusedAsBefore) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  const zemdb_test::TreeSnapshot before = zemdb_test::snapshot_tree(st.tree());
  const Result r = run_tool(st, {"load"}, Privilege::kUnprivileged, dump_of(5));
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_EQ(r.err, "zemdb: (stdin):3: bulk.g0.a0: cannot create: not permitted; the entries "
                   "of the lines before line 1 are loaded\n");
  EXPECT_EQ(zemdb_test::snapshot_tree(st.tree()), before);
}

}  // namespace
