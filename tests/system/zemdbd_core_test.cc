// zemdbd_core_test.cc: the daemon's core without sockets (the per-process
// state and its sweep, opening a root) and its names.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin/name.h"
#include "zemdb_standin.h"
#include "check.h"
#include "db.h"
#include "peer.h"
#include "processes.h"
#include "self_sender.h"

namespace {

using zemdb_test::Standin;

zemdb_request root_record(const char *name) {
  zemdb_request r;
  memset(&r, 0, sizeof(r));
  strcpy(r.name, name);
  r.anchor = 2;
  r.type = 9;
  return r;
}

std::unique_ptr<ZemdbdDb> open_db(const Standin &st,
                                  std::vector<std::string> nodes = {}) {
  ZemdbdOptions o;
  o.root = st.root();
  o.nodes = std::move(nodes);
  std::string error;
  std::unique_ptr<ZemdbdDb> db = ZemdbdDb::open(o, &error);
  EXPECT_TRUE(db) << error;
  return db;
}

TEST(ZemdbdCore, ProcessesThatAreGone_AreSwept) {
  Standin st;
  auto db = open_db(st, {"sys.alt"});
  ASSERT_TRUE(db);
  zemdb_request r = root_record("sys.alt");
  ZemdbdSender me = self();
  ASSERT_EQ(db->apply_record(me, &r, sizeof(r)), 0);
  // A process that ended, and one whose pid now belongs to another start.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ZemdbdSender gone = me;
  gone.pid = child;
  ASSERT_TRUE(zemdbd_process_start_time(child, &gone.start_time));
  ASSERT_EQ(Standin::wait(child), 0);
  ASSERT_EQ(db->apply_record(gone, &r, sizeof(r)), 0);
  ZemdbdSender reused = me;
  reused.start_time = me.start_time + 1;
  ASSERT_EQ(db->apply_record(reused, &r, sizeof(r)), 0);
  EXPECT_EQ(db->processes().size(), 3u);
  db->processes().sweep();
  EXPECT_EQ(db->processes().size(), 1u);
}

TEST(ZemdbdCore, ChildWithoutAStateOfItsOwn_StartsWithItsParentsRoot) {
  Standin st;
  auto db = open_db(st, {"sys.alt", "sys.other"});
  ASSERT_TRUE(db);
  ZemdbdSender parent = self();
  zemdb_request alt = root_record("sys.alt");
  ASSERT_EQ(db->apply_record(parent, &alt, sizeof(alt)), 0);
  auto node = [](const char *name) {
    zemdb_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, name);
    r.type = 9;
    return r;
  };
  ZemdbdSender child;
  child.pid = 999999;  // no such process: the tree does not care
  child.ppid = parent.pid;
  child.start_time = parent.start_time + 10;
  zemdb_request n = node("forked");
  ASSERT_EQ(db->apply_record(child, &n, sizeof(n)), 0);
  struct stat sb;
  EXPECT_EQ(stat((st.tree() + "/sys/alt/forked").c_str(), &sb), 0);
  // The child keeps that root when the parent chooses another.
  zemdb_request other = root_record("sys.other");
  ASSERT_EQ(db->apply_record(parent, &other, sizeof(other)), 0);
  n = node("still");
  ASSERT_EQ(db->apply_record(child, &n, sizeof(n)), 0);
  EXPECT_EQ(stat((st.tree() + "/sys/alt/still").c_str(), &sb), 0);
  // A process that took the parent's pid after the child started is no
  // parent of it; and a child that chose the default keeps it.
  ZemdbdSender orphan;
  orphan.pid = 999998;
  orphan.ppid = parent.pid;
  orphan.start_time = parent.start_time - 1;
  n = node("orphan");
  ASSERT_EQ(db->apply_record(orphan, &n, sizeof(n)), 0);
  EXPECT_EQ(stat((st.tree() + "/hw/product/zem/config/orphan").c_str(), &sb),
            0);
  zemdb_request back = root_record(ZEMDB_DEFAULT_ROOT);
  ASSERT_EQ(db->apply_record(child, &back, sizeof(back)), 0);
  n = node("chosen");
  ASSERT_EQ(db->apply_record(child, &n, sizeof(n)), 0);
  EXPECT_EQ(stat((st.tree() + "/hw/product/zem/config/chosen").c_str(), &sb),
            0);
}

// What the server leaves to the records, learnt from a connection of a
// child: the same start stamp as the process's own, one that is not its
// parent's, and its parent.
TEST(ZemdbdCore, SenderLearntFromItsConnection_IsItsProcess) {
  Standin st;
  std::string path = st.path("learn.sock");
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(sun.sun_path));
  memcpy(sun.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    close(hold[1]);
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0)
      _exit(1);
    char b;
    (void)!read(hold[0], &b, 1);  // until the parent is done
    _exit(0);
  }
  close(hold[0]);
  int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  ZemdbdSender s;
  s.pid = child;
  s.peer_fd = c;
  s.start_known = false;
  s.ppid_known = false;
  // The stamp alone first, the parent when asked.
  EXPECT_TRUE(zemdbd_learn_sender(s, false));
  EXPECT_TRUE(s.start_known);
  unsigned long long own = 0, mine = 0;
  pid_t ppid = 0;
  EXPECT_TRUE(zemdbd_process_stat(child, &own, &ppid));
  EXPECT_EQ(s.start_time, own);
  EXPECT_EQ(ppid, getpid());
  EXPECT_TRUE(zemdbd_process_start_time(getpid(), &mine));
  if (zemdbd_pidfd_stamps()) {
    // Two live processes never share a pidfd inode number; the numbers do
    // not follow the order processes start in (the kernel hands them out
    // in batches per CPU).
    EXPECT_NE(mine, own);
  } else {
    EXPECT_LE(mine, own);
  }
  EXPECT_TRUE(zemdbd_learn_sender(s, true));
  EXPECT_TRUE(s.ppid_known);
  EXPECT_EQ(s.ppid, getpid());
  // What told the process apart is kept for a state to hold.
  EXPECT_GE(s.pidfd, 0);
  if (s.pidfd >= 0) close(s.pidfd);
  close(hold[1]);
  EXPECT_EQ(Standin::wait(child), 0);
  // Gone: no stamp to be had by its pid.
  unsigned long long gone = 0;
  EXPECT_FALSE(zemdbd_process_start_time(child, &gone));
  close(c);
  close(listener);
}

TEST(ZemdbdCore, Sender_MayWriteAsRootOwnUserOrWritersGroup) {
  Standin st;
  ZemdbdOptions o;
  o.root = st.root();
  o.have_writers = true;
  o.writers = 4242;
  std::string error;
  auto db = ZemdbdDb::open(o, &error);
  ASSERT_TRUE(db) << error;
  const uid_t me = geteuid();
  const uid_t other = me == 1000 ? 1001 : 1000;
  const struct {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool may;
  } cases[] = {
      {0, 1, {}, true},             // root
      {me, 1, {}, true},            // the daemon's own user
      {other, 1, {}, false},
      {other, 4242, {}, true},      // the writers' group
      {other, 1, {7, 4242}, true},  // ... as a supplementary group
      {other, 1, {7}, false},
  };
  for (const auto &c : cases) {
    ZemdbdSender s;
    s.pid = 1;
    s.uid = c.uid;
    s.gid = c.gid;
    s.groups = c.groups;
    EXPECT_EQ(db->may_write(s), c.may) << c.uid << "/" << c.gid;
    if (!c.may) {
      // Refused before anything else is looked at; only a root
      // registration, which changes nothing, is anyone's.
      zemdb_request r = root_record("hw");
      r.anchor = 0;
      EXPECT_EQ(db->apply_record(s, &r, sizeof(r)), EPERM);
      r = root_record("hw");
      EXPECT_EQ(db->apply_record(s, &r, sizeof(r)), 0);
    }
  }
}

TEST(ZemdbdCore, Open_ReportsWhatItCannotDo) {
  Standin st;
  ZemdbdOptions o;
  // A root that cannot be made: below a file.
  const int file = open(st.path("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  o.root = st.path("file/missing");
  std::string error;
  EXPECT_FALSE(ZemdbdDb::open(o, &error));
  EXPECT_NE(error.find(st.path("file") + ": Not a directory"), std::string::npos)
      << error;
  o.root = st.root();
  o.nodes = {"a.b/c"};
  EXPECT_FALSE(ZemdbdDb::open(o, &error));
  EXPECT_NE(error.find("a.b/c"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// Names: the daemon's normal form and path, by the one rule the host calls
// too (its own cases: tests/standin/name_test.cc).

TEST(NamePath, MapsValidNamesAndRefusesTheRest) {
  const struct {
    const char *name;
    const char *path;  // null: ENOENT
  } cases[] = {
      {"hw.re.zemdb_present", "hw/re/zemdb_present"},
      {"hw", "hw"},
      {"hw.product.", "hw/product"},  // one trailing dot
      {"hw.product..", nullptr},
      {"", nullptr},
      {".", nullptr},
      {".hw", nullptr},
      {"hw..re", nullptr},
      {"hw/re", nullptr},
      {"hw./", nullptr},
      {"..", nullptr},
      {"a.\xff\x01 x", "a/\xff\x01 x"},
  };
  for (const auto &c : cases) {
    char path[512];
    int rc = zemdb_linux_name_path(c.name, path, sizeof(path));
    std::string daemon_path;
    bool daemon_ok = zemdbd_full_name_path(c.name, &daemon_path);
    if (c.path == nullptr) {
      EXPECT_EQ(rc, ENOENT) << c.name;
      EXPECT_FALSE(daemon_ok) << c.name;
    } else {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_STREQ(path, c.path);
      EXPECT_TRUE(daemon_ok) << c.name;
      EXPECT_EQ(daemon_path, c.path);
    }
  }
}

// The rule reads a C string: a name holding a NUL is none, not the name
// before the NUL.
TEST(NamePath, DaemonRefusesANameWithANul) {
  std::string normal = "unset", path = "unset";
  EXPECT_FALSE(zemdbd_normalize_name(std::string("hw.re\0x", 8), &normal, &path));
  EXPECT_FALSE(zemdbd_normalize_name(std::string("hw\0", 3), &normal, &path));
  EXPECT_EQ(normal, "unset");
  EXPECT_EQ(path, "unset");
}

// A process learnt once from its connection is known again on the later
// connections of the same listener while it lives, without being learnt
// afresh; a connection made earlier is not vouched for, and a pid whose
// process was reaped never passes for it, whether stamps are pidfs inode
// numbers or /proc start times.
class IdentifyTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !zemdbd_pidfd_stamps())
      GTEST_SKIP() << "no pidfs on this kernel";
    zemdbd_choose_stamps(GetParam());
  }
  void TearDown() override { zemdbd_choose_stamps(pidfs_); }
  bool pidfs_ = zemdbd_pidfd_stamps();
};

TEST_P(IdentifyTest, StateKnowsItsProcessUntilItIsReaped) {
  Standin st;
  auto db = open_db(st, {"sys.alt"});
  ASSERT_TRUE(db);
  db->processes().set_pidfd_budget(16);
  std::string path = st.path("identify.sock");
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    close(hold[1]);
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0)
      _exit(1);
    char b;
    (void)!read(hold[0], &b, 1);
    _exit(0);
  }
  close(hold[0]);
  int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  auto sender = [&](int peer_fd, unsigned long long accepted) {
    ZemdbdSender s;
    s.pid = child;
    s.uid = getuid();
    s.gid = getgid();
    s.peer_fd = peer_fd;
    s.start_known = false;
    s.ppid_known = false;
    s.listener = kZemdbdListenerDevice;
    s.accepted = accepted;
    return s;
  };
  auto node = [](const char *name) {
    zemdb_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, name);
    r.type = 9;
    return r;
  };
  // Learnt from its connection: the state takes its pidfd.
  ZemdbdSender first = sender(c, 5);
  zemdb_request alt = root_record("sys.alt");
  ASSERT_EQ(db->apply_record(first, &alt, sizeof(alt)), 0);
  EXPECT_EQ(first.pidfd, -1) << "the state did not take the pidfd";
  // A later connection of that listener: known, with nothing to learn from
  // (no connection to ask), under the root it chose.
  ZemdbdSender later = sender(-1, 6);
  zemdb_request n = node("known");
  EXPECT_EQ(db->apply_record(later, &n, sizeof(n)), 0);
  struct stat sb;
  EXPECT_EQ(stat((st.tree() + "/sys/alt/known").c_str(), &sb), 0);
  EXPECT_TRUE(later.start_known);
  if (GetParam()) {
    // A connection made before the one it was learnt from is not vouched
    // for: learnt afresh, which needs its connection.
    ZemdbdSender earlier = sender(-1, 4);
    n = node("earlier");
    EXPECT_EQ(db->apply_record(earlier, &n, sizeof(n)), ESRCH);
  }
  // Reaped: its pid, whoever takes it next, is not that process.
  close(hold[1]);
  ASSERT_EQ(Standin::wait(child), 0);
  ZemdbdSender reused = sender(-1, 7);
  n = node("reused");
  EXPECT_EQ(db->apply_record(reused, &n, sizeof(n)), ESRCH);
  EXPECT_NE(stat((st.tree() + "/sys/alt/reused").c_str(), &sb), 0);
  EXPECT_NE(stat((st.tree() + "/hw/product/zem/config/reused").c_str(), &sb),
            0);
  db->processes().sweep();
  EXPECT_EQ(db->processes().size(), 0u);
  close(c);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Stamps, IdentifyTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return i.param ? "PidfsInodes" : "ProcStartTimes";
                         });

// A program image is told apart from the one before it in the same
// process: a record of a new image finds the defaults.  A child that names
// its image starts at the default root whatever its parent holds now, of the
// same image or another: its library registers again the root it held at
// the fork, which may not be the parent's root of now.
TEST(ZemdbdCore, StateBelongsToItsProgramImage) {
  Standin st;
  auto db = open_db(st, {"sys.alt"});
  ASSERT_TRUE(db);
  ZemdbdSender parent = self();
  parent.has_image = true;
  parent.image = 0x1111;
  zemdb_request alt = root_record("sys.alt");
  ASSERT_EQ(db->apply_record(parent, &alt, sizeof(alt)), 0);
  // Kept for a restart under a name that says the image, with whose state
  // it is.
  const std::string kept = st.path("var/run/zemdbd/roots/" +
                                   std::to_string(parent.pid) + "-" +
                                   std::to_string(parent.start_time) +
                                   "-0000000000001111");
  EXPECT_EQ(zemdb_test::read_file(kept),
            "sys.alt\n" + std::to_string(parent.uid) + " privileged\n");
  auto node = [](const char *name) {
    zemdb_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, name);
    r.type = 9;
    return r;
  };
  struct stat sb;
  ZemdbdSender forked;
  forked.pid = 999999;
  forked.ppid = parent.pid;
  forked.start_time = parent.start_time + 10;
  forked.has_image = true;
  forked.image = 0x1111;
  zemdb_request n = node("forked");
  ASSERT_EQ(db->apply_record(forked, &n, sizeof(n)), 0);
  EXPECT_EQ(stat((st.tree() + "/hw/product/zem/config/forked").c_str(), &sb),
            0);
  EXPECT_NE(stat((st.tree() + "/sys/alt/forked").c_str(), &sb), 0);
  ZemdbdSender spawned = forked;
  spawned.pid = 999998;
  spawned.image = 0x2222;
  n = node("spawned");
  ASSERT_EQ(db->apply_record(spawned, &n, sizeof(n)), 0);
  EXPECT_EQ(stat((st.tree() + "/hw/product/zem/config/spawned").c_str(), &sb),
            0);
  // The parent execs: its new image starts at the default root.
  ZemdbdSender execd = parent;
  execd.image = 0x3333;
  n = node("execd");
  ASSERT_EQ(db->apply_record(execd, &n, sizeof(n)), 0);
  EXPECT_EQ(stat((st.tree() + "/hw/product/zem/config/execd").c_str(), &sb), 0);
  // And the root kept for a restart went with the old image.
  EXPECT_FALSE(zemdb_test::exists(kept));
}

// Live processes that wait until the object goes, for states the sweep
// keeps: senders of any credentials can be made of them.
class Sleepers {
 public:
  explicit Sleepers(size_t n) {
    EXPECT_EQ(pipe2(gate_, O_CLOEXEC), 0);
    for (size_t i = 0; i < n; i++) {
      pid_t pid = fork();
      if (pid == 0) {
        close(gate_[1]);
        char b;
        (void)!read(gate_[0], &b, 1);
        _exit(0);
      }
      EXPECT_GT(pid, 0);
      if (pid > 0) pids_.push_back(pid);
    }
    close(gate_[0]);
  }
  ~Sleepers() {
    close(gate_[1]);
    for (pid_t pid : pids_) Standin::wait(pid);
  }
  Sleepers(const Sleepers &) = delete;
  Sleepers &operator=(const Sleepers &) = delete;

  size_t size() const { return pids_.size(); }
  // Sleeper i as a sender of uid.
  ZemdbdSender sender(size_t i, uid_t uid) const {
    ZemdbdSender s;
    s.pid = pids_.at(i);
    s.uid = uid;
    s.gid = uid;
    EXPECT_TRUE(zemdbd_process_start_time(s.pid, &s.start_time));
    return s;
  }

 private:
  int gate_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// Unprivileged users a test spreads its senders over, each within its
// share.
constexpr uid_t kFirstUser = 60000;
constexpr size_t kUsers =
    kZemdbdMaxUnprivilegedProcesses / kZemdbdMaxUnprivilegedProcessesPerUser;

// Anyone may register a root, so senders that may not write hold a bounded
// number of states: past it they are refused with ENOMEM, and a sender that
// may write still gets one.  The bound holds across a restart of the
// daemon, which reads the states back: one that took them all for senders
// that may write would let nobody's states fill the table restart after
// restart, until root's own requests found no room.
class UnprivilegedStates : public ::testing::TestWithParam<bool> {};

TEST_P(UnprivilegedStates, AreBounded) {
  const bool restart = GetParam();
  Standin st;
  auto db = open_db(st, {"sys.alt"});
  ASSERT_TRUE(db);
  auto sleepers =
      std::make_unique<Sleepers>(kZemdbdMaxUnprivilegedProcesses + 1);
  zemdb_request alt = root_record("sys.alt");
  for (size_t i = 0; i < kZemdbdMaxUnprivilegedProcesses; i++) {
    ZemdbdSender s = sleepers->sender(i, kFirstUser + i % kUsers);
    ASSERT_EQ(db->apply_record(s, &alt, sizeof(alt)), 0) << i;
  }
  if (restart) {
    db.reset();
    db = open_db(st, {"sys.alt"});
    ASSERT_TRUE(db);
  }
  EXPECT_EQ(db->processes().size(), kZemdbdMaxUnprivilegedProcesses);
  // A user that holds none yet finds no room either.
  ZemdbdSender last = sleepers->sender(kZemdbdMaxUnprivilegedProcesses,
                                       kFirstUser + kUsers);
  EXPECT_EQ(db->apply_record(last, &alt, sizeof(alt)), ENOMEM);
  EXPECT_EQ(db->processes().size(), kZemdbdMaxUnprivilegedProcesses);
  ZemdbdSender me = self();
  EXPECT_EQ(db->apply_record(me, &alt, sizeof(alt)), 0);
  sleepers.reset();  // they end
  db->processes().sweep();
  EXPECT_EQ(db->processes().size(), 1u);
}

// One unprivileged user holds at most its share of the states, so that
// another unprivileged user (and root) still gets one; a restart keeps
// whose each state is.
TEST_P(UnprivilegedStates, OfOneUserAreBounded) {
  const bool restart = GetParam();
  constexpr size_t kShare = kZemdbdMaxUnprivilegedProcessesPerUser;
  Standin st;
  auto db = open_db(st, {"sys.alt"});
  ASSERT_TRUE(db);
  Sleepers sleepers(kShare + 2);
  zemdb_request alt = root_record("sys.alt");
  for (size_t i = 0; i < kShare; i++) {
    ZemdbdSender s = sleepers.sender(i, kFirstUser);
    ASSERT_EQ(db->apply_record(s, &alt, sizeof(alt)), 0) << i;
  }
  if (restart) {
    db.reset();
    db = open_db(st, {"sys.alt"});
    ASSERT_TRUE(db);
  }
  ZemdbdSender more = sleepers.sender(kShare, kFirstUser);
  EXPECT_EQ(db->apply_record(more, &alt, sizeof(alt)), ENOMEM);
  ZemdbdSender other = sleepers.sender(kShare + 1, kFirstUser + 1);
  EXPECT_EQ(db->apply_record(other, &alt, sizeof(alt)), 0);
  ZemdbdSender me = self();
  EXPECT_EQ(db->apply_record(me, &alt, sizeof(alt)), 0);
  EXPECT_EQ(db->processes().size(), kShare + 2);
}

INSTANTIATE_TEST_SUITE_P(Daemon, UnprivilegedStates, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "AcrossARestart" : "InOneRun";
                         });

}  // namespace
