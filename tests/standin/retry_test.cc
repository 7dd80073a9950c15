// retry_test.cc: the one wrapper for interrupted system calls
// (standin/retry.h): EINTR is retried, every other result is the call's.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "standin/retry.h"

namespace {

// A call that fails with the given errno values in turn, then returns 7.
struct Scripted {
  std::vector<int> errors;
  size_t calls = 0;
  ssize_t operator()() {
    if (calls < errors.size()) {
      errno = errors[calls++];
      return -1;
    }
    calls++;
    return 7;
  }
};

TEST(Retry, InterruptedCallsAreMadeAgainUntilTheyReturn) {
  Scripted call{{EINTR, EINTR, EINTR}};
  EXPECT_EQ(zemdb_retry([&] { return call(); }), 7);
  EXPECT_EQ(call.calls, 4u);
}

TEST(Retry, AnyOtherFailureIsTheCallersWithItsErrno) {
  for (const int error : {EAGAIN, EBADF, ECONNREFUSED}) {
    Scripted call{{EINTR, error}};
    errno = 0;
    EXPECT_EQ(zemdb_retry([&] { return call(); }), -1);
    EXPECT_EQ(errno, error);
    EXPECT_EQ(call.calls, 2u) << strerror(error);
  }
}

TEST(Retry, SuccessIsReturnedAtOnceWhateverErrnoHolds) {
  Scripted call{{}};
  errno = EINTR;  // left over from an earlier call
  EXPECT_EQ(zemdb_retry([&] { return call(); }), 7);
  EXPECT_EQ(call.calls, 1u);
}

void on_alarm(int) {}

// A real read(2) on a pipe, interrupted by signals whose handler does not
// ask for a restart: the wrapped read waits on and gets the bytes.
TEST(Retry, ReadInterruptedBySignalsGetsTheData) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct sigaction action, old;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_alarm;  // no SA_RESTART: read fails with EINTR
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    usleep(300 * 1000);
    _exit(write(p[1], "x", 1) == 1 ? 0 : 1);
  }
  // Interrupts every 20 ms while the writer sleeps.
  struct itimerval every = {{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  char c = 0;
  errno = 0;
  const ssize_t n = zemdb_retry([&] { return read(p[0], &c, 1); });
  const int error = errno;
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(n, 1) << strerror(error);
  EXPECT_EQ(c, 'x');
  int status = 0;
  ASSERT_EQ(zemdb_retry([&] { return waitpid(writer, &status, 0); }), writer);
  EXPECT_EQ(status, 0);
  close(p[0]);
  close(p[1]);
}

}  // namespace
