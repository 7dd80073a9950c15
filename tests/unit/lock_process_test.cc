// lock_process_test.cc: the writers' lock between real processes, through
// the shipped library on a temporary system root with no daemon.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "zemdb.h"

namespace {

// A system root with only the lock file's directory: every name reads as
// missing and the device cannot be opened, but the lock works.  Creation,
// value writes and removal take the lock and then fail; removal of a missing
// key is the quickest writer.
class LockProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories and the lock file made here must let a child at uid
    // 65534 through whatever umask the caller has.
    umask(022);
    char dir[] = "/tmp/zemdb-lock.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_EQ(chmod(dir, 0755), 0);  // a non-root child must reach it
    ASSERT_EQ(mkdir((root_ + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/var/run").c_str(), 0755), 0);
    lock_path_ = root_ + "/var/run/zemdb";
    ASSERT_EQ(setenv("ZEMDB_ROOT", root_.c_str(), 1), 0);
  }
  void TearDown() override {
    unlink(lock_path_.c_str());
    rmdir((root_ + "/var/run").c_str());
    rmdir((root_ + "/var").c_str());
    EXPECT_EQ(rmdir(root_.c_str()), 0);
    unsetenv("ZEMDB_ROOT");
  }

  // Takes the lock the way another writer would: its own open and flock.
  int hold_lock() {
    int fd = open(lock_path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    return fd;
  }

  std::string root_;
  std::string lock_path_;
};

// Waits up to ms for a byte on fd; -1 on timeout.
int read_byte(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  unsigned char c;
  return read(fd, &c, 1) == 1 ? c : -1;
}

// The library's descriptor of the lock file in this process, or -1.
int library_lock_fd(const std::string &path) {
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) return fd;
  }
  return -1;
}

// A child that signals it is about to write, makes one removal, and reports
// its result; with drop it runs as uid and gid 65534.  Before the call,
// prepare runs in the child.
pid_t start_writer(int pipe_out, bool drop, void (*prepare)(void *), void *arg) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
               setuid(65534) != 0))
    _exit(90);
  if (prepare != nullptr) prepare(arg);
  unsigned char started = 's';
  if (write(pipe_out, &started, 1) != 1) _exit(91);
  unsigned char result = static_cast<unsigned char>(zemdb_delete_attribute("a.b"));
  if (write(pipe_out, &result, 1) != 1) _exit(92);
  _exit(0);
}

// Checks that the writer waits while the lock is held and finishes, with
// the answer of a missing key, once it is released.
void expect_waits_for(int holder, int pipe_in, pid_t writer) {
  ASSERT_EQ(read_byte(pipe_in, 10000), 's');
  // No answer while the lock is held: a writer that did not wait would
  // answer within microseconds.
  EXPECT_EQ(read_byte(pipe_in, 300), -1) << "the writer did not wait for the lock";
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  EXPECT_EQ(read_byte(pipe_in, 10000), ZEMDB_FAILURE);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class LockWaitTest : public LockProcessTest,
                     public ::testing::WithParamInterface<bool> {};

TEST_P(LockWaitTest, WriterWaitsWhileAnotherProcessHoldsTheLock) {
  if (GetParam() && geteuid() != 0) GTEST_SKIP() << "needs root to drop to 65534";
  const int holder = hold_lock();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t writer = start_writer(fds[1], GetParam(), nullptr, nullptr);
  ASSERT_GT(writer, 0);
  close(fds[1]);
  expect_waits_for(holder, fds[0], writer);
  close(fds[0]);
  close(holder);
}
INSTANTIATE_TEST_SUITE_P(Callers, LockWaitTest, ::testing::Values(false, true),
                         [](const auto &info) {
                           return std::string(info.param ? "nobody" : "root");
                         });

// The library's descriptor is not inherited across exec.
TEST_F(LockProcessTest, LockDescriptorIsCloseOnExec) {
  EXPECT_EXIT(
      {
        if (zemdb_delete_attribute("a.b") != ZEMDB_FAILURE) _exit(1);
        int fd = library_lock_fd(lock_path_);
        if (fd < 0) _exit(2);
        _exit((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child of a process that used the library may close the inherited lock
// descriptor and reuse its number; its own writes must still wait for the
// lock, through a descriptor it opened itself.
void reuse_lock_fd_number(void *arg) {
  const int fd = *static_cast<int *>(arg);
  int other = open("/dev/null", O_RDONLY);
  if (other < 0 || dup2(other, fd) != fd) _exit(93);
  close(other);
}

TEST_F(LockProcessTest, ForkedChildOpensItsOwnLockDescriptor) {
  EXPECT_EXIT(
      {
        // In a process of its own, so that the library's state is fresh.
        if (zemdb_delete_attribute("a.b") != ZEMDB_FAILURE) _exit(1);
        int inherited = library_lock_fd(lock_path_);
        if (inherited < 0) _exit(2);
        const int holder = hold_lock();
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        const pid_t writer = start_writer(fds[1], false, reuse_lock_fd_number, &inherited);
        close(fds[1]);
        expect_waits_for(holder, fds[0], writer);
        _exit(::testing::Test::HasFailure() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
