// watch_test.cc: zemdbd's watch socket and `zemdb watch`: every change in
// the daemon's order with who made it, prefixes, a watcher that falls
// behind, the bound on watchers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_io.h"
#include "watch.h"
#include "standin/layout.h"
#include "standin/wire.h"
#include "zemdb.h"
#include "zemdb_standin.h"

using zemdb_test::DaemonOptions;
using zemdb_test::Privilege;
using zemdb_test::Standin;
using zemdb_test::connect_seqpacket;
using zemdb_test::exchange_message;
using zemdb_test::hex_of;
using zemdb_test::read_file;
using zemdb_test::sysctl_write_message;

namespace {

// A watcher on the socket: -1, or the descriptor once the daemon took it.
int subscribe(const std::string &path, const std::string &prefix, bool json,
              int *error = nullptr) {
  int s = connect_seqpacket(path);
  if (s < 0) return -1;
  ZemdbdWatchRequest req;
  memset(&req, 0, sizeof(req));
  req.magic = kZemdbdWatchMagic;
  req.flags = json ? kZemdbdWatchJson : 0;
  strncpy(req.prefix, prefix.c_str(), sizeof(req.prefix) - 1);
  ZemdbdWatchAnswer a{-1};
  // A daemon that refuses answers at once and hangs up, maybe before the
  // request was sent: its answer is read all the same.
  (void)!send(s, &req, sizeof(req), MSG_NOSIGNAL);
  if (recv(s, &a, sizeof(a), 0) != sizeof(a) || a.error != 0) {
    if (error) *error = a.error;
    close(s);
    return -1;
  }
  return s;
}

// The messages that come within timeout_ms of quiet.
std::vector<std::string> receive(int s, int timeout_ms = 300) {
  std::vector<std::string> out;
  static char buf[256 * 1024];
  for (;;) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<nlohmann::json> receive_json(int s, int timeout_ms = 300) {
  std::vector<std::string> lines;
  for (std::string &m : receive(s, timeout_ms)) {
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.back(), '\n') << m;
    EXPECT_EQ(m.find('\n'), m.size() - 1) << "one line a message: " << m;
    lines.push_back(m);
  }
  return zemdb_test::parse_json_lines(lines);
}

std::string area(const std::string &bytes) {
  std::string a = bytes;
  a.resize(ZEMDB_VALUE_MAX, '\0');
  return a;
}

std::string own_command() {
  std::string comm = read_file("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

class WatchTest : public ::testing::Test {
 protected:
  void TearDown() override { st_.kill(); }
  void start(const std::vector<std::string> &args = {}) {
    DaemonOptions o;
    o.args = args;
    ASSERT_TRUE(st_.start(o)) << st_.last_error();
  }
  std::string watch_path() { return st_.path(ZEMDBD_WATCH_PATH); }
  // Runs fn in a child and tells its pid.
  int run(const std::function<int()> &fn, pid_t *pid,
          Privilege who = Privilege::kCaller) {
    *pid = st_.spawn(fn, who);
    return Standin::wait(*pid);
  }

  Standin st_;
};

TEST_F(WatchTest, EveryChange_InOrder_WithWhoMadeIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  int w = subscribe(watch_path(), "", true);
  ASSERT_GE(w, 0);
  pid_t first, adder, setter, chooser, remover;
  ASSERT_EQ(run([] { return zemdb_add_attribute("a.b.c", "hi", 2, 7); },
                &first),
            ZEMDB_OK);
  // A creation beside it names a and b again: nothing is made, nothing told.
  ASSERT_EQ(run([] { return zemdb_add_attribute("a.b.d", nullptr, 0, 1); },
                &adder),
            ZEMDB_OK);
  ASSERT_EQ(run([] { return zemdb_set_value("a.b.c", "new\0", 4); }, &setter),
            ZEMDB_OK);
  ASSERT_EQ(run([] { return zemdb_set_rootnode("hw.product.zem.config.a"); },
                &chooser),
            ZEMDB_OK);
  ASSERT_EQ(run([] { return zemdb_delete_attribute("a.b.c"); }, &remover),
            ZEMDB_OK);

  const std::string c = "hw.product.zem.config.a.b.c";
  struct Expected {
    const char *event;
    std::string name;
    int type;  // -1: none
    std::string value;
    pid_t pid;
  };
  const std::vector<Expected> expected = {
      {"node_made", "hw.product.zem.config.a", -1, "", first},
      {"node_made", "hw.product.zem.config.a.b", -1, "", first},
      {"attribute_made", c, 7, area("hi"), first},
      {"attribute_made", "hw.product.zem.config.a.b.d", 1, area(""), adder},
      {"value_changed", c, 7, std::string("new\0", 4), setter},
      {"root_chosen", "hw.product.zem.config.a", -1, "", chooser},
      {"removed", c, -1, "", remover},
  };
  std::vector<nlohmann::json> got = receive_json(w);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    const nlohmann::json &j = got[i];
    const Expected &e = expected[i];
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j.value("event", ""), e.event);
    EXPECT_EQ(j.value("name", ""), e.name);
    if (e.type >= 0) {
      EXPECT_EQ(j.value("type", -1), e.type);
      EXPECT_EQ(j.value("value", ""), hex_of(e.value));
      EXPECT_EQ(j.value("len", -1), static_cast<int>(e.value.size()));
    } else {
      EXPECT_FALSE(j.contains("value"));
    }
    EXPECT_EQ(j.value("pid", 0), e.pid);
    EXPECT_EQ(j.value("uid", -1), static_cast<int>(geteuid()));
    EXPECT_EQ(j.value("comm", ""), own_command());
    EXPECT_TRUE(j.contains("time"));
  }
  close(w);
}

TEST_F(WatchTest, Prefix_CoversItsSubtreeOnly_TextLines) {
  ASSERT_NO_FATAL_FAILURE(start());
  int w = subscribe(watch_path(), "hw.product.zem.config.x", false);
  ASSERT_GE(w, 0);
  int all = subscribe(watch_path(), "", false);
  ASSERT_GE(all, 0);
  ASSERT_EQ(st_.run([] {
    return zemdb_add_attribute("xy.k", "no", 2, 1) ||
           zemdb_add_attribute("x.k", "yes", 3, 4) ||
           zemdb_add_attribute("y.k", "no", 2, 1) ||
           zemdb_set_value("x.k", "\x01\x02", 2);
  }), 0);
  std::vector<std::string> lines = receive(w);
  ASSERT_EQ(lines.size(), 3u);
  auto has = [](const std::string &line, const std::string &words) {
    EXPECT_NE(line.find(words), std::string::npos) << line;
  };
  has(lines[0], " node made hw.product.zem.config.x pid ");
  has(lines[1], " attribute made hw.product.zem.config.x.k type 4 value \"yes\" pid ");
  has(lines[2], " value changed hw.product.zem.config.x.k type 4 value 0x0102 pid ");
  for (const std::string &l : lines) {
    has(l, " uid " + std::to_string(geteuid()) + " " + own_command() + "\n");
    EXPECT_EQ(l[4], '-') << l;  // a time first
  }
  EXPECT_EQ(receive(all).size(), 3u + 4u);
  close(w);
  close(all);
}

TEST_F(WatchTest, FaultsAreMarked) {
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "node *.f.g ENOSPC"}));
  int w = subscribe(watch_path(), "", true);
  ASSERT_GE(w, 0);
  pid_t adder;
  ASSERT_EQ(run([] { return zemdb_add_attribute("f.g.h", "v", 1, 1); }, &adder),
            ZEMDB_FAILURE);
  std::vector<nlohmann::json> got = receive_json(w);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value("event", ""), "node_made");
  EXPECT_EQ(got[1].value("event", ""), "fault") << got[1].dump();
  EXPECT_EQ(got[1].value("op", ""), "node");
  EXPECT_EQ(got[1].value("name", ""), "hw.product.zem.config.f.g");
  EXPECT_EQ(got[1]["fault"].value("rule", 0), 1) << got[1].dump();
  EXPECT_EQ(got[1]["fault"].value("errno", 0), ENOSPC);
  EXPECT_EQ(got[1].value("pid", 0), adder);
  close(w);
}

TEST_F(WatchTest, SlowWatcher_NeverSlowsWriters_LosesEventsAndSaysHowMany) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(st_.run([] { return zemdb_add_attribute("slow.v", "0", 1, 1); }),
            ZEMDB_OK);
  int w = subscribe(watch_path(), "", true);
  ASSERT_GE(w, 0);
  // Far more changes than its socket and its queue hold, while it reads
  // nothing; each write is answered all the same.  Each value is padded to
  // 1,000 bytes, a line of more than 2,000.
  constexpr int kWrites = 2000;
  constexpr size_t kLineMin = 2000;
  int s = connect_seqpacket(st_.path(ZEMDBD_SYSCTL_PATH));
  ASSERT_GE(s, 0);
  for (int i = 0; i < kWrites; i++) {
    std::string value = std::to_string(i);
    value.resize(1000, ' ');
    std::string m = sysctl_write_message("hw.product.zem.config.slow.v", value);
    ASSERT_EQ(exchange_message(s, m.data(), m.size()), 0) << i;
  }
  std::vector<nlohmann::json> got = receive_json(w);
  size_t changes = 0, lost_lines = 0;
  unsigned long long lost = 0;
  int last = -1;
  bool order = true;
  for (const nlohmann::json &j : got) {
    if (j.value("event", "") == "events_lost") {
      lost_lines++;
      lost += j.value("lost", 0ull);
      continue;
    }
    changes++;
    // What arrives is in the order it was made, with gaps only where lost.
    std::string hex = j.value("value", "");
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    int v = std::stoi(text);
    order = order && v > last;
    last = v;
  }
  EXPECT_TRUE(order);
  EXPECT_EQ(lost_lines, 1u);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(changes + lost, static_cast<size_t>(kWrites));
  int rcvbuf = 0;
  socklen_t len = sizeof(rcvbuf);
  ASSERT_EQ(getsockopt(w, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  // Its queue's bound and what two socket buffers hold, at most.
  EXPECT_LE(changes * kLineMin,
            kZemdbdWatchQueueBytes + 4 * static_cast<size_t>(rcvbuf) + 2 * kLineMin);

  // And it goes on with the next change.
  std::string m = sysctl_write_message("hw.product.zem.config.slow.v", "next");
  ASSERT_EQ(exchange_message(s, m.data(), m.size()), 0);
  got = receive_json(w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("value", ""), hex_of("next"));
  close(s);
  close(w);
}

TEST_F(WatchTest, AnyoneMayWatch_BoundedNumber_AHangUpFreesItsPlace) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (geteuid() == 0) {
    const std::string path = watch_path();
    EXPECT_EQ(st_.run([&] {
      int w = subscribe(path, "", true);
      return w >= 0 ? 0 : 1;
    }, Privilege::kUnprivileged), 0);
  }
  std::vector<int> watchers;
  for (size_t i = 0; i < kZemdbdMaxWatchers; i++) {
    int w = -1;
    // The one nobody held may take a moment to be seen gone.
    for (int t = 0; t < 200 && w < 0; t++) {
      w = subscribe(watch_path(), "", false);
      if (w < 0) usleep(5000);
    }
    ASSERT_GE(w, 0) << i;
    watchers.push_back(w);
  }
  int error = 0;
  EXPECT_LT(subscribe(watch_path(), "", false, &error), 0);
  EXPECT_EQ(error, EAGAIN);
  close(watchers.back());
  watchers.pop_back();
  int again = -1;
  for (int t = 0; t < 200 && again < 0; t++) {
    again = subscribe(watch_path(), "", false);
    if (again < 0) usleep(5000);
  }
  EXPECT_GE(again, 0);
  // The daemon serves on as before.
  EXPECT_EQ(st_.run([] { return zemdb_add_attribute("on.k", "v", 1, 1); }),
            ZEMDB_OK);
  close(again);
  for (int w : watchers) close(w);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// The daemon's resident memory, from /proc, in bytes; 0 when unreadable.
size_t resident_bytes(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// Watchers that never read, of changes whose lines are large (a 64 KiB
// value is 128 KiB of hex): what waits for them is bounded in bytes, for
// each and for all, so the daemon's memory stays small, what each one gets
// once it reads fits its bound, and the rest is counted as lost.
TEST_F(WatchTest, SilentWatchersOfLargeValues_CostBoundedBytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(st_.run([] { return zemdb_add_attribute("big.v", nullptr, 0, 1); }),
            ZEMDB_OK);
  std::vector<int> silent;
  for (int i = 0; i < 4; i++) {
    silent.push_back(subscribe(watch_path(), "", true));
    ASSERT_GE(silent.back(), 0);
  }
  const size_t before = resident_bytes(st_.pid());
  ASSERT_GT(before, 0u);
  constexpr int kWrites = 300;
  int s = connect_seqpacket(st_.path(ZEMDBD_SYSCTL_PATH));
  ASSERT_GE(s, 0);
  for (int i = 0; i < kWrites; i++) {
    std::string m = sysctl_write_message("hw.product.zem.config.big.v",
                                         std::string(kZemdbdWriteMax, 'a' + i % 26));
    ASSERT_EQ(exchange_message(s, m.data(), m.size()), 0) << i;
  }
  close(s);
  const size_t after = resident_bytes(st_.pid());
  // 4 watchers x 300 lines of 128 KiB would be 150 MiB.  (AddressSanitizer
  // keeps what is freed in quarantine, so its daemon's size says nothing.)
  if (!kSanitizedBuild) {
    EXPECT_LT(after, before + kZemdbdWatchTotalBytes + 4 * kZemdbdWatchQueueBytes)
        << before << " -> " << after;
  }
  const size_t line = 2 * kZemdbdWriteMax;
  int rcvbuf = 0;
  socklen_t len = sizeof(rcvbuf);
  ASSERT_EQ(getsockopt(silent[0], SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  std::vector<nlohmann::json> got = receive_json(silent[0]);
  size_t changes = 0;
  unsigned long long lost = 0;
  for (const nlohmann::json &j : got) {
    if (j.value("event", "") == "events_lost")
      lost += j.value("lost", 0ull);
    else
      changes++;
  }
  EXPECT_EQ(changes + lost, static_cast<size_t>(kWrites));
  // Its queue's bound and what two socket buffers hold, at most.
  EXPECT_LE(changes * line,
            kZemdbdWatchQueueBytes + 4 * static_cast<size_t>(rcvbuf) + 2 * line)
      << changes << " changes";
  for (int w : silent) close(w);
}

// Anyone may register a root, as often as it likes: a root choice of a
// sender that may not change the database is no change of the database, and
// reaches no watcher, so it cannot crowd out the changes that matter.
TEST_F(WatchTest, RootChoiceOfAnUnprivilegedSender_ReachesNoWatcher) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  int w = subscribe(watch_path(), "", true);
  ASSERT_GE(w, 0);
  EXPECT_EQ(st_.run([] {
    for (int i = 0; i < 20; i++)
      if (zemdb_set_rootnode("hw.product.zem.config") != ZEMDB_OK) return 1;
    return 0;
  }, Privilege::kUnprivileged), 0);
  pid_t chooser;
  ASSERT_EQ(run([] { return zemdb_set_rootnode("hw.product.zem.config"); }, &chooser),
            ZEMDB_OK);
  std::vector<nlohmann::json> got = receive_json(w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("event", ""), "root_chosen");
  EXPECT_EQ(got[0].value("pid", 0), chooser);
  close(w);
}

// As the device keeps a socket for those who may write, the watch socket
// keeps places for them: senders that may not write fill only their share.
TEST_F(WatchTest, UnprivilegedWatchers_LeavePlacesForPrivilegedOnes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const std::string path = watch_path();
  const pid_t holder = st_.spawn([&] {
    close(held[0]);
    std::vector<int> mine;
    int error = 0;
    for (size_t i = 0; i <= kZemdbdMaxWatchers; i++) {
      const int w = subscribe(path, "", false, &error);
      if (w < 0) break;
      mine.push_back(w);
    }
    const size_t n = mine.size();
    if (write(held[1], &n, sizeof(n)) != sizeof(n) ||
        write(held[1], &error, sizeof(error)) != sizeof(error))
      return 1;
    for (;;) pause();
  }, Privilege::kUnprivileged);
  close(held[1]);
  size_t n = 0;
  int error = 0;
  ASSERT_EQ(read(held[0], &n, sizeof(n)), static_cast<ssize_t>(sizeof(n)));
  ASSERT_EQ(read(held[0], &error, sizeof(error)), static_cast<ssize_t>(sizeof(error)));
  close(held[0]);
  EXPECT_EQ(n, kZemdbdMaxUnprivilegedWatchers);
  EXPECT_EQ(error, EAGAIN);
  std::vector<int> root;
  for (size_t i = n; i < kZemdbdMaxWatchers; i++) {
    root.push_back(subscribe(watch_path(), "", false));
    EXPECT_GE(root.back(), 0) << i;
  }
  EXPECT_LT(subscribe(watch_path(), "", false, &error), 0);
  EXPECT_EQ(error, EAGAIN);
  kill(holder, SIGKILL);
  Standin::wait(holder);
  for (int w : root) close(w);
}

TEST_F(WatchTest, BadRequest_Einval) {
  ASSERT_NO_FATAL_FAILURE(start());
  int s = connect_seqpacket(watch_path());
  ASSERT_GE(s, 0);
  ZemdbdWatchRequest req;
  memset(&req, 'x', sizeof(req));  // no magic, no NUL
  ASSERT_EQ(send(s, &req, sizeof(req), MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof(req)));
  ZemdbdWatchAnswer a{0};
  ASSERT_EQ(recv(s, &a, sizeof(a), 0), static_cast<ssize_t>(sizeof(a)));
  EXPECT_EQ(a.error, EINVAL);
  char c;
  EXPECT_EQ(recv(s, &c, 1, 0), 0);  // and it hangs up
  close(s);
}

// `zemdb watch --json` as a program reads it.
TEST_F(WatchTest, Tool_PrintsOneJsonObjectALine) {
  ASSERT_NO_FATAL_FAILURE(start());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t tool = st_.spawn([&] {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(ZEMDB_TOOL_PATH, "zemdb", "watch", "--json",
          "hw.product.zem.config.t", static_cast<char *>(nullptr));
    return 127;
  });
  close(out[1]);
  FILE *in = fdopen(out[0], "r");
  ASSERT_NE(in, nullptr);
  char line[4096];
  ASSERT_NE(fgets(line, sizeof(line), in), nullptr);
  nlohmann::json first = nlohmann::json::parse(line, nullptr, false);
  EXPECT_EQ(first.value("event", ""), "watching") << line;
  EXPECT_EQ(first.value("prefix", ""), "hw.product.zem.config.t");

  pid_t adder;
  ASSERT_EQ(run([] { return zemdb_add_attribute("t.k", "v", 1, 4); }, &adder),
            ZEMDB_OK)
      << read_file(st_.log_path());
  const char *events[] = {"node_made", "attribute_made"};
  for (const char *e : events) {
    ASSERT_NE(fgets(line, sizeof(line), in), nullptr);
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_EQ(j.value("event", ""), e) << line;
    EXPECT_EQ(j.value("pid", 0), adder) << line;
  }
  // The largest value there is comes whole, on one line.
  const std::string big(kZemdbdWriteMax, '\xa5');
  int s = connect_seqpacket(st_.path(ZEMDBD_SYSCTL_PATH));
  std::string m = sysctl_write_message("hw.product.zem.config.t.k", big);
  ASSERT_EQ(exchange_message(s, m.data(), m.size()), 0);
  close(s);
  char *whole = nullptr;
  size_t cap = 0;
  ASSERT_GT(getline(&whole, &cap, in), 0);
  nlohmann::json j = nlohmann::json::parse(whole, nullptr, false);
  free(whole);
  EXPECT_EQ(j.value("event", ""), "value_changed");
  EXPECT_EQ(j.value("len", 0), static_cast<int>(big.size()));
  EXPECT_EQ(j.value("value", ""), hex_of(big));
  kill(tool, SIGTERM);
  Standin::wait(tool);
  fclose(in);
}

TEST_F(WatchTest, Tool_NoDaemon_ExitsNotRunning) {
  EXPECT_EQ(st_.run([] {
    execl(ZEMDB_TOOL_PATH, "zemdb", "watch", static_cast<char *>(nullptr));
    return 127;
  }), 7);
  EXPECT_EQ(st_.run([] {
    execl(ZEMDB_TOOL_PATH, "zemdb", "fault", "list",
          static_cast<char *>(nullptr));
    return 127;
  }), 7);
}

}  // namespace

namespace {

// A clean stop with watchers and a control client about exits 0: nothing
// of theirs is left (the sanitizers' build checks for leaks at exit).
TEST_F(WatchTest, CleanStop_WithWatchersAbout_ExitsZero) {
  ASSERT_NO_FATAL_FAILURE(start());
  int w = subscribe(watch_path(), "", true);
  ASSERT_GE(w, 0);
  int idle = connect_seqpacket(watch_path());  // never says what it watches
  ASSERT_GE(idle, 0);
  int control = connect_seqpacket(st_.path(ZEMDBD_CONTROL_PATH));
  ASSERT_GE(control, 0);
  ASSERT_EQ(st_.run([] { return zemdb_add_attribute("stop.k", "v", 1, 1); }),
            ZEMDB_OK);
  EXPECT_EQ(st_.stop(), 0) << read_file(st_.log_path());
  close(w);
  close(idle);
  close(control);
}

}  // namespace
