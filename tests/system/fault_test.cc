// fault_test.cc: zemdbd's fault rules: their syntax and when they act, and
// what a real client of the library sees when the daemon fails, delays or
// drops its request; who may change the rules.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_io.h"
#include "fault.h"
#include "standin/layout.h"
#include "standin/wire.h"
#include "zemdb.h"
#include "zemdb_stage.h"
#include "zemdb_standin.h"

using zemdb_test::DaemonOptions;
using zemdb_test::Privilege;
using zemdb_test::Standin;
using zemdb_test::TreeSnapshot;
using zemdb_test::connect_seqpacket;
using zemdb_test::exists;
using zemdb_test::parse_json_lines;
using zemdb_test::read_file;
using zemdb_test::snapshot_tree;

namespace {

// ---------------------------------------------------------------------------
// The rules on their own.

struct RuleCase {
  const char *text;
  // The text zemdbd_format_fault_rule gives back: names lose a trailing dot, node plus attribute
  // becomes create, and nth=N turns into after=N-1 times=1.
  const char *canonical;  // null: refused
};

// Pairs of input and canonical text. Errors with a known name print by name (errno=28 becomes
// ENOSPC) and others stay numeric (errno=200). A p without a seed prints seed=1, while a seed
// without p is refused. nth may not be joined with after or times, since it stands for both. The
// refused values 0 and 60001 mark the limits of delay, as 0 and 4096 do for errno.
const RuleCase kRules[] = {
    {"node *.a.b EIO", "node *.a.b EIO"},
    {"  node   *.a.b   EIO  ", "node *.a.b EIO"},
    {"create,remove hw.* errno=28", "create,remove hw.* ENOSPC"},
    {"node,attribute x ENOENT", "create x ENOENT"},
    {"write *.v errno=EPERM", "write *.v EPERM"},
    {"root * errno=200", "root * errno=200"},
    {"write x delay=250 nth=2", "write x delay=250 after=1 times=1"},
    {"any * close after=2 times=3", "any * close after=2 times=3"},
    {"attribute a.b. EEXIST p=0.25 seed=9", "attribute a.b EEXIST p=0.25 seed=9"},
    {"attribute * EIO p=1", "attribute * EIO p=1 seed=1"},
    // A probability prints in the shortest form that reads back the same.
    {"write * EIO p=0.05 seed=2", "write * EIO p=0.05 seed=2"},
    {"write * EIO p=0.1", "write * EIO p=0.1 seed=1"},
    {"write * EIO p=0.30000000000000004", "write * EIO p=0.30000000000000004 seed=1"},
    {"write * EIO p=1e-300", "write * EIO p=1e-300 seed=1"},
    {"node a.. EIO", nullptr},
    {"node . EIO", nullptr},
    {"node *.. EIO", nullptr},
    {"node", nullptr},
    {"node *", nullptr},
    {"nod * EIO", nullptr},
    {"node,bogus * EIO", nullptr},
    {"node * EWHAT", nullptr},
    {"node * errno=0", nullptr},
    {"node * errno=4096", nullptr},
    {"node * delay=0", nullptr},
    {"node * delay=60001", nullptr},
    {"node * delay=1x", nullptr},
    {"node * EIO nth=0", nullptr},
    {"node * EIO nth=2 after=1", nullptr},
    {"node * EIO nth=2 times=1", nullptr},
    {"node * EIO times=0", nullptr},
    {"node * EIO p=1.5", nullptr},
    {"node * EIO p=-0.1", nullptr},
    {"node * EIO p=", nullptr},
    {"node * EIO seed=3", nullptr},
    {"node * EIO bogus=1", nullptr},
    {"node * EIO nth", nullptr},
};

TEST(FaultRule, ParsesToItsCanonicalForm_AndRefusesBadWords) {
  for (const RuleCase &c : kRules) {
    SCOPED_TRACE(c.text);
    ZemdbdFaultRule r;
    std::string error;
    bool ok = zemdbd_parse_fault_rule(c.text, &r, &error);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ok);
      // A refusal has to come with a message as well.
      EXPECT_FALSE(error.empty());
      continue;
    }
    // An ASSERT leaves the whole test, so the cases after a failing one are not run; the EXPECTs
    // above let the loop go on.
    ASSERT_TRUE(ok) << error;
    const std::string text = zemdbd_format_fault_rule(r);
    EXPECT_EQ(text, c.canonical);
    // The canonical form means the same rule.
    ZemdbdFaultRule again;
    // Formatting has to be a fixed point: "write x delay=250 nth=2" prints as after=1 times=1, and
    // parsing that must print the same text again.
    ASSERT_TRUE(zemdbd_parse_fault_rule(text, &again, &error)) << error;
    EXPECT_EQ(zemdbd_format_fault_rule(again), text);
  }
}

// A pattern covers the whole name, so "ab" does not match "abc" and neither does the reverse. A
// star takes any run of characters, dots and the empty run included, while the dot in "a.*" must
// be there. In "a*a*a" against "aaaa" one star has to take a single "a" and the other nothing.
TEST(FaultRule, KeyPatterns) {
  struct {
    const char *pattern, *name;
    bool match;
  } cases[] = {
      {"*", "hw.product.zem.config.a", true},
      {"*.a.b", "hw.product.zem.config.a.b", true},
      {"*.a.b", "hw.product.zem.config.a.bc", false},
      {"hw.*.b", "hw.x.y.b", true},
      {"a*b*c", "aXXbYc", true},
      {"a*b*c", "aXXbYd", false},
      {"a.*", "a", false},
      {"a.*", "a.", true},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"*x", "abc", false},
      {"**", "", true},
      {"", "", true},
      {"a*a*a", "aaaa", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zemdbd_fault_match(c.pattern, c.name), c.match)
        << c.pattern << " ~ " << c.name;
}

// Which of n requests of op on name the rules act on, as a string of 0/1.
std::string acted(ZemdbdFaults &f, unsigned op, const std::string &name,
                  int n) {
  std::string out;
  // Each check counts as a request and moves the rule's counters on, so the string depends on what
  // was asked of f before. The hit is used as a truth value here: true when some rule acted.
  for (int i = 0; i < n; i++) out += f.check(op, name) ? '1' : '0';
  return out;
}

// The patterns follow from counting matching requests. With after=2 times=2, requests 1 and 2
// pass, 3 and 4 are acted on and the rest pass: "00110000". nth=3 skips two and acts once:
// "00100000".
TEST(FaultRule, WhenItActs) {
  struct {
    const char *rule;
    const char *pattern;  // of acting on 8 node requests on "r.a"
  } cases[] = {
      {"node r.a EIO", "11111111"},
      {"node r.a EIO nth=3", "00100000"},
      {"node r.a EIO times=2", "11000000"},
      {"node r.a EIO after=5", "00000111"},
      {"node r.a EIO after=2 times=2", "00110000"},
      {"node r.a EIO p=0", "00000000"},
      {"node r.a EIO p=1", "11111111"},
      {"attribute r.a EIO", "00000000"},
      {"node r.b EIO", "00000000"},
      {"any r.* EIO nth=8", "00000001"},
  };
  for (const auto &c : cases) {
    // A new set for each case, so that counts left by one rule do not shift the next pattern.
    ZemdbdFaults f;
    std::string error;
    ASSERT_NE(f.add(c.rule, &error), 0) << error;
    EXPECT_EQ(acted(f, kZemdbdFaultNode, "r.a", 8), c.pattern) << c.rule;
  }
}

TEST(FaultRule, ProbabilityWithASeed_Repeats) {
  auto run = [](const char *rule) {
    // A new set in each run makes the random sequence start again from the seed; reusing one set
    // would continue it.
    ZemdbdFaults f;
    std::string error;
    EXPECT_NE(f.add(rule, &error), 0) << error;
    return acted(f, kZemdbdFaultWrite, "w", 200);
  };
  const std::string a = run("write * EIO p=0.3 seed=42");
  EXPECT_EQ(run("write * EIO p=0.3 seed=42"), a);
  EXPECT_NE(run("write * EIO p=0.3 seed=43"), a);
  // With p=0.3 the mean is 60 and the standard deviation about 6.5, so 30 and 90 are more than
  // four deviations away. The seed is fixed, so the count does not vary from run to run.
  const size_t ones = static_cast<size_t>(std::count(a.begin(), a.end(), '1'));
  EXPECT_GT(ones, 30u);  // about 60 of 200
  EXPECT_LT(ones, 90u);
}

TEST(FaultRule, FirstRuleThatActsDecides_ListCountsAndClear) {
  ZemdbdFaults f;
  std::string error;
  EXPECT_EQ(f.add("node * EIO nth=2", &error), 1);
  EXPECT_EQ(f.add("create * delay=5", &error), 2);
  // Rule 1 matches here but waits for its second match, so the search goes on and rule 2 acts.
  ZemdbdFaultHit h = f.check(kZemdbdFaultNode, "x");
  EXPECT_EQ(h.rule, 2);
  EXPECT_EQ(h.delay_ms, 5);
  // Now rule 1 acts on its second match and the search ends there. Rule 2 is not counted for this
  // request, which is why the list below shows it matched once against rule 1's two.
  h = f.check(kZemdbdFaultNode, "x");
  EXPECT_EQ(h.rule, 1);
  EXPECT_EQ(h.error, EIO);
  EXPECT_EQ(f.list(),
            "1 node * EIO after=1 times=1 (matched 2, acted 1)\n"
            "2 create * delay=5 (matched 1, acted 1)\n");
  // An id that is not in the list clears nothing and gives false.
  EXPECT_FALSE(f.clear(7));
  EXPECT_TRUE(f.clear(1));
  EXPECT_EQ(f.add("remove * close", &error), 3);  // ids are never reused
  EXPECT_TRUE(f.check(kZemdbdFaultRemove, "x").close);
  // Without an id every rule goes; rules 2 and 3 were still there.
  EXPECT_TRUE(f.clear());
  EXPECT_TRUE(f.empty());
  for (size_t i = 0; i < kZemdbdMaxFaultRules; i++)
    ASSERT_NE(f.add("node * EIO", &error), 0);
  // 0 is the failure result of add, which is why valid ids start at 1.
  EXPECT_EQ(f.add("node * EIO", &error), 0);
  EXPECT_TRUE(f.full());
}

// ---------------------------------------------------------------------------
// Against a real daemon and the real library.

struct ControlAnswer {
  // 0 or an errno is the daemon's own answer; control_at stores a negated errno when it could not
  // even connect.
  int error = -1;  // -1: no answer
  std::string text;
};

// Sends one command on a connection of its own. A failed connection gives a negative error, so a
// socket mode that keeps the caller out (-EACCES) cannot be taken for the daemon's refusal
// (EPERM).
ControlAnswer control_at(const std::string &path, const std::string &command) {
  ControlAnswer a;
  int s = connect_seqpacket(path);
  if (s < 0) {
    a.text = strerror(errno);
    a.error = -errno;
    return a;
  }
  // The answer is a 4-byte status followed by the text, without a terminating null.
  char buf[kZemdbdControlAnswerMax + 4];
  ssize_t n = -1;
  if (send(s, command.data(), command.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(command.size()))
    n = recv(s, buf, sizeof(buf), 0);
  close(s);
  // A closed connection (0), a failed recv (-1) or a message too short for the status leaves error
  // at -1.
  if (n >= 4) {
    memcpy(&a.error, buf, 4);
    a.text.assign(buf + 4, static_cast<size_t>(n) - 4);
  }
  return a;
}

// The library's log lines of a call: it logs through syslog with the
// caller's settings, and LOG_PERROR copies them to stderr.
struct Logged {
  int status = -1;
  std::vector<std::string> log;
};

class FaultTest : public ::testing::Test {
 protected:
  // Runs after skipped tests that started no daemon, and after a test that has already killed st_
  // itself.
  void TearDown() override { st_.kill(); }
  // A fatal failure in here returns from this helper alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(const std::vector<std::string> &args = {}) {
    DaemonOptions o;
    o.args = args;
    ASSERT_TRUE(st_.start(o)) << st_.last_error();
  }
  ControlAnswer control(const std::string &command) {
    return control_at(st_.path(ZEMDBD_CONTROL_PATH), command);
  }
  Logged run_logged(const std::function<int()> &fn) {
    return run_logged_in(st_, fn);
  }
  // Static and given its Standin, so that a test with a daemon for each case can use it without
  // st_.
  static Logged run_logged_in(Standin &st, const std::function<int()> &fn) {
    const std::string path = st.path("library.log");
    Logged out;
    // The redirection and openlog take place in the child process, which leaves the test's own
    // stderr and syslog settings as they were. O_TRUNC makes the file hold the lines of this call
    // alone.
    out.status = st.run([&] {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 250;
      openlog("client", LOG_PERROR, LOG_USER);
      return fn();
    });
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // "client: TEXT" (glibc may put the pid in brackets after the name).
      size_t at = line.find(": ");
      // Cuts at the first ": " because the messages contain more of them: "client: zemdb_add_node:
      // Error(5) ..." becomes "zemdb_add_node: Error(5) ...".
      out.log.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
  }

  Standin st_;
};

// The configuration root as snapshot_tree writes its keys, with slashes; the new_nodes of a case
// are appended to it.
const char kConfig[] = "/hw/product/zem/config";

struct LibraryCase {
  const char *what;
  const char *rule;
  // Null when the case needs nothing beforehand. What it makes is in the first snapshot and so
  // does not count as left by the failing call.
  std::function<int()> setup;  // done before the rule is added
  std::function<int()> call;
  int status;
  std::vector<std::string> log;
  std::vector<std::string> new_nodes;  // entries the failed call leaves
};

// The key is relative to the library's root node: "a.b.c" asks for nodes a and a.b and the
// attribute c under hw.product.zem.config.
int add(const char *key) { return zemdb_add_attribute(key, "old", 3, 1); }

// Nodes are created from the top down and are not taken back on failure. A rule on *.a.b therefore
// lets "a" through and leaves /a behind, and one on the attribute leaves /a and /a/b. A closed
// connection reaches the client as error 104, ECONNRESET. The failing value write logs nothing.
const std::vector<LibraryCase> &library_cases() {
  static const std::vector<LibraryCase> cases = {
      {"second node of three, EIO", "node hw.product.zem.config.a.b EIO",
       nullptr, [] { return add("a.b.c"); }, ZEMDB_FAILURE,
       {"zemdb_add_node: Error(5) creating Db node \"b\"",
        "zemdb_add_attribute: Error adding node 'b'"},
       {"/a"}},
      {"second node of three, ENOSPC", "node *.a.b ENOSPC", nullptr,
       [] { return add("a.b.c"); }, ZEMDB_FAILURE,
       {"zemdb_add_node: Error(28) creating Db node \"b\"",
        "zemdb_add_attribute: Error adding node 'b'"},
       {"/a"}},
      {"second node of three, EPERM", "create *.a.b errno=EPERM", nullptr,
       [] { return add("a.b.c"); }, ZEMDB_FAILURE,
       {"zemdb_add_node: Error(1) creating Db node \"b\"",
        "zemdb_add_attribute: Error adding node 'b'"},
       {"/a"}},
      {"the attribute", "attribute *.a.b.c EEXIST", nullptr,
       [] { return add("a.b.c"); }, ZEMDB_FAILURE,
       {"zemdb_add_variable: Error(17) creating Db attribute c",
        "zemdb_add_attribute: Error adding attribute 'c'"},
       {"/a", "/a/b"}},
      {"first node, connection closed", "node *.a close", nullptr,
       [] { return add("a.b.c"); }, ZEMDB_FAILURE,
       {"zemdb_add_node: Error(104) creating Db node \"a\"",
        "zemdb_add_attribute: Error adding node 'a'"},
       {}},
      {"value write", "write *.x.v EIO", [] { return add("x.v"); },
       [] { return zemdb_set_value("x.v", "new", 3); }, ZEMDB_FAILURE, {},
       {}},
      {"removal", "remove *.x.v EBUSY", [] { return add("x.v"); },
       [] { return zemdb_delete_attribute("x.v"); }, ZEMDB_FAILURE,
       {"ZEMDb Error: Cannot remove attribute from Db"}, {}},
      {"root registration", "root hw.product.zem.config EIO", nullptr,
       [] { return zemdb_set_rootnode("hw.product.zem.config"); },
       ZEMDB_FAILURE,
       {"zemdb_add_root_node: Error(1/5) creating Db node "
        "\"hw.product.zem.config\"",
        "zemdb_set_rootnode: Error adding rootnode"},
       {}},
  };
  return cases;
}

TEST_F(FaultTest, RealClient_FailsAtTheChosenStep_WithTheLibrarysLog) {
  for (const LibraryCase &c : library_cases()) {
    SCOPED_TRACE(c.what);
    // A daemon and tree for each case, so nodes left by one failure cannot change the steps of the
    // next.
    Standin st;
    ASSERT_TRUE(st.start()) << st.last_error();
    // The lock file is there, as after any earlier creation: its making is
    // logged, and is no part of the case.
    int lock = open(st.path("var/run/zemdb").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(lock, 0);
    close(lock);
    if (c.setup) {
      ASSERT_EQ(st.run(c.setup), ZEMDB_OK);
    }
    const TreeSnapshot before = snapshot_tree(st.tree());
    // Counted before the call, so that the check further down proves the call itself added trace
    // lines.
    const size_t traced = st.trace_lines().size();
    const std::string path = st.path(ZEMDBD_CONTROL_PATH);
    ControlAnswer added = control_at(path, std::string("add ") + c.rule);
    ASSERT_EQ(added.error, 0) << added.text;
    // The answer starts with the rule's id; stoi reads the digits and stops at the first character
    // after them.
    const int id = std::stoi(added.text);

    Logged got = run_logged_in(st, c.call);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.log, c.log);
    // Nothing made but what the steps before the failing one made.
    TreeSnapshot after = snapshot_tree(st.tree());
    // The expected leftovers are checked and taken out of the second snapshot, which must then
    // equal the first. An extra entry, or a change the snapshot records in an old one, fails the
    // comparison.
    for (const std::string &made : c.new_nodes) {
      auto it = after.find(kConfig + made);
      ASSERT_NE(it, after.end()) << made;
      EXPECT_TRUE(S_ISDIR(it->second.mode)) << made;
      after.erase(it);
    }
    EXPECT_EQ(after, before);
    // The trace marks the fault; it is the last request that was sent.
    std::vector<nlohmann::json> lines = parse_json_lines(st.trace_lines());
    ASSERT_GT(lines.size(), traced);
    const nlohmann::json &last = lines.back();
    ASSERT_TRUE(last.contains("fault")) << last.dump();
    // The default 0 can stand for a missing field because no rule has that id.
    EXPECT_EQ(last["fault"].value("rule", 0), id) << last.dump();
    EXPECT_NE(last.value("errno", 0), 0) << last.dump();

    // Without the rule the same call goes through: no state was left stuck.
    ASSERT_EQ(control_at(path, "clear").error, 0);
    // The retry meets the nodes the failed call left, such as /a, and has to accept them as they
    // are.
    EXPECT_EQ(st.run(c.call), ZEMDB_OK);
    st.kill();
  }
}

long long now_ms() {
  struct timespec ts;
  // The monotonic clock, so that setting the system time cannot stretch or shrink a measured
  // delay.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST_F(FaultTest, Delay_MakesTheCreationTakeThatLong_OthersServedMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "attribute *.slow.k delay=1000"}));
  // Taken before the child starts, so the measured time covers its whole delay. Of the child's two
  // requests, the rule names only the attribute.
  const long long t0 = now_ms();
  pid_t slow = st_.spawn([] { return add("slow.k"); });
  // The request is carried out at once; only its answer waits.
  for (int i = 0; i < 2000 && !exists(st_.tree_path("hw.product.zem.config.slow.k")); i++)
    usleep(1000);
  // The loop above gives up after about two seconds; this tells an entry that appeared from a wait
  // that ran out.
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.slow.k")));
  // Another sender is answered meanwhile (by a request that takes no
  // writers' lock, which the slow creation holds).
  EXPECT_EQ(st_.run([] { return zemdb_set_rootnode("hw.product.zem.config"); }),
            ZEMDB_OK);
  int status;
  // WNOHANG gives 0 while the child still runs. This holds as long as the steps above take less
  // than the 1000 ms of the delay.
  EXPECT_EQ(waitpid(slow, &status, WNOHANG), 0) << "answered before its delay";
  EXPECT_EQ(Standin::wait(slow), ZEMDB_OK);
  EXPECT_GE(now_ms() - t0, 1000);

  // In the child's own measure too.
  EXPECT_EQ(control("add create *.timed* delay=300").error, 0);
  EXPECT_EQ(st_.run([] {
    const long long start = now_ms();
    // Status 1 stands for a failed creation and 2 for one that came back too early.
    if (add("timed.k") != ZEMDB_OK) return 1;
    // Two requests (node, attribute), each delayed.
    return now_ms() - start >= 600 ? 0 : 2;
  }), 0);
}

// Sends raw messages instead of calling the library, because zemdb_set_value would wait for the
// answer this test wants to abandon.
TEST_F(FaultTest, Delay_SenderThatHangsUpMeanwhile_IsForgotten) {
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "write *.h delay=200"}));
  ASSERT_EQ(st_.run([] { return add("hang.h"); }), ZEMDB_OK);
  const std::string path = st_.path(ZEMDBD_SYSCTL_PATH);
  const std::string tree = st_.tree_path("hw.product.zem.config.hang.h");
  for (int i = 0; i < 3; i++) {
    int s = connect_seqpacket(path);
    ASSERT_GE(s, 0);
    // A different value each time, so that reading it back shows this write and not the one
    // before.
    const std::string v = "v" + std::to_string(i);
    std::string m =
        zemdb_test::sysctl_write_message("hw.product.zem.config.hang.h", v);
    ASSERT_EQ(send(s, m.data(), m.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(m.size()));
    // The write is made once the daemon has read it, and only its answer
    // waits; a message still unread when its sender hangs up is not applied.
    for (int t = 0; t < 10000 && read_file(tree) != v; t++) usleep(1000);
    ASSERT_EQ(read_file(tree), v) << "the write was not made";
    close(s);  // before its answer
  }
  // Twice the 200 ms delay, so the answers to all three closed connections have come due before
  // the daemon is checked.
  usleep(400000);  // past every delay
  // Served on as before, the later writes done.
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.hang.h")), "v2");
  EXPECT_EQ(st_.run([] { return add("hang.k"); }), ZEMDB_OK);
  EXPECT_TRUE(st_.running());
  EXPECT_EQ(kill(st_.pid(), 0), 0);
}

TEST_F(FaultTest, Probability_WithASeed_FailsTheSameRequestsInTwoRuns) {
  // Starts a daemon with the seeded rule and gives one character per key, '1' for a failed
  // creation. The node request for p is no attribute request, so the rule sees one request per
  // key, in the order of the loop.
  auto one_run = [](Standin &st) {
    DaemonOptions o;
    o.args = {"--fail", "attribute *.p.* EIO p=0.5 seed=42"};
    EXPECT_TRUE(st.start(o)) << st.last_error();
    std::string failed;
    for (int i = 0; i < 40; i++) {
      const std::string key = "p.k" + std::to_string(i);
      failed += st.run([&] { return add(key.c_str()); }) == ZEMDB_OK ? '0' : '1';
    }
    // What failed is absent, what passed is there.
    for (int i = 0; i < 40; i++)
      EXPECT_EQ(exists(st.tree_path("hw.product.zem.config.p.k" +
                                    std::to_string(i))),
                failed[i] == '0');
    st.kill();
    return failed;
  };
  // A second root and daemon, where none of the keys exist yet and the random sequence starts
  // again.
  Standin other;
  const std::string first = one_run(st_);
  EXPECT_EQ(one_run(other), first);
  // Both outcomes have to occur; otherwise two runs that failed everything or nothing would
  // compare equal and show little.
  EXPECT_NE(first.find('1'), std::string::npos) << first;
  EXPECT_NE(first.find('0'), std::string::npos) << first;
}

TEST_F(FaultTest, OnlyPrivilegedPeers_MayChangeRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string path = st_.path(ZEMDBD_CONTROL_PATH);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  // The socket's mode keeps nobody out.
  EXPECT_EQ(st_.run([&] {
    // EACCES comes from connecting itself: the mode stops this user before the daemon sees a
    // request.
    return connect_seqpacket(path) < 0 && errno == EACCES ? 0 : 1;
  }, Privilege::kUnprivileged), 0);
  // The daemon's own check holds where the mode would not.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // With the mode opened the connection succeeds, so a positive EPERM can come only from the
  // daemon. Listing is refused as well as adding.
  EXPECT_EQ(st_.run([&] {
    ControlAnswer a = control_at(path, "add any * EIO");
    ControlAnswer b = control_at(path, "list");
    return a.error == EPERM && b.error == EPERM ? 0 : 1;
  }, Privilege::kUnprivileged), 0);
  ControlAnswer list = control("list");
  EXPECT_EQ(list.error, 0);
  EXPECT_EQ(list.text, "");
  // The tool says so with its permission status (a copy nobody may read:
  // the build tree may be in a directory only its owner can enter).
  const zemdb_test::StagedProgram tool(ZEMDB_TOOL_PATH);
  EXPECT_EQ(st_.run([&] {
    // The copy looks for the library in its own directory, so that this user needs no access to
    // the build tree.
    setenv("LD_LIBRARY_PATH", tool.dir().c_str(), 1);
    execl(tool.path().c_str(), "zemdb", "fault", "add", "any", "*", "EIO",
          static_cast<char *>(nullptr));
    // Reached only when execl fails; otherwise the child's status is the tool's own, with 6 for a
    // refused permission.
    return 127;
  }, Privilege::kUnprivileged), 6);
  // "any * EIO" would have failed this creation.
  EXPECT_EQ(st_.run([] { return add("still.k"); }), ZEMDB_OK)
      << "a rule was added after all";
}

TEST_F(FaultTest, WritersGroup_MayChangeRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start({"--writers", "65534"}));
  const std::string path = st_.path(ZEMDBD_CONTROL_PATH);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0660u);
  EXPECT_EQ(sb.st_gid, 65534u);
  // The group lets this user through the socket's mode, and the daemon accepts the command too. A
  // failed connection would give a nonzero status.
  EXPECT_EQ(st_.run([&] {
    return control_at(path, "add write *.w ENOSPC").error;
  }, Privilege::kUnprivileged), 0);
  EXPECT_EQ(control("list").text,
            "1 write *.w ENOSPC (matched 0, acted 0)\n");
}

TEST_F(FaultTest, BadRuleAtStart_IsAUsageError_BadCommandsAnswerEinval) {
  DaemonOptions o;
  o.args = {"--fail", "node * EWHAT"};
  EXPECT_FALSE(st_.start(o));
  // rfind with position 0 tests for a prefix: it gives 0 only when the message starts with this
  // text.
  EXPECT_EQ(st_.last_error().rfind("zemdbd exited with status 2", 0), 0u)
      << st_.last_error();
  ASSERT_NO_FATAL_FAILURE(start());
  // Rule 1 is the bait for the commands below: one misread as "clear" or "clear 1" would remove
  // it.
  ASSERT_EQ(control("add node * EIO").error, 0);
  // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; the last number does not fit in
  // 64 bits either. Signs are refused, even in "+1".
  for (const char *bad : {"add node", "frobnicate", "list all", "clear x",
                          "clear 0", "clear -1", "clear +1", "clear 4294967297",
                          "clear 99999999999999999999"}) {
    ControlAnswer a = control(bad);
    EXPECT_EQ(a.error, EINVAL) << bad << ": " << a.text;
    EXPECT_FALSE(a.text.empty()) << bad;
  }
  // A well-formed id that no rule has is told apart from a malformed one: ENOENT, not EINVAL.
  EXPECT_EQ(control("clear 9").error, ENOENT);
  // None of the bad ones cleared rule 1.
  EXPECT_EQ(control("list").text, "1 node * EIO (matched 0, acted 0)\n");
}

}  // namespace

namespace {

// `zemdb fault` as a person types it: its output and exit statuses.
struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool in a child with its stdout in a file. Status 125 means the redirection failed and
// 127 that the tool could not be executed; others are the tool's own.
ToolRun run_tool(Standin &st, const std::vector<std::string> &args) {
  const std::string out_path = st.path("tool.out");
  ToolRun r;
  r.status = st.run([&] {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 125;
    // execv wants pointers to non-const characters but does not write through them. The strings
    // stay owned by args, which outlives the call.
    std::vector<char *> argv = {const_cast<char *>("zemdb")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZEMDB_TOOL_PATH, argv.data());
    return 127;
  });
  r.out = read_file(out_path);
  return r;
}

TEST_F(FaultTest, Tool_AddListClear) {
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "remove * EBUSY"}));
  ToolRun r = run_tool(st_, {"fault", "add", "node", "*.q", "EIO", "nth=2"});
  EXPECT_EQ(r.status, 0);
  // The rule given by --fail at the start took id 1, so this one is 2, printed in its canonical
  // form.
  EXPECT_EQ(r.out, "2 node *.q EIO after=1 times=1\n");
  EXPECT_EQ(run_tool(st_, {"fault", "add", "bogus"}).status, 2);
  EXPECT_EQ(run_tool(st_, {"fault"}).status, 2);
  // The rule acts on the second node request for q only.
  EXPECT_EQ(st_.run([] { return add("q.k1"); }), ZEMDB_OK);
  // Each creation asks for node q again even though it exists. This is the second such request,
  // the one nth=2 picks; the list below counts three matches and one action.
  EXPECT_EQ(st_.run([] { return add("q.k2"); }), ZEMDB_FAILURE);
  EXPECT_EQ(st_.run([] { return add("q.k3"); }), ZEMDB_OK);
  r = run_tool(st_, {"fault", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "1 remove * EBUSY (matched 0, acted 0)\n"
            "2 node *.q EIO after=1 times=1 (matched 3, acted 1)\n");
  // Status 1 is for a command the daemon refuses, here an unknown id; wrong usage gave 2 above.
  EXPECT_EQ(run_tool(st_, {"fault", "clear", "9"}).status, 1);
  EXPECT_EQ(run_tool(st_, {"fault", "clear", "1"}).status, 0);
  EXPECT_EQ(run_tool(st_, {"fault", "list"}).out,
            "2 node *.q EIO after=1 times=1 (matched 3, acted 1)\n");
  EXPECT_EQ(run_tool(st_, {"-v", "fault", "clear"}).status, 0);
  EXPECT_EQ(run_tool(st_, {"fault", "list"}).out, "");
  // With "remove * EBUSY" still in force this deletion would fail, so it shows that clearing
  // reached the daemon's behaviour and not just its list.
  EXPECT_EQ(st_.run([] { return zemdb_delete_attribute("q.k1"); }), ZEMDB_OK);
}

}  // namespace
