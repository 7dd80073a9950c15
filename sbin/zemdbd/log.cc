// log.cc: the daemon's logging: stderr while in the foreground, syslog once
// detached.  log_warn adds the errno text; fatal logs and exits 1.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "log.h"

static int log_to_stderr = 1;
static int log_verbose;
// Under systemd, stderr may be a stream to the journal (JOURNAL_STREAM is
// "device:inode" of it); each line then starts with "<N>", its priority.
static int log_journal_prefix;

static bool stderr_is_journal(void) {
  const char *stream = getenv("JOURNAL_STREAM");
  unsigned long long dev, ino;
  char end;
  if (stream == nullptr || sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2)
    return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void log_init(int foreground, int verbose) {
  log_to_stderr = foreground;
  log_verbose = verbose;
  log_journal_prefix = stderr_is_journal();
  if (!foreground) log_detached();
}

void log_detached(void) {
  log_to_stderr = 0;
  openlog("zemdbd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

// Writes one finished line: one write(2) on stderr, so lines of several
// processes do not mix, or one syslog(3) call.
static void emit(int pri, const char *msg) {
  if (log_to_stderr) {
    char line[1100];
    int n = log_journal_prefix
                ? snprintf(line, sizeof(line), "<%d>zemdbd: %s\n", pri, msg)
                : snprintf(line, sizeof(line), "zemdbd: %s\n", msg);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof(line)
                     ? static_cast<size_t>(n) : sizeof(line) - 1;
    if (len == sizeof(line) - 1) line[len - 1] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
  } else {
    syslog(pri, "%s", msg);
  }
}

static void vlog(int pri, const char *fmt, va_list ap) {
  char msg[1024];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  emit(pri, msg);
}

static void log_with_errno(int pri, int error, const char *fmt, va_list ap) {
  char msg[768];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  char line[1024];
  snprintf(line, sizeof(line), "%s: %s", msg, strerror(error));
  emit(pri, line);
}

void log_warn(const char *fmt, ...) {
  int error = errno;
  va_list ap;
  va_start(ap, fmt);
  log_with_errno(LOG_ERR, error, fmt, ap);
  va_end(ap);
  errno = error;
}

void log_warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(LOG_ERR, fmt, ap);
  va_end(ap);
}

void log_info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(LOG_INFO, fmt, ap);
  va_end(ap);
}

bool log_debugging(void) { return log_verbose != 0; }

void log_debug(const char *fmt, ...) {
  if (!log_verbose) return;
  va_list ap;
  va_start(ap, fmt);
  vlog(LOG_DEBUG, fmt, ap);
  va_end(ap);
}

void fatal(const char *fmt, ...) {
  int error = errno;
  va_list ap;
  va_start(ap, fmt);
  log_with_errno(LOG_CRIT, error, fmt, ap);
  va_end(ap);
  exit(1);
}

void fatalx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(LOG_CRIT, fmt, ap);
  va_end(ap);
  exit(1);
}
