// zemdbd_test.cc: zemdbd over its sockets: records and writes checked
// whole, the errors it answers, its options, pid file, restarts and bounds.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_io.h"
#include "zemdb.h"
#include "zemdb_stage.h"
#include "zemdb_standin.h"
#include "server.h"
#include "standin/layout.h"
#include "standin/wire.h"

using zemdb_test::DaemonOptions;
using zemdb_test::Privilege;
using zemdb_test::Standin;
using zemdb_test::json_bytes;
using zemdb_test::parse_json_lines;
using zemdb_test::read_file;
using zemdb_test::snapshot_tree;

namespace {

int connect_to(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sun.sun_path)) return -1;
  memcpy(sun.sun_path, path.c_str(), path.size());
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Whether the daemon hung up connection fd (with nothing left to read).
bool closed_by_daemon(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  char b;
  return poll(&p, 1, 0) == 1 && recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// Sends one message and returns the daemon's answer; -1 for no answer.
int exchange(int s, const void *msg, size_t len) {
  if (send(s, msg, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return -1;
  ZemdbdAnswer a;
  if (recv(s, &a, sizeof(a), 0) != sizeof(a)) return -1;
  return a.error;
}

zemdb_request node(const char *name, uint8_t anchor) {
  zemdb_request r;
  memset(&r, 0, sizeof(r));
  strcpy(r.name, name);
  r.anchor = anchor;
  r.type = 9;
  return r;
}
zemdb_request attribute(const char *name, uint8_t type, const char *value) {
  zemdb_request r = node(name, 0);
  r.type = type;
  memcpy(r.value, value, strlen(value));
  return r;
}
zemdb_request removal(const char *name) {
  zemdb_request r = node(name, 0);
  r.type = 0;
  r.action = 1;
  return r;
}
zemdb_request root(const char *name) {
  zemdb_request r = node(name, 2);
  return r;
}

std::string write_message(const std::string &name, const std::string &value,
                          uint32_t magic = kZemdbdWriteMagic) {
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  h.magic = magic;
  h.length = static_cast<uint32_t>(value.size());
  strncpy(h.name, name.c_str(), sizeof(h.name) - 1);
  std::string m(reinterpret_cast<const char *>(&h), sizeof(h));
  return m + value;
}

class ZemdbdTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &args = {}) {
    DaemonOptions o;
    o.args = args;
    ASSERT_TRUE(st_.start(o)) << st_.last_error();
  }
  int device() { return connect_to(st_.path(ZEMDBD_DEVICE_PATH)); }
  int sysctl() { return connect_to(st_.path(ZEMDBD_SYSCTL_PATH)); }
  int send_record(int s, const zemdb_request &r) {
    return exchange(s, &r, sizeof(r));
  }
  int write_value(const std::string &name, const std::string &value) {
    int s = sysctl();
    std::string m = write_message(name, value);
    int rc = exchange(s, m.data(), m.size());
    close(s);
    return rc;
  }

  Standin st_;
};

// ---------------------------------------------------------------------------
// Records.

struct BadRecord {
  const char *what;
  void (*spoil)(zemdb_request &);
};

const BadRecord kBadRecords[] = {
    {"reserved byte", [](zemdb_request &r) { r.reserved[4] = 1; }},
    {"name without NUL", [](zemdb_request &r) { memset(r.name, 'a', 256); }},
    {"empty name", [](zemdb_request &r) { r.name[0] = '\0'; }},
    {"dot in component", [](zemdb_request &r) { strcpy(r.name, "a.b"); }},
    {"slash in component", [](zemdb_request &r) { strcpy(r.name, "a/b"); }},
    {"dot-dot component", [](zemdb_request &r) { strcpy(r.name, ".."); }},
    {"unknown action", [](zemdb_request &r) { r.action = 2; }},
    {"unknown anchor", [](zemdb_request &r) { r.anchor = 3; }},
    {"value in a node request", [](zemdb_request &r) { r.value[255] = 1; }},
    {"attribute type 3", [](zemdb_request &r) { r.type = 3; }},
    {"attribute type 8", [](zemdb_request &r) { r.type = 8; }},
    {"chained attribute", [](zemdb_request &r) { r.type = 1; r.anchor = 1; }},
    {"root registration of another type",
     [](zemdb_request &r) { r.anchor = 2; r.type = 1; strcpy(r.name, "hw"); }},
    {"root registration with an empty component",
     [](zemdb_request &r) { r.anchor = 2; strcpy(r.name, "hw..product"); }},
    {"removal with a type",
     [](zemdb_request &r) { r.action = 1; strcpy(r.name, "hw.product.zem.config.n"); }},
    {"removal with a value",
     [](zemdb_request &r) {
       r = removal("hw.product.zem.config.n");
       r.value[0] = 1;
     }},
    {"removal of a slash",
     [](zemdb_request &r) { r = removal("hw.product.zem.config.n/x"); }},
    {"full name over 255 characters",
     [](zemdb_request &r) { memset(r.name, 'a', 250); r.name[250] = '\0'; }},
};

TEST_F(ZemdbdTest, Record_CheckedWhole_EinvalAndNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto before = snapshot_tree(st_.tree());
  int s = device();
  ASSERT_GE(s, 0);
  for (const BadRecord &b : kBadRecords) {
    zemdb_request r = node("n", 0);
    b.spoil(r);
    EXPECT_EQ(send_record(s, r), EINVAL) << b.what;
  }
  EXPECT_EQ(snapshot_tree(st_.tree()), before);
  // The same connection still serves a good record.
  EXPECT_EQ(send_record(s, node("n", 0)), 0);
  close(s);
}

TEST_F(ZemdbdTest, MessagesOfTheWrongSize_EinvalAndNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto before = snapshot_tree(st_.tree());
  int dev = device(), sys = sysctl();
  std::string garbage(70000, '\x5a');
  for (size_t len : {1ul, 4ul, 519ul, 521ul, 1024ul, 65800ul, 70000ul}) {
    EXPECT_EQ(exchange(dev, garbage.data(), len), EINVAL) << len;
    EXPECT_EQ(exchange(sys, garbage.data(), len), EINVAL) << len;
  }
  std::string good = write_message("hw.product.zem.config", "v");
  // A header that does not match the bytes that follow, a wrong magic.
  EXPECT_EQ(exchange(sys, good.data(), good.size() - 1), EINVAL);
  std::string longer = good + "x";
  EXPECT_EQ(exchange(sys, longer.data(), longer.size()), EINVAL);
  std::string magic = write_message("hw.a", "v", 0x12345678);
  EXPECT_EQ(exchange(sys, magic.data(), magic.size()), EINVAL);
  EXPECT_EQ(snapshot_tree(st_.tree()), before);
  close(dev);
  close(sys);
  // Every bad message was traced, as its fields could not be read.
  size_t bad = 0;
  for (const nlohmann::json &l : parse_json_lines(st_.trace_lines()))
    if (l.value("op", "") == "bad") bad++;
  EXPECT_EQ(bad, 15u);
}

TEST_F(ZemdbdTest, Chain_FollowsTheProcessAndEndsOnFailure) {
  ASSERT_NO_FATAL_FAILURE(start());
  int s = device();
  // Nothing before: a chained request has no node to go under.
  EXPECT_EQ(send_record(s, node("b", 1)), EINVAL);
  EXPECT_EQ(send_record(s, attribute("c", 1, "v")), EINVAL);
  EXPECT_EQ(send_record(s, node("a", 0)), 0);
  // The chain lives with the process, not the connection.
  int s2 = device();
  EXPECT_EQ(send_record(s2, node("b", 1)), 0);
  EXPECT_EQ(send_record(s2, attribute("c", 6, "val")), 0);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.a.b.c")),
            std::string("val") + std::string(253, '\0'));
  // The attribute ended the chain.
  EXPECT_EQ(send_record(s, node("d", 1)), EINVAL);
  // Existing nodes are accepted; an attribute's name is no node.
  EXPECT_EQ(send_record(s, node("a", 0)), 0);
  EXPECT_EQ(send_record(s, node("b", 1)), 0);
  EXPECT_EQ(send_record(s, node("c", 1)), EEXIST);
  // ... and that failure ended the chain too.
  EXPECT_EQ(send_record(s, node("x", 1)), EINVAL);
  EXPECT_EQ(send_record(s, node("a", 0)), 0);
  EXPECT_EQ(send_record(s, attribute("b", 1, "v")), EEXIST);  // a node
  // A record refused for a bad field ends it as well.
  EXPECT_EQ(send_record(s, node("a", 0)), 0);
  zemdb_request bad = node("b", 1);
  bad.reserved[0] = 1;
  EXPECT_EQ(send_record(s, bad), EINVAL);
  EXPECT_EQ(send_record(s, node("b", 1)), EINVAL);
  // ... and so does a message of the wrong size, however large.
  EXPECT_EQ(send_record(s, node("a", 0)), 0);
  std::string big(70000, '\0');
  ASSERT_EQ(send(s, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  ZemdbdAnswer answer;
  ASSERT_EQ(recv(s, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.error, EINVAL);
  EXPECT_EQ(send_record(s, node("b", 1)), EINVAL);
  // Another process has a chain of its own.
  EXPECT_EQ(send_record(s, node("a", 0)), 0);
  EXPECT_EQ(st_.run([this] {
    int c = device();
    return send_record(c, node("q", 1)) == EINVAL ? 0 : 1;
  }), 0);
  EXPECT_EQ(send_record(s, node("q", 1)), 0);
  struct stat sb;
  EXPECT_EQ(stat(st_.tree_path("hw.product.zem.config.a.q").c_str(), &sb), 0);
  close(s);
  close(s2);
}

TEST_F(ZemdbdTest, Removal_Answers) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "sys.extra"}));
  int s = device();
  ASSERT_EQ(send_record(s, node("r", 0)), 0);
  ASSERT_EQ(send_record(s, attribute("v", 1, "x")), 0);
  const struct {
    const char *name;
    int error;
  } cases[] = {
      {"hw.re.zemdb_present", EPERM},
      {"hw.product.zem.zemdb_rootnode", EPERM},
      {"hw.product.zem.config", EPERM},
      {"hw.product.zem", EPERM},
      {"hw", EPERM},
      {"sys.extra", EPERM},
      {"sys", EPERM},
      {"hw.product.zem.config.r", ENOTEMPTY},
      {"hw.product.zem.config.nothing", ENOENT},
      {"hw.product.zem.config.r.v.deeper", ENOENT},  // through an attribute
      {"hw.product.zem.config.r.v", 0},
      {"hw.product.zem.config.r.", 0},  // one trailing dot, as sysctl
      {"hw.product.zem.config.r", ENOENT},
  };
  for (const auto &c : cases)
    EXPECT_EQ(send_record(s, removal(c.name)), c.error) << c.name;
  close(s);
}

TEST_F(ZemdbdTest, RootRegistration_NeedsAnExistingNode) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "sys.alt"}));
  int s = device();
  EXPECT_EQ(send_record(s, root("sys.none")), ENOENT);
  EXPECT_EQ(send_record(s, root("hw.re.zemdb_present")), ENOTDIR);
  EXPECT_EQ(send_record(s, root("hw.re.zemdb_present.x")), ENOENT);
  EXPECT_EQ(send_record(s, root("sys.alt")), 0);
  EXPECT_EQ(send_record(s, node("n", 0)), 0);
  EXPECT_EQ(send_record(s, attribute("v", 2, "x")), 0);
  EXPECT_EQ(read_file(st_.tree_path("sys.alt.n.v")).size(), 256u);
  // The built-in names cannot be made by records either.
  EXPECT_EQ(send_record(s, root("hw.product")), 0);
  EXPECT_EQ(send_record(s, node("zem", 0)), 0);
  EXPECT_EQ(send_record(s, attribute("zemdb_rootnode", 1, "x")), EPERM);
  close(s);
}

// ---------------------------------------------------------------------------
// sysctl writes.

TEST_F(ZemdbdTest, Write_Answers) {
  ASSERT_NO_FATAL_FAILURE(start());
  int s = device();
  ASSERT_EQ(send_record(s, node("w", 0)), 0);
  ASSERT_EQ(send_record(s, attribute("v", 77, "x")), 0);
  close(s);
  const struct {
    const char *name;
    size_t len;
    int error;
  } cases[] = {
      {"hw.product.zem.config.w.v", 3, 0},
      {"hw.product.zem.config.w.v.", 0, 0},  // trailing dot; empty value
      {"hw.product.zem.config.w", 1, EISDIR},
      {"hw.product.zem.config.w.none", 1, ENOENT},
      {"hw.product.zem.config.w.v.below", 1, ENOENT},  // through an attribute
      {"hw.product.zem.config..w", 1, ENOENT},
      {"hw.re.zemdb_present", 4, EPERM},
      {"hw.product.zem.zemdb_rootnode", 4, EPERM},
      {"hw.product.zem.config.w.v", kZemdbdWriteMax + 1, EINVAL},
      {"hw.product.zem.config.w.v", kZemdbdWriteMax, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(write_value(c.name, std::string(c.len, 'q')), c.error) << c.name;
  std::string file = st_.tree_path("hw.product.zem.config.w.v");
  EXPECT_EQ(read_file(file), std::string(kZemdbdWriteMax, 'q'));
  EXPECT_EQ(zemdb_test::type_code(file), 77);
  int one = 1;
  EXPECT_EQ(read_file(st_.tree_path("hw.re.zemdb_present")),
            std::string(reinterpret_cast<char *>(&one), 4));
}

// Writes a privileged sender queues on one connection while the daemon
// cannot run, so that it finds them all at one wake-up: each is applied in
// turn and answered in order with its own result, and as many as one
// wake-up reads are served before an unprivileged sender's write that
// waited as long.
TEST_F(ZemdbdTest, QueuedWrites_AnsweredInOrder_BeforeAnUnprivilegedOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  int d = device();
  ASSERT_EQ(send_record(d, node("q", 0)), 0);
  ASSERT_EQ(send_record(d, attribute("v", 5, "x")), 0);
  close(d);
  const std::string v = "hw.product.zem.config.q.v";
  // One wake-up's reads and one more; a connection's queue holds 10.
  constexpr int kQueued = kZemdbdWritesReadAhead + 2;
  static_assert(kQueued <= 10, "more than a connection's queue holds");
  int s = sysctl();
  ASSERT_GE(s, 0);
  std::string m = write_message(v, "first");
  ASSERT_EQ(exchange(s, m.data(), m.size()), 0);  // taken and known
  int ready[2], go[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  pid_t nobody = st_.spawn([&] {
    close(ready[0]);
    close(go[1]);
    int u = sysctl();
    std::string mine = write_message(v, "nobody's");
    if (u < 0 || exchange(u, mine.data(), mine.size()) != EPERM) return 255;
    char b = 'r';
    if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) return 254;
    if (send(u, mine.data(), mine.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(mine.size()) ||
        write(ready[1], &b, 1) != 1)
      return 253;
    ZemdbdAnswer a;
    return recv(u, &a, sizeof(a), 0) == sizeof(a) ? a.error : 252;
  }, Privilege::kUnprivileged);
  close(ready[1]);
  close(go[0]);
  char b = 'g';
  if (read(ready[0], &b, 1) != 1) FAIL() << "child: " << Standin::wait(nobody);
  ASSERT_EQ(kill(st_.pid(), SIGSTOP), 0);
  // Every third one fails, each in its own way.
  std::vector<int> want;
  for (int i = 0; i < kQueued; i++) {
    const std::string name = i % 3 == 1   ? "hw.product.zem.config.q.none"
                             : i % 3 == 2 ? "hw.product.zem.config.q"
                                          : v;
    want.push_back(i % 3 == 1 ? ENOENT : i % 3 == 2 ? EISDIR : 0);
    m = write_message(name, "value " + std::to_string(i));
    EXPECT_EQ(send(s, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
              static_cast<ssize_t>(m.size()))
        << i << ": " << strerror(errno);
  }
  const bool sent = write(go[1], &b, 1) == 1 && read(ready[0], &b, 1) == 1;
  ASSERT_EQ(kill(st_.pid(), SIGCONT), 0);
  ASSERT_TRUE(sent) << "child: " << Standin::wait(nobody);
  for (int i = 0; i < kQueued; i++) {
    ZemdbdAnswer a;
    ASSERT_EQ(recv(s, &a, sizeof(a), 0), static_cast<ssize_t>(sizeof(a))) << i;
    EXPECT_EQ(a.error, want[i]) << i;
  }
  close(s);
  EXPECT_EQ(Standin::wait(nobody), EPERM);
  close(ready[0]);
  close(go[1]);
  int last = kQueued - 1;
  while (want[last] != 0) last--;
  EXPECT_EQ(read_file(st_.tree_path(v)), "value " + std::to_string(last));
  // Applied as sent, at least as many as one wake-up reads before the
  // unprivileged one (the rest may come before it too, when the wait that
  // read them found it not yet there).
  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_GE(lines.size(), static_cast<size_t>(kQueued + 1));
  lines.erase(lines.begin(), lines.end() - (kQueued + 1));
  size_t unprivileged = 0;
  while (unprivileged < lines.size() &&
         lines[unprivileged].value("uid", -1) != 65534)
    unprivileged++;
  ASSERT_LT(unprivileged, lines.size()) << "no unprivileged write traced";
  EXPECT_GE(unprivileged, static_cast<size_t>(kZemdbdWritesReadAhead + 1));
  lines.erase(lines.begin() + static_cast<long>(unprivileged));
  for (int i = 0; i < kQueued; i++) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i].value("uid", -1), 0);
    EXPECT_EQ(lines[i].value("value", ""),
              zemdb_test::hex_of("value " + std::to_string(i)));
  }
}

TEST_F(ZemdbdTest, TypeCodeAndValues_SurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  int s = device();
  ASSERT_EQ(send_record(s, node("t", 0)), 0);
  ASSERT_EQ(send_record(s, attribute("v", 200, "abc")), 0);
  close(s);
  ASSERT_EQ(write_value("hw.product.zem.config.t.v", "new"), 0);
  auto before = snapshot_tree(st_.tree());
  ASSERT_TRUE(st_.restart()) << st_.last_error();
  EXPECT_EQ(snapshot_tree(st_.tree()), before);
  EXPECT_EQ(zemdb_test::type_code(st_.tree_path("hw.product.zem.config.t.v")),
            200);
  // Restarted with other options, the built-ins follow them.
  st_.stop();
  DaemonOptions o;
  o.args = {"--absent", "--no-rootnode"};
  ASSERT_TRUE(st_.start(o)) << st_.last_error();
  int zero = 0;
  EXPECT_EQ(read_file(st_.tree_path("hw.re.zemdb_present")),
            std::string(reinterpret_cast<char *>(&zero), 4));
  struct stat sb;
  EXPECT_NE(stat(st_.tree_path("hw.product.zem.zemdb_rootnode").c_str(), &sb),
            0);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.t.v")), "new");
}

// ---------------------------------------------------------------------------
// The trace.

TEST_F(ZemdbdTest, Trace_NamesEscapedValuesInHex) {
  ASSERT_NO_FATAL_FAILURE(start());
  int s = device();
  ASSERT_EQ(send_record(s, node("q\"\\\x01\xff", 0)), 0);
  zemdb_request a = attribute("v", 1, "");
  a.value[0] = 0x00;
  a.value[1] = 0xab;
  EXPECT_EQ(send_record(s, a), 0);
  close(s);
  EXPECT_EQ(write_value("hw.product.zem.config.q\"\\\x01\xff.v", "hello"), 0);
  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_EQ(lines.size(), 3u);
  const nlohmann::json expected[] = {
      {{"pid", getpid()}, {"uid", geteuid()}, {"op", "record"}, {"action", 0},
       {"anchor", 0}, {"type", 9}, {"value", ""}, {"errno", 0}},
      {{"pid", getpid()}, {"op", "record"}, {"anchor", 0}, {"type", 1},
       {"name", "v"}, {"value", "00ab"}, {"errno", 0}},
      {{"pid", getpid()}, {"uid", geteuid()}, {"op", "write"}, {"len", 5},
       {"value", "68656c6c6f"}, {"errno", 0}},
  };
  for (size_t i = 0; i < 3; i++)
    for (const auto &[key, value] : expected[i].items())
      EXPECT_EQ(lines[i][key], value) << key << " in " << lines[i].dump();
  // Names with quotes, backslashes and bytes outside ASCII come back whole.
  EXPECT_EQ(json_bytes(lines[0]["name"]), "q\"\\\x01\xff");
  EXPECT_EQ(json_bytes(lines[2]["name"]),
            "hw.product.zem.config.q\"\\\x01\xff.v");
}

// ---------------------------------------------------------------------------
// Senders.

TEST_F(ZemdbdTest, Sockets_ModesAndTheSendersCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  struct stat sb;
  ASSERT_EQ(stat(st_.path(ZEMDBD_DEVICE_PATH).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0666u);
  ASSERT_EQ(stat(st_.path(ZEMDBD_SYSCTL_PATH).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0666u);
  for (const char *priv : {ZEMDBD_PRIV_DEVICE_PATH, ZEMDBD_PRIV_SYSCTL_PATH}) {
    ASSERT_EQ(stat(st_.path(priv).c_str(), &sb), 0) << priv;
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << priv;
  }
  ASSERT_EQ(stat(st_.tree().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  // An unprivileged sender reaches the device and the write socket, not the
  // privileged ones; it may register a root and nothing else.
  EXPECT_EQ(st_.run([this] {
    if (connect_to(st_.path(ZEMDBD_PRIV_DEVICE_PATH)) >= 0 ||
        connect_to(st_.path(ZEMDBD_PRIV_SYSCTL_PATH)) >= 0)
      return 1;
    int d = device();
    if (d < 0) return 2;
    if (send_record(d, node("n", 0)) != EPERM ||
        send_record(d, removal("hw.product.zem.config.x")) != EPERM ||
        send_record(d, attribute("a", 1, "v")) != EPERM ||
        send_record(d, root("hw.product.zem")) != 0 ||
        send_record(d, root("hw.product.zem.none")) != ENOENT)
      return 3;
    close(d);
    return write_value("hw.product.zem.config", "x") == EISDIR &&
                   write_value("hw.re.zemdb_present", "x") == EPERM
               ? 0 : 4;
  }, Privilege::kUnprivileged), 0);
  st_.stop();
  DaemonOptions o;
  o.args = {"--writers", "65534"};
  ASSERT_TRUE(st_.start(o)) << st_.last_error();
  for (const char *priv : {ZEMDBD_PRIV_DEVICE_PATH, ZEMDBD_PRIV_SYSCTL_PATH}) {
    ASSERT_EQ(stat(st_.path(priv).c_str(), &sb), 0) << priv;
    EXPECT_EQ(sb.st_mode & 07777, 0660u);
    EXPECT_EQ(sb.st_gid, 65534u);
  }
}

// ---------------------------------------------------------------------------
// The process: options, pid file, signals, restarts.

struct Command {
  int status;
  std::string out, err;
};

int zemdbd_make_dirs_for_test(const std::string &path) {
  std::string partial;
  for (size_t pos = 1; pos <= path.size(); pos++) {
    if (pos == path.size() || path[pos] == '/') {
      partial = path.substr(0, pos);
      if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

// Runs zemdbd with args; as uid 65534 when unprivileged and the test runs
// as root (as the caller itself otherwise).
// The daemon runs from a staged copy then, since the build tree may be in a
// directory only its owner can enter.
Command run_zemdbd(const std::vector<std::string> &args, bool unprivileged = false) {
  char out_name[] = "/tmp/zemdbd-out.XXXXXX", err_name[] = "/tmp/zemdbd-err.XXXXXX";
  int out = mkstemp(out_name), err = mkstemp(err_name);
  const bool drop = unprivileged && geteuid() == 0;
  std::unique_ptr<zemdb_test::StagedProgram> staged;
  if (drop) staged = std::make_unique<zemdb_test::StagedProgram>(zemdb_test::zemdbd_path());
  const std::string program = drop ? staged->path() : zemdb_test::zemdbd_path();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    if (drop &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
         setresuid(65534, 65534, 65534) != 0))
      _exit(126);
    alarm(30);  // a daemon that serves where it should refuse fails the test
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Command c;
  c.status = Standin::wait(pid);
  c.out = read_file(out_name);
  c.err = read_file(err_name);
  close(out);
  close(err);
  unlink(out_name);
  unlink(err_name);
  return c;
}

TEST_F(ZemdbdTest, Options_HelpVersionAndUsageErrors) {
  Command help = run_zemdbd({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *opt : {"--root", "--foreground", "--writers", "--node",
                          "--absent", "--no-rootnode", "--trace",
                          "--trace-limit", "--fail", "--version"})
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
  Command version = run_zemdbd({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("zemdbd ") + ZEMDBD_TEST_VERSION + "\n");
  EXPECT_EQ(run_zemdbd({"--bogus"}).status, 2);
  EXPECT_EQ(run_zemdbd({"--root"}).status, 2);
  EXPECT_EQ(run_zemdbd({"extra"}).status, 2);
  EXPECT_EQ(run_zemdbd({"--writers", "no-such-group-here"}).status, 2);
  // A root that cannot be made: below a file.
  const int file = open(st_.path("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  Command missing = run_zemdbd({"-f", "--root", st_.path("file/missing")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(st_.path("file") + ": Not a directory"),
            std::string::npos) << missing.err;
  Command node = run_zemdbd({"-f", "--root", st_.root(), "--node", "a..b"});
  EXPECT_EQ(node.status, 2);
  EXPECT_NE(node.err.find("--node"), std::string::npos) << node.err;
}

// The default root is "/": a daemon that may not serve it names the files
// it could not make as they are, not "//var/run/...".
TEST_F(ZemdbdTest, DefaultRootRefused_NamesPathsUnderIt) {
  Command c = run_zemdbd({"-f"}, true);
  ASSERT_EQ(c.status, 1) << c.err;
  EXPECT_EQ(c.err.find("//"), std::string::npos) << c.err;
  EXPECT_EQ(c.err.rfind("zemdbd: /var/run/zemdbd.", 0), 0u) << c.err;
}

// A start that fails, early or late, leaves a cleanly stopped tree where it
// is: with no daemon, no name reads.
TEST_F(ZemdbdTest, FailedStart_RepublishesNothing) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    void (*spoil)(const Standin &);  // makes the start fail, or null
    void (*mend)(const Standin &);
  };
  const Case cases[] = {
      {"a bad --node", {"--node", "hw..x"}, 2, nullptr, nullptr},
      {"a trace file that cannot be made", {"--trace", "/nonexistent/dir/t"}, 1,
       nullptr, nullptr},
      {"the processes' roots directory is a file", {}, 1,
       [](const Standin &s) {
         std::string d = s.path(ZEMDBD_ROOTS_DIR);
         ASSERT_EQ(rename(d.c_str(), (d + ".aside").c_str()), 0);
         ASSERT_EQ(close(open(d.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
       },
       [](const Standin &s) {
         std::string d = s.path(ZEMDBD_ROOTS_DIR);
         ASSERT_EQ(unlink(d.c_str()), 0);
         ASSERT_EQ(rename((d + ".aside").c_str(), d.c_str()), 0);
       }},
      {"the device cannot listen (a directory in its place)", {}, 1,
       [](const Standin &s) {
         ASSERT_EQ(mkdir(s.path(ZEMDBD_DEVICE_PATH).c_str(), 0755), 0);
       },
       [](const Standin &s) {
         ASSERT_EQ(rmdir(s.path(ZEMDBD_DEVICE_PATH).c_str()), 0);
       }},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  int s = device();
  ASSERT_EQ(send_record(s, node("kept", 0)), 0);
  ASSERT_EQ(send_record(s, attribute("v", 5, "old")), 0);
  close(s);
  ASSERT_EQ(st_.stop(), 0);
  const std::string stopped = st_.path(ZEMDBD_STOPPED_DIR);
  const auto before = snapshot_tree(stopped);
  ASSERT_FALSE(zemdb_test::exists(st_.tree()));
  for (const Case &c : cases) {
    if (c.spoil) {
      ASSERT_NO_FATAL_FAILURE(c.spoil(st_)) << c.what;
    }
    std::vector<std::string> args = {"-f", "--root", st_.root()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Command failed = run_zemdbd(args);
    EXPECT_EQ(failed.status, c.status) << c.what << ": " << failed.err;
    EXPECT_FALSE(zemdb_test::exists(st_.tree())) << c.what;
    EXPECT_EQ(snapshot_tree(stopped), before) << c.what;
    if (c.mend) {
      ASSERT_NO_FATAL_FAILURE(c.mend(st_)) << c.what;
    }
  }
  // A start that can serve publishes it as it was.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(zemdb_test::exists(stopped));
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.kept.v")).substr(0, 3),
            "old");
}

// A start that fails because the file system is full (a built-in it must
// change, the flag --absent turns to 0, cannot be written) leaves the
// stopped tree stopped too; a start that changes nothing serves it on the
// full file system all the same.  In a private mount namespace, on a small
// tmpfs.
TEST_F(ZemdbdTest, FailedStartOnAFullFileSystem_RepublishesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string base = st_.path("small");
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", base.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
      _exit(77);
    setenv("TMPDIR", base.c_str(), 1);
    int status = 0;
    {
      Standin small;
      DaemonOptions o;
      o.trace = false;
      if (!small.start(o)) _exit(10);
      int s = connect_to(small.path(ZEMDBD_DEVICE_PATH));
      zemdb_request n = node("kept", 0), a = attribute("v", 5, "old");
      if (exchange(s, &n, sizeof(n)) != 0 || exchange(s, &a, sizeof(a)) != 0)
        _exit(11);
      close(s);
      if (small.stop() != 0) _exit(12);
      const auto before = snapshot_tree(small.path(ZEMDBD_STOPPED_DIR));
      // Fill the file system.
      const std::string filler = base + "/filler";
      int f = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      std::string chunk(65536, 'f');
      while (write(f, chunk.data(), chunk.size()) > 0) {
      }
      while (write(f, chunk.data(), 1) > 0) {
      }
      close(f);
      Command failed = run_zemdbd({"-f", "--absent", "--root", small.root()});
      if (failed.status != 1) status = 20;
      else if (failed.err.find("No space left") == std::string::npos) status = 21;
      else if (zemdb_test::exists(small.tree())) status = 22;
      else if (snapshot_tree(small.path(ZEMDBD_STOPPED_DIR)) != before) status = 23;
      if (status == 0 && !small.start(o)) status = 24;
      if (status == 0 &&
          read_file(small.tree_path("hw.product.zem.config.kept.v")).substr(0, 3) != "old")
        status = 25;
      // No index file is left behind (the index is made in memory).
      if (status == 0 && zemdb_test::exists(small.path(ZEMDBD_LEFT_INDEX_TEMP))) status = 26;
      unlink(filler.c_str());
      if (status != 0) fprintf(stderr, "full: %s\n", failed.err.c_str());
    }
    _exit(status);
  }
  int status = Standin::wait(child);
  if (status == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
  EXPECT_EQ(status, 0) << "10-12: setting up, 20: not exit 1, 21: not said, 22: "
                          "republished, 23: stopped tree changed, 24-25: no "
                          "serving without --absent, 26: index.new left";
}

// With --writers the writers depend on the library's lock file: one of
// another user (who could make it unreadable, or hold its lock for ever) is
// refused at start; one of root with another mode is made 0644.
TEST_F(ZemdbdTest, WritersLockFileOfAnotherUser_IsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string lock = st_.path("var/run/zemdb");
  ASSERT_EQ(zemdbd_make_dirs_for_test(st_.path("var/run")), 0);
  struct Case {
    const char *what;
    void (*make)(const std::string &);
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"another user's file",
       [](const std::string &p) {
         ASSERT_EQ(close(open(p.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       1, "belongs to uid 65534"},
      {"a link", [](const std::string &p) {
         ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0);
       }, 1, "var/run/zemdb"},
      {"a fifo", [](const std::string &p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
       }, 1, "not a regular file"},
      {"root's, mode 0600", [](const std::string &p) {
         ASSERT_EQ(close(open(p.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
         ASSERT_EQ(chmod(p.c_str(), 0600), 0);
       }, 0, nullptr},
  };
  for (const Case &c : cases) {
    unlink(lock.c_str());
    ASSERT_NO_FATAL_FAILURE(c.make(lock)) << c.what;
    DaemonOptions o;
    o.args = {"--writers", "65534"};
    if (c.status != 0) {
      Command failed = run_zemdbd({"-f", "--root", st_.root(), "--writers", "65534"});
      EXPECT_EQ(failed.status, c.status) << c.what;
      EXPECT_NE(failed.err.find(c.message), std::string::npos)
          << c.what << ": " << failed.err;
      EXPECT_FALSE(zemdb_test::exists(st_.tree())) << c.what;
      continue;
    }
    ASSERT_TRUE(st_.start(o)) << c.what << ": " << st_.last_error();
    struct stat sb;
    ASSERT_EQ(lstat(lock.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0644u) << c.what;
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(st_.stop(), 0);
  }
}

TEST_F(ZemdbdTest, RootOthersMayWrite_IsRefused) {
  // A writable root, or a writable directory under it, would let another
  // user swap an entry for a link and have the daemon write through it.
  ASSERT_EQ(chmod(st_.root().c_str(), 0777), 0);
  Command c = run_zemdbd({"-f", "--root", st_.root()});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("others may write"), std::string::npos) << c.err;
  ASSERT_EQ(chmod(st_.root().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(st_.path("var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(st_.path("run").c_str(), 0755), 0);
  ASSERT_EQ(chmod(st_.path("run").c_str(), 0757), 0);
  ASSERT_EQ(symlink("../run", st_.path("var/run").c_str()), 0);
  EXPECT_EQ(run_zemdbd({"-f", "--root", st_.root()}).status, 1);
  // A link to a safe directory, as /var/run to /run, is fine.
  ASSERT_EQ(chmod(st_.path("run").c_str(), 0755), 0);
  ASSERT_TRUE(st_.start()) << st_.last_error();
  struct stat sb;
  EXPECT_EQ(stat(st_.path("run/zemdbd/sysctl.sock").c_str(), &sb), 0);
}

TEST_F(ZemdbdTest, SecondDaemonOnOneRoot_IsRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string pid = read_file(st_.path(ZEMDBD_PID_PATH));
  EXPECT_EQ(pid, std::to_string(st_.pid()) + "\n");
  Command second = run_zemdbd({"-f", "--root", st_.root()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another zemdbd (pid " + std::to_string(st_.pid())),
            std::string::npos) << second.err;
  // The first still serves.
  int s = device();
  EXPECT_EQ(send_record(s, node("still", 0)), 0);
  close(s);
}

// Another user can read the pid file, and take an flock on it; the lock that
// keeps one daemon per root is on a file only the daemon's user can open.
TEST_F(ZemdbdTest, PidFileHeldByAnotherUser_DoesNotStopTheNextStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  struct stat sb;
  ASSERT_EQ(stat(st_.path(ZEMDBD_PID_PATH).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(st_.path(ZEMDBD_LOCK_PATH).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(sb.st_uid, geteuid());
  int ready[2], done[2];
  // Not inherited by the daemons started below.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  pid_t holder = st_.spawn([&] {
    close(ready[0]);
    close(done[1]);
    // What nobody's `flock var/run/zemdbd.pid sleep 600` does.
    int fd = open(st_.path(ZEMDBD_PID_PATH).c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
    // The instance lock itself cannot be opened.
    if (open(st_.path(ZEMDBD_LOCK_PATH).c_str(), O_RDONLY) >= 0) return 2;
    if (errno != EACCES) return 3;
    char b = 'r';
    if (write(ready[1], &b, 1) != 1) return 4;
    (void)!read(done[0], &b, 1);  // until the parent is done
    return 0;
  }, Privilege::kUnprivileged);
  close(ready[1]);
  close(done[0]);
  char b;
  ssize_t got = read(ready[0], &b, 1);
  if (got != 1) {
    close(done[1]);
    FAIL() << "the holder failed: " << Standin::wait(holder);
  }
  EXPECT_EQ(st_.stop(), 0);
  EXPECT_TRUE(st_.start()) << st_.last_error();
  // Killed, too: the next start does not wait for the holder either.
  st_.kill();
  EXPECT_TRUE(st_.start()) << st_.last_error();
  close(done[1]);
  EXPECT_EQ(Standin::wait(holder), 0);
  close(ready[0]);
}

// A lock file that someone else could open is replaced, not used.
TEST_F(ZemdbdTest, InstanceLockOpenToOthers_IsReplaced) {
  ASSERT_EQ(mkdir(st_.path("var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(st_.path("var/run").c_str(), 0755), 0);
  int old = open(st_.path(ZEMDBD_LOCK_PATH).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(old, 0);
  ASSERT_EQ(fchmod(old, 0644), 0);
  ASSERT_EQ(flock(old, LOCK_EX | LOCK_NB), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  struct stat sb;
  ASSERT_EQ(stat(st_.path(ZEMDBD_LOCK_PATH).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  close(old);
}

TEST_F(ZemdbdTest, SigtermAndSigint_EndItCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_NO_FATAL_FAILURE(start());
    pid_t pid = st_.pid();
    ASSERT_GT(pid, 0);  // kill(-1) would signal every process
    ASSERT_EQ(kill(pid, sig), 0);
    // Standin::stop sends SIGTERM again, harmless; the status is what counts.
    EXPECT_EQ(st_.stop(), 0) << sig;
    struct stat sb;
    EXPECT_NE(stat(st_.path(ZEMDBD_DEVICE_PATH).c_str(), &sb), 0);
    EXPECT_NE(stat(st_.path(ZEMDBD_SYSCTL_PATH).c_str(), &sb), 0);
    EXPECT_NE(stat(st_.tree().c_str(), &sb), 0);  // no names without it
  }
}

TEST_F(ZemdbdTest, StaleSocketsOfAKilledDaemon_DoNotStopTheNext) {
  ASSERT_NO_FATAL_FAILURE(start());
  st_.kill();
  struct stat sb;
  ASSERT_EQ(stat(st_.path(ZEMDBD_DEVICE_PATH).c_str(), &sb), 0);  // stale
  EXPECT_LT(device(), 0);
  ASSERT_TRUE(st_.start()) << st_.last_error();
  int s = device();
  EXPECT_EQ(send_record(s, node("after", 0)), 0);
  close(s);
}

TEST_F(ZemdbdTest, Detached_ServesWhenTheCommandReturns) {
  DaemonOptions o;
  o.detach = true;
  ASSERT_TRUE(st_.start(o)) << st_.last_error();
  EXPECT_NE(st_.pid(), 0);
  EXPECT_EQ(st_.run([] { return zemdb_add_attribute("d.e", "v", 1, 1); }),
            ZEMDB_OK);
  EXPECT_EQ(st_.stop(), 0);
  struct stat sb;
  EXPECT_NE(stat(st_.path(ZEMDBD_DEVICE_PATH).c_str(), &sb), 0);
}

// ---------------------------------------------------------------------------
// Bad clients.

TEST_F(ZemdbdTest, SilentAndVanishingClients_DoNotHoldOthersUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<int> silent;
  for (int i = 0; i < 100; i++) silent.push_back(device());
  for (int i = 0; i < 500; i++) close(sysctl());  // hang up at once
  for (int i = 0; i < 100; i++) {
    // Hang up with the answer still to come.
    int s = device();
    zemdb_request r = node("gone", 0);
    ASSERT_EQ(send(s, &r, sizeof(r), MSG_NOSIGNAL), (ssize_t)sizeof(r));
    close(s);
  }
  EXPECT_EQ(st_.run([] { return zemdb_add_attribute("x.y", "v", 1, 1); }),
            ZEMDB_OK);
  for (int s : silent) close(s);
}

TEST_F(ZemdbdTest, ThousandsOfSilentConnections_MakeRoomForNewOnes) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  struct rlimit raised = {4096, std::max<rlim_t>(rl.rlim_max, 4096)};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> silent;
  for (size_t i = 0; i < kZemdbdMaxConnections + 500; i++) {
    int s = device();
    ASSERT_GE(s, 0) << i;
    silent.push_back(s);
  }
  // Served at once, not after the silent ones time out.
  int s = device();
  EXPECT_EQ(send_record(s, node("room", 0)), 0);
  close(s);
  // The first ones to fall silent were closed to make room.
  struct pollfd p = {silent.front(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  char b;
  EXPECT_EQ(recv(silent.front(), &b, 1, MSG_DONTWAIT), 0);
  DIR *d = opendir(("/proc/" + std::to_string(st_.pid()) + "/fd").c_str());
  ASSERT_NE(d, nullptr);
  size_t fds = 0;
  while (readdir(d)) fds++;
  closedir(d);
  EXPECT_LT(fds, kZemdbdMaxConnections + 32);
  for (int fd : silent) close(fd);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// At the bound, nobody's silent connections make room before root's, however
// much older root's are.
TEST_F(ZemdbdTest, AtTheBound_AnUnprivilegedConnectionMakesRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  struct rlimit raised = {4096, std::max<rlim_t>(rl.rlim_max, 4096)};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Root's oldest connections first.
  std::vector<int> oldest;
  for (int i = 0; i < 100; i++) {
    int s = device();
    ASSERT_GE(s, 0);
    oldest.push_back(s);
  }
  ASSERT_EQ(send_record(oldest.back(), node("old", 0)), 0);  // all taken
  // As many as one unprivileged user may hold.
  constexpr int kNobodys = kZemdbdMaxUnprivilegedConnectionsPerUser;
  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  pid_t child = st_.spawn([&] {
    close(ready[0]);
    close(done[1]);
    std::vector<int> fds;
    for (int i = 0; i < kNobodys; i++) {
      int s = sysctl();
      if (s < 0) return 255;
      fds.push_back(s);
    }
    // Answered, so every one before it was taken.
    std::string m = write_message("hw.re.zemdb_present", "x");
    if (exchange(fds.back(), m.data(), m.size()) != EPERM) return 254;
    char b = 'r';
    if (write(ready[1], &b, 1) != 1) return 253;
    (void)!read(done[0], &b, 1);
    int closed = 0;
    for (int fd : fds) closed += closed_by_daemon(fd);
    return closed;
  }, Privilege::kUnprivileged);
  close(ready[1]);
  close(done[0]);
  char b;
  if (read(ready[0], &b, 1) != 1) FAIL() << "child: " << Standin::wait(child);
  // Root's newer ones fill the bound and go past it by 26.
  std::vector<int> newer;
  for (size_t i = oldest.size() + kNobodys; i < kZemdbdMaxConnections + 26;
       i++) {
    int s = device();
    ASSERT_GE(s, 0);
    newer.push_back(s);
  }
  ASSERT_EQ(send_record(newer.back(), node("new", 0)), 0);
  size_t root_closed = 0;
  for (int fd : oldest) root_closed += closed_by_daemon(fd);
  for (int fd : newer) root_closed += closed_by_daemon(fd);
  EXPECT_EQ(root_closed, 0u);
  close(done[1]);
  EXPECT_EQ(Standin::wait(child), 26);
  close(ready[0]);
  for (int fd : oldest) close(fd);
  for (int fd : newer) close(fd);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// One unprivileged user's silent connections, however many, leave room for
// another unprivileged user's: connections are bounded per user as well as
// in all.
TEST_F(ZemdbdTest, OneUsersSilentConnections_LeaveAnotherUserServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to other users";
  ASSERT_NO_FATAL_FAILURE(start({"--node", "hw.product.zem.alt"}));
  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  // nobody tries to fill the bound of all unprivileged connections, each
  // silent but the last, whose answer or hang-up says the daemon took or
  // refused every one before it.  Tells how many the daemon closed.
  pid_t flood = st_.spawn([&] {
    close(ready[0]);
    close(done[1]);
    std::vector<int> fds;
    for (size_t i = 0; i < kZemdbdMaxUnprivilegedConnections; i++) {
      int s = device();
      if (s < 0) return 255;
      fds.push_back(s);
    }
    zemdb_request r = root("hw.product.zem.alt");
    int rc = exchange(fds.back(), &r, sizeof(r));
    if (rc != 0 && rc != -1) return 254;
    char b = 'r';
    if (write(ready[1], &b, 1) != 1) return 253;
    (void)!read(done[0], &b, 1);  // until the other user is done
    int closed = 0;
    for (int fd : fds) {
      closed += closed_by_daemon(fd);
      close(fd);
    }
    return closed;
  }, Privilege::kUnprivileged);
  close(ready[1]);
  close(done[0]);
  char b;
  if (read(ready[0], &b, 1) != 1) {
    close(done[1]);
    FAIL() << "the flood failed: " << Standin::wait(flood);
  }
  // Another unprivileged user chooses a root and reads, as `zemdb -r` does.
  constexpr uid_t kOther = 65533;
  EXPECT_EQ(st_.run([] {
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
        setresuid(kOther, kOther, kOther) != 0)
      return 100;
    if (zemdb_set_rootnode("hw.product.zem.alt") != ZEMDB_OK) return 1;
    return zemdb_check_presence("x") == 0 ? 0 : 2;
  }), 0);
  // And root still creates.
  EXPECT_EQ(st_.run([] { return zemdb_add_attribute("c.d", "v", 1, 1); }),
            ZEMDB_OK);
  close(done[1]);
  EXPECT_EQ(Standin::wait(flood), static_cast<int>(
      kZemdbdMaxUnprivilegedConnections -
      kZemdbdMaxUnprivilegedConnectionsPerUser));
  close(ready[0]);
}

TEST_F(ZemdbdTest, LowDescriptorLimit_BoundsConnectionsBelowIt) {
  DaemonOptions o;
  o.before_exec = [] {
    struct rlimit low = {200, 200};
    setrlimit(RLIMIT_NOFILE, &low);
  };
  ASSERT_TRUE(st_.start(o)) << st_.last_error();
  std::vector<int> silent;
  for (int i = 0; i < 400; i++) {
    int s = device();
    ASSERT_GE(s, 0) << i;
    silent.push_back(s);
  }
  int s = device();
  EXPECT_EQ(send_record(s, node("low", 0)), 0);
  close(s);
  DIR *d = opendir(("/proc/" + std::to_string(st_.pid()) + "/fd").c_str());
  ASSERT_NE(d, nullptr);
  size_t fds = 0;
  while (readdir(d)) fds++;
  closedir(d);
  EXPECT_LE(fds, 200u + 2);  // with "." and ".."
  EXPECT_NE(read_file(st_.log_path()).find("descriptor limit 200"),
            std::string::npos);
  for (int fd : silent) close(fd);
}

TEST_F(ZemdbdTest, StateOfProcessesThatCameAndWent_IsSwept) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "sys.alt", "-v"}));
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(st_.run([] { return zemdb_set_rootnode("sys.alt"); }), ZEMDB_OK);
  // The sweep runs every few seconds; wait for its reports to add up.
  auto swept = [this] {
    std::istringstream log(read_file(st_.log_path()));
    size_t total = 0, remain = 1;
    for (std::string line; std::getline(log, line);) {
      size_t n, r;
      if (sscanf(line.c_str(),
                 "zemdbd: swept %zu processes that are gone, %zu remain", &n,
                 &r) == 2) {
        total += n;
        remain = r;
      }
    }
    return total == 50 && remain == 0;
  };
  struct timespec tick = {0, 20000000};
  for (int i = 0; i < 1000 && !swept(); i++) nanosleep(&tick, nullptr);
  EXPECT_TRUE(swept()) << read_file(st_.log_path());
}

TEST_F(ZemdbdTest, IdleClient_IsHungUpAfterTheTimeout) {
  ASSERT_NO_FATAL_FAILURE(start());
  int s = device();
  ASSERT_GE(s, 0);
  ASSERT_EQ(send_record(s, node("i", 0)), 0);
  // Waits for the daemon to hang up: no answer, no data, just the end.
  struct pollfd p = {s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kZemdbdIdleTimeoutMs + 5000), 1);
  char b;
  EXPECT_EQ(recv(s, &b, 1, 0), 0);
  close(s);
}

TEST_F(ZemdbdTest, ThousandsOfUnprivilegedConnections_AreBounded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  // Children of 500 descriptors each, all unprivileged, all silent.
  constexpr int kChildren = 4, kEach = 500;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; c++)
    children.push_back(st_.spawn([&] {
      close(ready[0]);
      close(done[1]);
      struct rlimit rl = {kEach + 64, kEach + 64};
      setrlimit(RLIMIT_NOFILE, &rl);
      std::vector<int> fds;
      for (int i = 0; i < kEach; i++) {
        int s = connect_to(st_.path(ZEMDBD_SYSCTL_PATH));
        if (s >= 0) fds.push_back(s);
      }
      char b = 'r';
      if (write(ready[1], &b, 1) != 1) return 1;
      (void)!read(done[0], &b, 1);  // until the parent is done
      return 0;
    }, Privilege::kUnprivileged));
  close(ready[1]);
  close(done[0]);
  char b;
  for (int c = 0; c < kChildren; c++) ASSERT_EQ(read(ready[0], &b, 1), 1);
  // A privileged client is still served at once.
  EXPECT_EQ(st_.run([] { return zemdb_add_attribute("b.c", "v", 1, 1); }),
            ZEMDB_OK);
  // The daemon holds no more than its bound of such connections.
  DIR *d = opendir(("/proc/" + std::to_string(st_.pid()) + "/fd").c_str());
  ASSERT_NE(d, nullptr);
  size_t fds = 0;
  while (readdir(d)) fds++;
  closedir(d);
  EXPECT_LT(fds, kZemdbdMaxUnprivilegedConnections + 32);
  close(done[1]);
  for (pid_t c : children) EXPECT_EQ(Standin::wait(c), 0);
  close(ready[0]);
}

}  // namespace
