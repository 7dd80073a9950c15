// library_test.cc: the real libzemdb.so.1 against a real zemdbd, each test
// in a fresh system root; every library call runs in a child process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_io.h"
#include "zemdb.h"
#include "zemdb_standin.h"

using zemdb_test::DaemonOptions;
using zemdb_test::Privilege;
using zemdb_test::Standin;
using zemdb_test::exists;
using zemdb_test::parse_json_lines;
using zemdb_test::read_file;

namespace {

// The 256-byte value area of a creation with these bytes.
std::string area(const std::string &bytes) {
  std::string a = bytes;
  a.resize(ZEMDB_VALUE_MAX, '\0');
  return a;
}

using zemdb_test::type_code;

// Reads key in a child: ZEMDB_OK and the bytes, or the status.
struct Read {
  int status;
  std::string value;
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override { st_.kill(); }

  void start(const std::vector<std::string> &args = {}) {
    DaemonOptions o;
    o.args = args;
    ASSERT_TRUE(st_.start(o)) << st_.last_error();
  }

  int add(const std::string &key, const std::string &value, int type = 1) {
    return st_.run([&] {
      return zemdb_add_attribute(key.c_str(), value.data(), value.size(), type);
    });
  }
  int presence(const std::string &key) {
    return st_.run([&] { return zemdb_check_presence(key.c_str()); });
  }
  // Reads key in another process through a pipe.
  Read get(const std::string &key, size_t size = 256) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = st_.spawn([&] {
      close(fds[0]);
      std::vector<char> buf(size);
      int rc = zemdb_get_value(key.c_str(), buf.data(), buf.size());
      if (rc == ZEMDB_OK &&
          write(fds[1], buf.data(), buf.size()) != static_cast<ssize_t>(size))
        return 99;
      return rc;
    });
    close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) out.append(chunk, n);
    close(fds[0]);
    return Read{Standin::wait(child), out};
  }

  Standin st_;
};

// ---------------------------------------------------------------------------
// The road of a creation, and the cycle of set, read, delete, read.

TEST_F(LibraryTest, Creation_IsReadByAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(add("a.b.c", "hello", 7), ZEMDB_OK);
  Read r = get("a.b.c");
  EXPECT_EQ(r.status, ZEMDB_OK);
  EXPECT_EQ(r.value, area("hello"));
  EXPECT_EQ(presence("a.b.c"), 1);
  EXPECT_EQ(presence("a.b"), 1);  // the node
  // On the tree: the nodes as directories, the attribute as its whole area.
  std::string file = st_.tree_path("hw.product.zem.config.a.b.c");
  EXPECT_EQ(read_file(file), area("hello"));
  EXPECT_EQ(type_code(file), 7);
}

TEST_F(LibraryTest, SetReadDeleteRead_EachStepSeenByAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(add("s.t.u", "one"), ZEMDB_OK);
  ASSERT_EQ(st_.run([] { return zemdb_set_value("s.t.u", "twenty", 6); }),
            ZEMDB_OK);
  // A write holds exactly the bytes written; a bigger buffer gets them.
  Read r = get("s.t.u", 6);
  EXPECT_EQ(r.status, ZEMDB_OK);
  EXPECT_EQ(r.value, "twenty");
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.s.t.u")), "twenty");
  // A smaller buffer is a failure, not a missing name.
  EXPECT_EQ(get("s.t.u", 3).status, ZEMDB_FAILURE);
  // The type code stays across writes.
  EXPECT_EQ(type_code(st_.tree_path("hw.product.zem.config.s.t.u")), 1);

  ASSERT_EQ(st_.run([] { return zemdb_delete_attribute("s.t.u"); }), ZEMDB_OK);
  EXPECT_EQ(get("s.t.u").status, ZEMDB_NOT_FOUND);
  EXPECT_EQ(presence("s.t.u"), 0);
  EXPECT_EQ(presence("s.t"), 1);  // its nodes stay
  // Deleting again, and setting a missing key, fail.
  EXPECT_EQ(st_.run([] { return zemdb_delete_attribute("s.t.u"); }),
            ZEMDB_FAILURE);
  EXPECT_EQ(st_.run([] { return zemdb_set_value("s.t.u", "x", 1); }),
            ZEMDB_FAILURE);
}

TEST_F(LibraryTest, DeleteNode_EmptyOnlyAndNeverTheRoot) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(add("n.m.v", "v"), ZEMDB_OK);
  EXPECT_EQ(st_.run([] { return zemdb_delete_attribute("n.m"); }),
            ZEMDB_FAILURE);  // not empty
  ASSERT_EQ(st_.run([] { return zemdb_delete_attribute("n.m.v"); }), ZEMDB_OK);
  EXPECT_EQ(st_.run([] { return zemdb_delete_attribute("n.m"); }), ZEMDB_OK);
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.n.m")));
}

TEST_F(LibraryTest, ValueLongerThanTheArea_IsCutAtCreationNotAtWrite) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string big(300, 'x');
  ASSERT_EQ(add("big.v", big), ZEMDB_OK);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.big.v")),
            std::string(256, 'x'));
  std::string bigger(5000, 'y');
  ASSERT_EQ(st_.run([&] {
    return zemdb_set_value("big.v", bigger.data(), bigger.size());
  }), ZEMDB_OK);
  Read r = get("big.v", 5000);
  EXPECT_EQ(r.status, ZEMDB_OK);
  EXPECT_EQ(r.value, bigger);
  // Past the documented bound of 64 KiB the write is refused whole.
  std::string huge(64 * 1024 + 1, 'z');
  EXPECT_EQ(st_.run([&] {
    return zemdb_set_value("big.v", huge.data(), huge.size());
  }), ZEMDB_FAILURE);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.big.v")), bigger);
  std::string limit(64 * 1024, 'w');
  EXPECT_EQ(st_.run([&] {
    return zemdb_set_value("big.v", limit.data(), limit.size());
  }), ZEMDB_OK);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.big.v")), limit);
}

// ---------------------------------------------------------------------------
// The trace of a creation.

TEST_F(LibraryTest, TraceOfCreation_IsNodeNodeAttribute_AndRepeatSendsNone) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(add("a.b.c", "hi", 5), ZEMDB_OK);
  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_EQ(lines.size(), 3u);
  struct Expected {
    int anchor, type;
    const char *name, *value;
  };
  const Expected expected[] = {
      {0, 9, "a", ""}, {1, 9, "b", ""}, {0, 5, "c", "6869"}};
  for (size_t i = 0; i < 3; i++) {
    const nlohmann::json &l = lines[i];
    SCOPED_TRACE(l.dump());
    EXPECT_EQ(l.value("op", ""), "record");
    EXPECT_EQ(l.value("action", -1), 0);
    EXPECT_EQ(l.value("anchor", -1), expected[i].anchor);
    EXPECT_EQ(l.value("type", -1), expected[i].type);
    EXPECT_EQ(l.value("name", ""), expected[i].name);
    EXPECT_EQ(l.value("value", "?"), expected[i].value);
    EXPECT_EQ(l.value("errno", -1), 0);
    // Three records of one process (the test's child, which is root).
    EXPECT_EQ(l.value("pid", -1), lines[0].value("pid", -2));
    EXPECT_EQ(l.value("uid", -1), static_cast<int>(geteuid()));
    EXPECT_FALSE(l.value("comm", "").empty());
  }

  EXPECT_EQ(add("a.b.c", "again"), ZEMDB_EXISTS);
  EXPECT_EQ(st_.trace_lines().size(), 3u);
}

// ---------------------------------------------------------------------------
// Roots of one's own.

TEST_F(LibraryTest, OwnRoot_UsedByItsProcessWhileAnotherKeepsTheDefault) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "hw.product.zem.other"}));
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  char c;
  pid_t chooser = st_.spawn([&] {
    if (zemdb_set_rootnode("hw.product.zem.other") != ZEMDB_OK) return 10;
    if (write(to_parent[1], "r", 1) != 1) return 11;
    // Meanwhile another process creates under the default root.
    if (read(to_child[0], &c, 1) != 1) return 12;
    if (zemdb_add_attribute("x.mine", "o", 1, 1) != ZEMDB_OK) return 13;
    if (zemdb_check_presence("x.theirs") != 0) return 14;
    char buf[256];
    if (zemdb_get_value("x.mine", buf, sizeof(buf)) != ZEMDB_OK) return 15;
    return buf[0] == 'o' ? 0 : 16;
  });
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(add("x.theirs", "d"), ZEMDB_OK);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  EXPECT_EQ(Standin::wait(chooser), 0);

  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.other.x.mine")));
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.x.theirs")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.x.mine")));
  EXPECT_EQ(presence("x.mine"), 0);  // a fresh process has the default root
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
    close(fd);
}

TEST_F(LibraryTest, ForkedChild_CreatesUnderTheRootItsParentChose) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "sys.alt"}));
  EXPECT_EQ(st_.run([] {
    if (zemdb_set_rootnode("sys.alt") != ZEMDB_OK) return 1;
    pid_t child = fork();
    if (child == 0) {
      // The library's root passes across fork; the daemon's must too.
      char buf[ZEMDB_VALUE_MAX];
      if (zemdb_add_attribute("fork.k", "c", 1, 1) != ZEMDB_OK) _exit(2);
      _exit(zemdb_get_value("fork.k", buf, sizeof(buf)) == ZEMDB_OK ? 0 : 3);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 4;
    return WEXITSTATUS(status);
  }), 0);
  EXPECT_TRUE(exists(st_.tree_path("sys.alt.fork.k")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.fork")));
}

// The double fork of a daemon: the grandchild's parent has ended before the
// grandchild creates anything, so the daemon cannot find the root through
// it; the library registers its root for the new process.
TEST_F(LibraryTest, Grandchild_OfAnEndedParent_CreatesUnderTheChosenRoot) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "sys.alt"}));
  EXPECT_EQ(st_.run([] {
    if (zemdb_set_rootnode("sys.alt") != ZEMDB_OK) return 1;
    int go[2];
    if (pipe(go) != 0) return 5;
    pid_t child = fork();
    if (child == 0) {
      if (fork() != 0) _exit(0);  // the middle process ends at once
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(6);  // until it is reaped
      char buf[ZEMDB_VALUE_MAX];
      if (zemdb_add_attribute("gc.k", "g", 1, 1) != ZEMDB_OK) _exit(2);
      _exit(zemdb_get_value("gc.k", buf, sizeof(buf)) == ZEMDB_OK ? 0 : 3);
    }
    int status;
    if (waitpid(child, &status, 0) != child) return 4;
    close(go[0]);
    if (write(go[1], "x", 1) != 1) return 7;
    close(go[1]);
    return 0;
  }), 0);
  // The grandchild is nobody's child here: wait for its entry to appear.
  for (int i = 0; i < 500 && !exists(st_.tree_path("sys.alt.gc.k")); i++)
    usleep(10000);
  EXPECT_TRUE(exists(st_.tree_path("sys.alt.gc.k")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.gc")));
}

// The daemon keeps each process's chosen root across its own death: a
// process that chose a root before a SIGKILL (or a clean stop) of the
// daemon creates under that root after the restart.
class RootAcrossRestart : public LibraryTest,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(RootAcrossRestart, ChosenRootStillServes) {
  const bool killed = GetParam();
  ASSERT_NO_FATAL_FAILURE(start({"--node", "sys.alt"}));
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = st_.spawn([&] {
    if (zemdb_set_rootnode("sys.alt") != ZEMDB_OK) return 1;
    if (write(done[1], "r", 1) != 1) return 5;
    char byte;
    if (read(go[0], &byte, 1) != 1) return 6;  // the daemon restarted
    char buf[ZEMDB_VALUE_MAX];
    if (zemdb_add_attribute("rs.k", "v", 1, 1) != ZEMDB_OK) return 2;
    return zemdb_get_value("rs.k", buf, sizeof(buf)) == ZEMDB_OK ? 0 : 3;
  });
  close(go[0]);
  close(done[1]);
  char byte;
  ASSERT_EQ(read(done[0], &byte, 1), 1);
  if (killed) st_.kill();
  bool restarted = st_.restart();  // a clean stop first, when not killed
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_TRUE(restarted) << st_.last_error();
  EXPECT_EQ(Standin::wait(child), 0);
  close(go[1]);
  close(done[0]);
  EXPECT_TRUE(exists(st_.tree_path("sys.alt.rs.k")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.rs")));
}

INSTANTIATE_TEST_SUITE_P(Daemon, RootAcrossRestart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Killed" : "Stopped";
                         });

TEST_F(LibraryTest, RootThatDoesNotExist_IsRefusedAndTheOldOneStays) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(st_.run([] {
    if (zemdb_set_rootnode("hw.product.zem.nowhere") != ZEMDB_FAILURE)
      return 1;
    // An attribute is no node either.
    if (zemdb_set_rootnode("hw.re.zemdb_present") != ZEMDB_FAILURE) return 2;
    return zemdb_add_attribute("still.default", "v", 1, 1);
  }), ZEMDB_OK);
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.still.default")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.nowhere")));
}

TEST_F(LibraryTest, RootChosenAfterCreations_TakesEffectForLaterOnes) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "sys.alt"}));
  EXPECT_EQ(st_.run([] {
    if (zemdb_add_attribute("p.q", "1", 1, 1) != ZEMDB_OK) return 1;
    if (zemdb_set_rootnode("sys.alt") != ZEMDB_OK) return 2;
    if (zemdb_add_attribute("p.q", "2", 1, 1) != ZEMDB_OK) return 3;
    if (zemdb_set_rootnode("hw.product.zem.config") != ZEMDB_OK) return 4;
    return zemdb_add_attribute("p.q", "3", 1, 1) == ZEMDB_EXISTS ? 0 : 5;
  }), 0);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.p.q")), area("1"));
  EXPECT_EQ(read_file(st_.tree_path("sys.alt.p.q")), area("2"));
}

// ---------------------------------------------------------------------------
// Systems without the database, without the root-node name, without zemdbd.

TEST_F(LibraryTest, Absent_EveryFunctionAnswersUnsupported) {
  ASSERT_NO_FATAL_FAILURE(start({"--absent"}));
  EXPECT_EQ(st_.run([] {
    char buf[16];
    if (zemdb_check_presence("a.b") != 0) return 1;
    if (zemdb_check_presence(nullptr) != 0) return 2;
    if (zemdb_get_value("a.b", buf, sizeof(buf)) != ZEMDB_UNSUPPORTED) return 3;
    if (zemdb_add_attribute("a.b", "v", 1, 1) != ZEMDB_UNSUPPORTED) return 4;
    if (zemdb_set_value("a.b", "v", 1) != ZEMDB_UNSUPPORTED) return 5;
    if (zemdb_delete_attribute("a.b") != ZEMDB_UNSUPPORTED) return 6;
    if (zemdb_set_rootnode("hw.product.zem.config") != ZEMDB_UNSUPPORTED)
      return 7;
    return 0;
  }), 0);
  std::vector<std::string> lines = st_.trace_lines();
  EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(LibraryTest, NoRootnodeName_TheFallbackRootServes) {
  ASSERT_NO_FATAL_FAILURE(start({"--no-rootnode"}));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.zemdb_rootnode")));
  ASSERT_EQ(add("f.b", "fb"), ZEMDB_OK);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.f.b")), area("fb"));
  EXPECT_EQ(get("f.b").value, area("fb"));
}

TEST_F(LibraryTest, NoDaemon_NamesMissingAndDeviceUnopenable) {
  auto check = [this] {
    return st_.run([] {
      char buf[16];
      if (zemdb_check_presence("a.b") != 0) return 1;
      if (zemdb_get_value("a.b", buf, sizeof(buf)) != ZEMDB_NOT_FOUND) return 2;
      if (zemdb_add_attribute("a.b", "v", 1, 1) != ZEMDB_FAILURE) return 3;
      if (zemdb_set_value("a.b", "v", 1) != ZEMDB_FAILURE) return 4;
      if (zemdb_delete_attribute("a.b") != ZEMDB_FAILURE) return 5;
      if (zemdb_set_rootnode("hw.product.zem.config") != ZEMDB_FAILURE)
        return 6;
      return 0;
    });
  };
  // Never started.
  EXPECT_EQ(check(), 0);
  // Stopped cleanly after a creation: nothing reads until it serves again.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(add("a.b", "kept"), ZEMDB_OK);
  ASSERT_EQ(st_.stop(), 0);
  EXPECT_EQ(check(), 0);
  ASSERT_TRUE(st_.start()) << st_.last_error();
  EXPECT_EQ(get("a.b").value, area("kept"));
}

TEST(LibraryLongRoot, RootLongerThanASocketPath_Works) {
  // sun_path holds 108 bytes; the daemon and the host reach the sockets
  // through a descriptor of their directory instead.
  char base[] = "/tmp/zemdb-long.XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  ASSERT_EQ(chmod(base, 0755), 0);
  std::string dir = base;
  for (int i = 0; i < 4; i++) {
    dir += "/" + std::string(40, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", dir.c_str(), 1);
  {
    Standin st;
    if (old.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", old.c_str(), 1);
    ASSERT_GT(st.path("dev/zemdb").size(), 108u);
    ASSERT_TRUE(st.start()) << st.last_error();
    EXPECT_EQ(st.run([] {
      char buf[256];
      if (zemdb_add_attribute("long.root", "lr", 2, 1) != ZEMDB_OK) return 1;
      if (zemdb_set_value("long.root", "xy", 2) != ZEMDB_OK) return 2;
      if (zemdb_get_value("long.root", buf, 2) != ZEMDB_OK) return 3;
      return memcmp(buf, "xy", 2) == 0 ? 0 : 4;
    }), 0);
  }
  for (int i = 3; i >= 0; i--) {
    rmdir(dir.c_str());
    dir.resize(dir.rfind('/'));
  }
  rmdir(base);
}

// ---------------------------------------------------------------------------
// The writers' lock.

// Whether pid waits for a flock, as /proc/locks shows waiters ("->").
bool waits_for_flock(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(in, line))
    if (line.find("->") != std::string::npos &&
        line.find("FLOCK") != std::string::npos &&
        line.find(needle) != std::string::npos)
      return true;
  return false;
}

TEST_F(LibraryTest, Writers_WaitForEachOtherOnTheLockFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  int fd = open(st_.path("var/run/zemdb").c_str(),
                O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  pid_t writer = st_.spawn([] {
    return zemdb_add_attribute("locked.key", "v", 1, 1);
  });
  // Wait until the writer is queued on the lock (not a fixed sleep).
  struct timespec tick = {0, 1000000};
  for (int i = 0; i < 30000 && !waits_for_flock(writer); i++)
    nanosleep(&tick, nullptr);
  ASSERT_TRUE(waits_for_flock(writer));
  int status;
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0);  // still blocked
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.locked")));
  EXPECT_TRUE(st_.trace_lines().empty());

  ASSERT_EQ(flock(fd, LOCK_UN), 0);
  EXPECT_EQ(Standin::wait(writer), ZEMDB_OK);
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.locked.key")));
  close(fd);
}

// ---------------------------------------------------------------------------
// Callers that may not change the database.

TEST_F(LibraryTest, Unprivileged_ReadsButCannotChangeAnything) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  // Also makes the lock file, 0644 as a default umask leaves it, so that
  // the other user gets past the lock to the daemon, which refuses it.
  const mode_t mask = umask(022);
  ASSERT_EQ(add("pub.v", "public"), ZEMDB_OK);
  umask(mask);
  std::string before = read_file(st_.tree_path("hw.product.zem.config.pub.v"));
  size_t trace_before = st_.trace_lines().size();

  EXPECT_EQ(st_.run([] {
    char buf[256];
    if (zemdb_check_presence("pub.v") != 1) return 1;
    if (zemdb_get_value("pub.v", buf, sizeof(buf)) != ZEMDB_OK) return 2;
    if (memcmp(buf, "public", 6) != 0) return 3;
    if (zemdb_add_attribute("priv.new", "v", 1, 1) != ZEMDB_FAILURE) return 4;
    if (zemdb_set_value("pub.v", "mine", 4) != ZEMDB_FAILURE) return 5;
    if (zemdb_delete_attribute("pub.v") != ZEMDB_FAILURE) return 6;
    return 0;
  }, Privilege::kUnprivileged), 0);

  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.pub.v")), before);
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.priv")));
  // The device refused the records, the write socket the write: every
  // message of the unprivileged process was answered EPERM.
  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_GT(lines.size(), trace_before + 1);
  bool wrote = false;
  for (size_t i = trace_before; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].value("errno", -1), EPERM) << lines[i].dump();
    EXPECT_EQ(lines[i].value("uid", -1), 65534) << lines[i].dump();
    wrote = wrote || lines[i].value("op", "") == "write";
  }
  EXPECT_TRUE(wrote);
}

TEST_F(LibraryTest, WritersGroup_MayChangeTheDatabase) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start({"--writers", "65534"}));
  ASSERT_EQ(add("seed.v", "s"), ZEMDB_OK);  // the lock file, made by root
  EXPECT_EQ(st_.run([] {
    if (zemdb_add_attribute("grp.v", "g", 1, 1) != ZEMDB_OK) return 1;
    if (zemdb_set_value("grp.v", "h", 1) != ZEMDB_OK) return 2;
    return zemdb_delete_attribute("seed.v") == ZEMDB_OK ? 0 : 3;
  }, Privilege::kUnprivileged), 0);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.grp.v")), "h");
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.seed.v")));
}

TEST_F(LibraryTest, WritersGroup_CountsSupplementaryGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // No writer came before: the group's member finds the lock file made.
  ASSERT_NO_FATAL_FAILURE(start({"--writers", "4242"}));
  auto as_member = [](bool member) {
    gid_t groups[] = {4242};
    if (setgroups(member ? 1 : 0, groups) != 0) return 126;
    if (setgid(65534) != 0 || setuid(65534) != 0) return 126;
    return zemdb_add_attribute(member ? "sup.member" : "sup.other", "g", 1, 1);
  };
  EXPECT_EQ(st_.run([&] { return as_member(true); }), ZEMDB_OK);
  EXPECT_EQ(st_.run([&] { return as_member(false); }), ZEMDB_FAILURE);
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.sup.member")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.sup.other")));
}

// ---------------------------------------------------------------------------
// A daemon killed during a stream of creations.

// Every entry under dir is a node or a whole attribute with its type code;
// nothing else (a temporary, a type code without its attribute) is left.
void expect_whole_tree(const std::string &dir) {
  for (const auto &[path, entry] : zemdb_test::snapshot_tree(dir)) {
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(name.find('.'), std::string::npos) << "half made: " << path;
    if (S_ISDIR(entry.mode)) continue;
    EXPECT_TRUE(S_ISREG(entry.mode)) << path;
    EXPECT_NE(entry.type, -1) << path;
  }
}

TEST_F(LibraryTest, KilledMidStream_EveryAnsweredCreationSurvivesWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t creator = st_.spawn([&] {
    close(fds[0]);
    for (int i = 0; i < 100000; i++) {
      std::string key = "stream.k" + std::to_string(i);
      std::string value = "value-" + std::to_string(i);
      if (zemdb_add_attribute(key.c_str(), value.data(), value.size(), 4) !=
          ZEMDB_OK)
        return 0;
      // Reported only once answered with success.
      if (write(fds[1], &i, sizeof(i)) != sizeof(i)) return 1;
    }
    return 2;
  });
  close(fds[1]);
  int last = -1, i;
  std::set<int> answered;
  while (read(fds[0], &i, sizeof(i)) == sizeof(i)) {
    answered.insert(i);
    last = i;
    if (answered.size() == 300) st_.kill();
  }
  close(fds[0]);
  EXPECT_EQ(Standin::wait(creator), 0);  // stopped by a failure
  ASSERT_GE(last, 299);

  ASSERT_TRUE(st_.start()) << st_.last_error();
  // What the killed daemon left is cleaned once the start's walk of the
  // tree is done, when it hands out its index (the daemon serves before).
  ASSERT_TRUE(st_.wait_for_index());
  for (int k : answered) {
    std::string file =
        st_.tree_path("hw.product.zem.config.stream.k" + std::to_string(k));
    ASSERT_EQ(read_file(file), area("value-" + std::to_string(k))) << file;
    EXPECT_EQ(type_code(file), 4);
  }
  expect_whole_tree(st_.tree());
  // The creation in flight at the kill is there whole or not at all (the
  // daemon may have made it and died before its answer).
  std::string next = st_.tree_path("hw.product.zem.config.stream.k" +
                                   std::to_string(last + 1));
  if (exists(next)) {
    EXPECT_EQ(read_file(next), area("value-" + std::to_string(last + 1)));
  }
  // The restarted daemon goes on.
  EXPECT_EQ(add("stream.after", "after"), ZEMDB_OK);
  EXPECT_EQ(add("stream.k0", "again"), ZEMDB_EXISTS);
}

// ---------------------------------------------------------------------------
// Many writers at once.

TEST_F(LibraryTest, ManyProcessesCreatingAtOnce_NoneLost) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kProcesses = 16, kKeys = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++)
    children.push_back(st_.spawn([p] {
      for (int k = 0; k < kKeys; k++) {
        std::string key = "many.p" + std::to_string(p) + ".k" +
                          std::to_string(k);
        std::string value = std::to_string(p * 1000 + k);
        if (zemdb_add_attribute(key.c_str(), value.data(), value.size(), 2) !=
            ZEMDB_OK)
          return 1;
      }
      return 0;
    }));
  for (pid_t c : children) EXPECT_EQ(Standin::wait(c), 0);
  for (int p = 0; p < kProcesses; p++)
    for (int k = 0; k < kKeys; k++)
      EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.many.p" +
                                        std::to_string(p) + ".k" +
                                        std::to_string(k))),
                area(std::to_string(p * 1000 + k)));
  EXPECT_EQ(st_.trace_lines().size(),
            static_cast<size_t>(kProcesses * kKeys * 3));
}

// ---------------------------------------------------------------------------
// Programs linked with the library.

// Runs a program of this directory with ZEMDB_ROOT set: its exit status.
int run_program(const Standin &st, const char *path) {
  return st.run([path] {
    execl(path, path, static_cast<char *>(nullptr));
    return 127;
  });
}

TEST_F(LibraryTest, CProgram_CreatesReadsSetsDeletes_SecondProcessSeesEach) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(run_program(st_, ZEMDB_DONE_WHEN_PATH), 0);
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.config.demo.greeting")));
}

TEST_F(LibraryTest, ProgramWithItsOwnCheckPresence_DoesNotChangeCreation) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(add("own.taken", "t"), ZEMDB_OK);
  // The program's zemdb_check_presence always answers "present"; the
  // library's creation does not call it.
  EXPECT_EQ(run_program(st_, ZEMDB_OWN_PRESENCE_PATH), 0);
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.own.fresh")),
            area("f"));
}

// A new program image starts at the default root, whoever chose another
// before it: a program posix_spawn'd by a process that chose a root, and a
// program that chose one and then exec'd itself.  Each creation lands where
// the program that made it reads.
int spawn_and_wait(const char *const argv[]) {
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr,
                  const_cast<char *const *>(argv), environ) != 0)
    return 126;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 125;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LibraryTest, ProgramSpawnedAfterARootChoice_CreatesUnderTheDefault) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "hw.product.zem.alt"}));
  EXPECT_EQ(st_.run([] {
    if (zemdb_set_rootnode("hw.product.zem.alt") != ZEMDB_OK) return 1;
    if (zemdb_add_attribute("mine.v", "p", 1, 1) != ZEMDB_OK) return 2;
    const char *tool[] = {ZEMDB_TOOL_PATH, "add", "spawned.tool", "t", nullptr};
    if (int rc = spawn_and_wait(tool)) return 10 + rc;
    const char *prog[] = {ZEMDB_NEW_IMAGE_PATH, "create", "spawned.prog",
                          nullptr};
    if (int rc = spawn_and_wait(prog)) return 40 + rc;
    // The parent's own choice holds for itself.
    return zemdb_check_presence("mine.v") == 1 ? 0 : 3;
  }), 0);
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.alt.mine.v")));
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.spawned.tool")));
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.spawned.prog")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.alt.spawned")));
}

// Telling images apart adds no request: a fresh process's creation of a.b.c
// is still a node, a node and an attribute request.
TEST_F(LibraryTest, FreshProcessCreation_SendsNodeNodeAttribute) {
  ASSERT_NO_FATAL_FAILURE(start());
  size_t before = st_.trace_lines().size();
  ASSERT_EQ(add("fresh.b.c", "v"), ZEMDB_OK);
  std::vector<std::string> lines = st_.trace_lines();
  ASSERT_EQ(lines.size(), before + 3);
  const char *expect[] = {"\"anchor\":0,\"type\":9,\"name\":\"fresh\"",
                          "\"anchor\":1,\"type\":9,\"name\":\"b\"",
                          "\"anchor\":0,\"type\":1,\"name\":\"c\""};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NE(lines[before + i].find("\"op\":\"record\""), std::string::npos)
        << lines[before + i];
    EXPECT_NE(lines[before + i].find(expect[i]), std::string::npos)
        << lines[before + i];
  }
}

TEST_F(LibraryTest, ProgramThatExecsItselfAfterARootChoice_StartsAtTheDefault) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "hw.product.zem.alt"}));
  const char *prog[] = {ZEMDB_NEW_IMAGE_PATH, "reexec", "hw.product.zem.alt",
                        "again.v", nullptr};
  EXPECT_EQ(st_.run([&] { return spawn_and_wait(prog); }), 0);
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.alt.pre.again.v")));
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.again.v")));
  EXPECT_FALSE(exists(st_.tree_path("hw.product.zem.alt.again")));
}

// A forked child that has not exec'd keeps the root of the image it was
// forked from, in the daemon as in its library state, until it execs.
TEST_F(LibraryTest, ForkedChild_KeepsItsParentsRootUntilItExecs) {
  ASSERT_NO_FATAL_FAILURE(start({"--node", "hw.product.zem.alt"}));
  EXPECT_EQ(st_.run([] {
    if (zemdb_set_rootnode("hw.product.zem.alt") != ZEMDB_OK) return 1;
    pid_t child = fork();
    if (child == 0) {
      if (zemdb_add_attribute("forked.v", "f", 1, 1) != ZEMDB_OK) _exit(2);
      if (zemdb_check_presence("forked.v") != 1) _exit(3);
      execl(ZEMDB_NEW_IMAGE_PATH, ZEMDB_NEW_IMAGE_PATH, "create", "execd.v",
            static_cast<char *>(nullptr));
      _exit(4);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 5;
    return WEXITSTATUS(status);
  }), 0);
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.alt.forked.v")));
  EXPECT_TRUE(exists(st_.tree_path("hw.product.zem.config.execd.v")));
}

// A forked child creates under the root its library state holds, the one
// its parent had chosen at the fork (the default when none), whatever the
// parent chooses after; its own presence test and a second creation of the
// same key agree with where the first one went.
struct ForkOrder {
  const char *label;
  const char *before;  // the parent's choice before the fork, or null
  const char *after;   // its choice once the child is forked, or null
  const char *expect;  // the root the child's creation lands under
};
void PrintTo(const ForkOrder &order, std::ostream *os) { *os << order.label; }

class ForkedChildRoot : public LibraryTest,
                        public ::testing::WithParamInterface<ForkOrder> {};

TEST_P(ForkedChildRoot, CreatesUnderTheRootItHeldAtTheFork) {
  const ForkOrder &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(
      {"--node", "hw.product.zem.alt", "--node", "hw.product.zem.other"}));
  EXPECT_EQ(st_.run([&] {
    // A record first, so that the image is named before the fork.
    if (zemdb_add_attribute("pre.k", "p", 1, 1) != ZEMDB_OK) return 1;
    if (c.before != nullptr && zemdb_set_rootnode(c.before) != ZEMDB_OK)
      return 2;
    int go[2];
    if (pipe(go) != 0) return 3;
    pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(10);  // the parent chose
      if (zemdb_add_attribute("x.k", "c", 1, 1) != ZEMDB_OK) _exit(11);
      if (zemdb_check_presence("x.k") != 1) _exit(12);
      if (zemdb_add_attribute("x.k", "d", 1, 1) != ZEMDB_EXISTS) _exit(13);
      if (zemdb_add_attribute("x.l", "e", 1, 1) != ZEMDB_OK) _exit(14);
      _exit(zemdb_check_presence("x.l") == 1 ? 0 : 15);
    }
    close(go[0]);
    int rc = 0;
    if (c.after != nullptr && zemdb_set_rootnode(c.after) != ZEMDB_OK) rc = 4;
    if (write(go[1], "g", 1) != 1) rc = 5;
    close(go[1]);
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 6;
    return rc != 0 ? rc : WEXITSTATUS(status);
  }), 0);
  for (const char *root : {"hw.product.zem.config", "hw.product.zem.alt",
                           "hw.product.zem.other"}) {
    const bool here = strcmp(root, c.expect) == 0;
    EXPECT_EQ(exists(st_.tree_path(std::string(root) + ".x.k")), here) << root;
    EXPECT_EQ(exists(st_.tree_path(std::string(root) + ".x.l")), here) << root;
  }
  EXPECT_EQ(read_file(st_.tree_path(std::string(c.expect) + ".x.k")),
            area("c"));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ForkedChildRoot,
    ::testing::Values(
        ForkOrder{"ChoiceAfterFork", nullptr, "hw.product.zem.alt",
                  "hw.product.zem.config"},
        ForkOrder{"ChoiceBeforeFork", "hw.product.zem.alt", nullptr,
                  "hw.product.zem.alt"},
        ForkOrder{"ChoiceBeforeAndAnotherAfter", "hw.product.zem.alt",
                  "hw.product.zem.other", "hw.product.zem.alt"},
        ForkOrder{"DefaultChosenBeforeAnotherAfter", "hw.product.zem.config",
                  "hw.product.zem.alt", "hw.product.zem.config"}),
    [](const ::testing::TestParamInfo<ForkOrder> &info) {
      return std::string(info.param.label);
    });

}  // namespace
