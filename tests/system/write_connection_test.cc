// write_connection_test.cc: the connection a process keeps to zemdbd for its
// value writes: one per process, known by the daemon as that process, gone
// from a forked child and from a program run by exec, remade after a daemon
// restart and after a change of credentials, and a write never sent twice.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_io.h"
#include "zemdb.h"
#include "zemdb_standin.h"

using zemdb_test::DaemonOptions;
using zemdb_test::Standin;
using zemdb_test::parse_json_lines;
using zemdb_test::read_file;

namespace {

constexpr const char kKey[] = "conn.k";
constexpr const char kName[] = "hw.product.zem.config.conn.k";

// The inode numbers of the sockets this process holds.
std::set<unsigned long> own_sockets() {
  std::set<unsigned long> out;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long ino = 0;
    if (sscanf(link, "socket:[%lu]", &ino) == 1) out.insert(ino);
  }
  closedir(d);
  return out;
}

// What a set leaves out of another.
std::set<unsigned long> minus(const std::set<unsigned long> &a,
                              const std::set<unsigned long> &b) {
  std::set<unsigned long> out;
  for (unsigned long x : a)
    if (b.count(x) == 0) out.insert(x);
  return out;
}

int set(const char *value) {
  return zemdb_set_value(kKey, value, strlen(value));
}

class WriteConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(st_.start()) << st_.last_error();
    ASSERT_EQ(st_.run([] { return zemdb_add_attribute(kKey, "0", 1, 1); }),
              ZEMDB_OK);
  }
  void TearDown() override { st_.kill(); }

  std::string value() {
    std::string v = read_file(st_.tree_path(kName));
    return v.substr(0, v.find('\0'));
  }
  // The trace's value writes to kName: the pid of each, in order.
  std::vector<long> writers() {
    std::vector<long> out;
    for (const auto &l : parse_json_lines(st_.trace_lines()))
      if (l.value("op", "") == "write" && l.value("name", "") == kName)
        out.push_back(l.value("pid", 0L));
    return out;
  }

  Standin st_;
};

// A process's writes go over one connection it keeps; a child forked after
// them holds none of it, makes its own, and is known to the daemon as
// itself; the parent's connection serves on.
TEST_F(WriteConnectionTest, ForkedChildWritesOnItsOwnConnectionAsItself) {
  // Every write reports the pids of the process and of its child as the
  // daemon knew them, through the exit status: 0 when all is as it must be.
  const std::string pids = st_.path("pids");
  const int rc = st_.run([&pids] {
    const std::set<unsigned long> before = own_sockets();
    if (set("p1") != ZEMDB_OK) return 10;
    const std::set<unsigned long> kept = minus(own_sockets(), before);
    if (kept.size() != 1) return 11;
    if (set("p2") != ZEMDB_OK || minus(own_sockets(), before) != kept)
      return 12;  // a second connection, or the first one gone
    const pid_t child = fork();
    if (child == 0) {
      // Not the parent's connection, from the first instruction on.
      const std::set<unsigned long> mine = own_sockets();
      if (mine.count(*kept.begin()) != 0) _exit(20);
      if (set("c1") != ZEMDB_OK) _exit(21);
      const std::set<unsigned long> made = minus(own_sockets(), mine);
      if (made.size() != 1 || made == kept) _exit(22);
      _exit(set("c2") == ZEMDB_OK && minus(own_sockets(), mine) == made ? 0
                                                                        : 23);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 13;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 14;
    if (set("p3") != ZEMDB_OK || minus(own_sockets(), before) != kept)
      return 15;
    // The pids, for the trace: the parent's, then the child's.
    FILE *f = fopen(pids.c_str(), "w");
    if (f == nullptr) return 16;
    fprintf(f, "%ld %ld\n", static_cast<long>(getpid()),
            static_cast<long>(child));
    fclose(f);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  long parent = 0, child = 0;
  FILE *f = fopen(pids.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%ld %ld", &parent, &child), 2);
  fclose(f);
  EXPECT_EQ(writers(),
            (std::vector<long>{parent, parent, child, child, parent}));
  EXPECT_EQ(value(), "p3");
}

// A program run by exec(2) after a write holds no descriptor of the
// library's: the kept connection is close-on-exec.
TEST_F(WriteConnectionTest, ExecutedProgramInheritsNoConnection) {
  const std::string out = st_.path("fds");
  const int rc = st_.run([&out] {
    const std::set<unsigned long> before = own_sockets();
    if (set("x") != ZEMDB_OK) return 10;
    const std::set<unsigned long> kept = minus(own_sockets(), before);
    if (kept.size() != 1) return 11;
    // The shell lists what it holds.
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "ls -l /proc/$$/fd/ > '%s'", out.c_str());
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
    return 12;
  });
  ASSERT_EQ(rc, 0);
  const std::string fds = read_file(out);
  // Its own listing: its output is the file.
  EXPECT_NE(fds.find("1 -> " + out), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(value(), "x");
}

// A daemon restarted (cleanly, or after SIGKILL) between two writes: the
// second finds the kept connection dead, connects once more and is applied
// once.
TEST_F(WriteConnectionTest, DaemonRestartBetweenTwoWrites) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after SIGKILL" : "after a clean stop");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t writer = st_.spawn([&] {
      close(ready[0]);
      close(go[1]);
      char c = 0;
      if (set("before") != ZEMDB_OK) return 10;
      if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) return 11;
      return set("after") == ZEMDB_OK ? 0 : 12;
    });
    close(ready[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const size_t writes_before = writers().size();
    if (killed) {
      st_.kill();
      ASSERT_TRUE(st_.start()) << st_.last_error();
    } else {
      ASSERT_TRUE(st_.restart()) << st_.last_error();
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(Standin::wait(writer), 0);
    close(ready[0]);
    close(go[1]);
    EXPECT_EQ(value(), "after");
    // The write reached the new daemon once.
    EXPECT_EQ(writers().size(), writes_before + 1);
  }
}

// A daemon that took the message and closed the connection without an
// answer may have applied it: the write fails and is not sent again.
TEST_F(WriteConnectionTest, UnansweredWriteIsNotSentAgain) {
  DaemonOptions o;
  o.args = {"--fail", std::string("write ") + kName + " close nth=2"};
  st_.kill();
  ASSERT_TRUE(st_.start(o)) << st_.last_error();
  const size_t writes_before = writers().size();
  // The first write makes the connection, the second is the one closed.
  EXPECT_EQ(st_.run([] {
              if (set("one") != ZEMDB_OK) return 10;
              if (set("two") != ZEMDB_FAILURE) return 11;
              return set("three") == ZEMDB_OK ? 0 : 12;
            }),
            0);
  EXPECT_EQ(writers().size(), writes_before + 3);
  EXPECT_EQ(value(), "three");
}

// The daemon checks a sender when it accepts its connection: a process
// whose credentials changed since is checked again, as it is now, before
// its next write.
TEST_F(WriteConnectionTest, WriteAfterDroppingPrivilegesIsCheckedAnew) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  EXPECT_EQ(st_.run([] {
              if (set("root") != ZEMDB_OK) return 10;
              if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                  setresuid(65534, 65534, 65534) != 0)
                return 11;
              return set("nobody") == ZEMDB_FAILURE ? 0 : 12;
            }),
            0);
  EXPECT_EQ(value(), "root");
}

// A caller that closes the library's descriptor and puts another socket at
// its number: the write goes to the daemon, never into the caller's socket.
TEST_F(WriteConnectionTest, DescriptorNumberTakenByTheCallerIsLeftAlone) {
  EXPECT_EQ(st_.run([] {
              alarm(20);  // a write that waits on the caller's socket: killed
              const std::set<unsigned long> before = own_sockets();
              if (set("first") != ZEMDB_OK) return 10;
              const std::set<unsigned long> kept = minus(own_sockets(), before);
              if (kept.size() != 1) return 11;
              // Its number: the one whose link names the kept socket.
              int number = -1;
              for (int fd = 0; fd < 1024 && number < 0; fd++) {
                struct stat sb;
                if (fstat(fd, &sb) == 0 && S_ISSOCK(sb.st_mode) &&
                    sb.st_ino == *kept.begin())
                  number = fd;
              }
              if (number < 0) return 12;
              int pair[2];
              if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return 13;
              if (dup2(pair[0], number) != number) return 14;
              close(pair[0]);
              if (set("second") != ZEMDB_OK) return 15;
              char buf[16];
              if (recv(pair[1], buf, sizeof(buf), MSG_DONTWAIT) >= 0 ||
                  errno != EAGAIN)
                return 16;  // the message went into the caller's socket
              // The caller's socket is still there and still the caller's.
              if (send(pair[1], "x", 1, 0) != 1 ||
                  recv(number, buf, sizeof(buf), MSG_DONTWAIT) != 1)
                return 17;
              return 0;
            }),
            0);
  EXPECT_EQ(value(), "second");
}

}  // namespace
