// lock_wait.cc: a wait for the writers' lock that says what it waits for,
// and the words for its holder (found by lock_holder_linux.cc or _bsd.cc).
#include "lock_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "exit_codes.h"
#include "published_tree.h"

namespace zemdb_tool {
namespace {

constexpr double kNoticeAfterS = 2.0;
constexpr double kAnswerMinS = 0.1;

void on_alarm(int) {}  // only interrupts the blocking flock(2)

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void arm(double seconds) {
  struct itimerval it = {};
  if (seconds > 0) {
    const double whole = seconds < 1e6 ? seconds : 1e6;
    it.it_value.tv_sec = static_cast<time_t>(whole);
    it.it_value.tv_usec =
        static_cast<suseconds_t>((whole - static_cast<double>(it.it_value.tv_sec)) * 1e6);
    if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0) it.it_value.tv_usec = 1;
  }
  setitimer(ITIMER_REAL, &it, nullptr);
}

// The line a change past its bound ends with, made before the bound is
// armed: the handler only writes it.
char deadline_line[256];
size_t deadline_length = 0;

void on_deadline(int) {
  ssize_t ignored = write(STDERR_FILENO, deadline_line, deadline_length);
  (void)ignored;
  _exit(kExitTimeout);
}

std::string holder_text(const std::string &path) {
  LockHolder holder;
  if (!find_lock_holder(path, &holder)) return "a process not in the lock table";
  return describe_holder(holder);
}

}  // namespace

std::string describe_holder(const LockHolder &holder) {
  if (holder.pid < 0) return "another process (the system does not name it)";
  if (holder.pid == 0) return "a process of another PID namespace";
  std::string text = "pid " + std::to_string(holder.pid);
  if (!holder.command.empty()) text += " (" + holder.command + ")";
  return text;
}

bool wait_for_writers(const char *program, double timeout_s) {
  const std::string path = lock_file_path();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;  // no lock file: nobody holds it yet
  // The library takes the lock exclusively, so any holder, shared or
  // exclusive, keeps it out: the probe asks for what the library will, and
  // drops it at once, so that it delays no writer.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    close(fd);
    return true;
  }
  struct sigaction action = {}, saved;
  action.sa_handler = on_alarm;  // no SA_RESTART: the flock returns EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &saved);
  const double start = now_s();
  bool told = false, free = false;
  for (;;) {
    const double waited = now_s() - start;
    if (timeout_s >= 0 && waited >= timeout_s) break;
    if (!told && waited >= kNoticeAfterS) {
      fprintf(stderr, "%s: waiting for the writers' lock %s, held by %s\n",
              program, path.c_str(), holder_text(path).c_str());
      told = true;
    }
    double next = told ? 1e9 : kNoticeAfterS - waited;
    if (timeout_s >= 0 && timeout_s - waited < next) next = timeout_s - waited;
    arm(next);
    const int rc = flock(fd, LOCK_EX);
    const int error = errno;
    arm(0);
    if (rc == 0) {
      free = true;
      break;
    }
    if (error != EINTR) {
      free = true;  // cannot wait here: the library's own lock decides
      break;
    }
  }
  sigaction(SIGALRM, &saved, nullptr);
  if (!free)
    fprintf(stderr, "%s: gave up after %g s waiting for the writers' lock %s, held by %s\n",
            program, timeout_s, path.c_str(), holder_text(path).c_str());
  close(fd);
  return free;
}

BoundedChange::BoundedChange(const char *program, double timeout_s) {
  const double start = now_s();
  ready_ = wait_for_writers(program, timeout_s);
  if (!ready_ || timeout_s < 0) return;
  const int n = snprintf(deadline_line, sizeof(deadline_line),
                         "%s: gave up after %g s waiting for the database service "
                         "to answer\n",
                         program, timeout_s);
  deadline_length = n > 0 ? static_cast<size_t>(n) : 0;
  struct sigaction action = {};
  action.sa_handler = on_deadline;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  // A daemon that serves answers in microseconds: what is left of the
  // bound, but never less than a moment for the answer, so that a bound of
  // 0 (no wait for the lock) still lets a serving daemon answer.
  const double left = timeout_s - (now_s() - start);
  arm(left > kAnswerMinS ? left : kAnswerMinS);
  armed_ = true;
}

void BoundedChange::done() {
  if (!armed_) return;
  arm(0);
  signal(SIGALRM, SIG_DFL);
  armed_ = false;
}

}  // namespace zemdb_tool
