// trace.cc: the lines of the --trace file, one JSON object per handled
// message, for people debugging a client and for tests; and its bound.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fault.h"
#include "log.h"
#include "peer.h"
#include "standin/retry.h"
#include "standin/wire.h"
#include "trace.h"

std::string zemdbd_json_string(const char *s, size_t len) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len + 2);
  out += '"';
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // JSON strings are text; a byte that is no printable ASCII is shown
      // as the code point of the same number, one per byte.
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

std::string zemdbd_hex(const void *data, size_t len) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char *p = static_cast<const unsigned char *>(data);
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; i++) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

std::string zemdbd_json_time() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[80];
  snprintf(buf, sizeof(buf), "\"%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ\"",
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
  return buf;
}

std::string zemdbd_command(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/comm", static_cast<long>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buf[64];
  ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  if (n <= 0) return std::string();
  size_t len = static_cast<size_t>(n);
  if (buf[len - 1] == '\n') len--;
  return std::string(buf, len);
}

const std::string &zemdbd_sender_command(const ZemdbdSender &sender) {
  static struct {
    pid_t pid = 0;
    int listener = -1;
    unsigned long long accepted = 0;
    std::string comm;
  } last;
  if (sender.listener < 0 || sender.pid != last.pid ||
      sender.listener != last.listener || sender.accepted != last.accepted) {
    last.pid = sender.pid;
    last.listener = sender.listener;
    last.accepted = sender.accepted;
    last.comm = zemdbd_command(sender.pid);
  }
  return last.comm;
}

std::string zemdbd_json_sender(const ZemdbdSender &sender) {
  const std::string &comm = zemdbd_sender_command(sender);
  return "{\"time\":" + zemdbd_json_time() +
         ",\"pid\":" + std::to_string(sender.pid) +
         ",\"uid\":" + std::to_string(sender.uid) +
         ",\"comm\":" + zemdbd_json_string(comm.data(), comm.size());
}

std::string zemdbd_json_fault(const ZemdbdFaultHit &fault) {
  if (!fault) return std::string();
  std::string out = ",\"fault\":{\"rule\":" + std::to_string(fault.rule);
  if (fault.close)
    out += ",\"close\":true";
  else if (fault.delay_ms > 0)
    out += ",\"delay_ms\":" + std::to_string(fault.delay_ms);
  else
    out += ",\"errno\":" + std::to_string(fault.error);
  out += "}";
  return out;
}

// The name field up to its NUL, or all of it when it has none.
static size_t name_length(const char *name, size_t size) {
  const void *nul = memchr(name, '\0', size);
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - name)
             : size;
}

ZemdbdTrace::~ZemdbdTrace() {
  if (fd_ >= 0) close(fd_);
}

// A trace this user made before (a regular file of its own with no other
// link) is appended to, and a device or FIFO written to, as neither holds
// anything to overwrite; any other file there (another user's, a hard
// link) is replaced by a new one and never written through.  A link at
// path is followed only when it is this user's or root's (as /dev/stdout
// is), and never replaced: another user's link, which anyone may put in a
// directory anyone writes, is.
static int open_trace(const std::string &path) {
  std::string target = path;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      (st.st_uid == geteuid() || st.st_uid == 0)) {
    char *real = realpath(path.c_str(), nullptr);
    // What has no path (a pipe) is written to as the link names it.
    if (real == nullptr)
      return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    target = real;
    free(real);
  }
  int fd = ::open(target.c_str(),
                  O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &st) == 0 &&
      (!S_ISREG(st.st_mode) || (st.st_uid == geteuid() && st.st_nlink == 1)))
    return fd;
  if (fd >= 0)
    close(fd);
  else if (errno != ENOENT && errno != ELOOP)
    return -1;
  std::string temp = target + ".XXXXXX";
  fd = mkostemp(&temp[0], O_APPEND | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, 0644) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool ZemdbdTrace::open(const std::string &path, unsigned long long limit,
                       std::string *error) {
  fd_ = open_trace(path);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  path_ = path;
  limit_ = limit;
  size_ = static_cast<unsigned long long>(st.st_size);
  return true;
}

void ZemdbdTrace::emit(const std::string &line) {
  if (!on()) return;
  // Room is kept for the line that says the trace stopped.
  constexpr size_t kStopLineMax = 96;
  std::string out = line;
  if (limit_ != 0 && size_ + line.size() + kStopLineMax > limit_) {
    stopped_ = true;
    out = "{\"time\":" + zemdbd_json_time() +
          ",\"op\":\"stopped\",\"limit\":" + std::to_string(limit_) + "}\n";
    log_warnx("trace %s reached its limit of %llu bytes: tracing stopped",
              path_.c_str(), limit_);
    if (size_ + out.size() > limit_) return;
  }
  const char *p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t n = zemdb_retry([&] { return ::write(fd_, p, left); });
    if (n < 0) {
      log_warn("trace %s", path_.c_str());
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<unsigned long long>(n);
  }
}

void ZemdbdTrace::record(const ZemdbdSender &sender, const zemdb_request &r,
                         int error, const ZemdbdFaultHit &fault) {
  if (!on()) return;
  size_t vlen = sizeof(r.value);
  while (vlen > 0 && r.value[vlen - 1] == 0) vlen--;
  char fields[96];
  snprintf(fields, sizeof(fields),
           ",\"op\":\"record\",\"action\":%u,\"anchor\":%u,\"type\":%u,"
           "\"name\":",
           r.action, r.anchor, r.type);
  std::string line = zemdbd_json_sender(sender);
  line += fields;
  line += zemdbd_json_string(r.name, name_length(r.name, sizeof(r.name)));
  line += ",\"value\":\"" + zemdbd_hex(r.value, vlen) + "\"";
  line += ",\"errno\":" + std::to_string(error);
  line += zemdbd_json_fault(fault);
  line += "}\n";
  emit(line);
}

void ZemdbdTrace::write(const ZemdbdSender &sender, const char *name,
                        const void *value, size_t length, int error,
                        const ZemdbdFaultHit &fault) {
  if (!on()) return;
  std::string line = zemdbd_json_sender(sender);
  line += ",\"op\":\"write\",\"name\":";
  line += zemdbd_json_string(name, name_length(name, 256));
  line += ",\"len\":" + std::to_string(length);
  if (value != nullptr)
    line += ",\"value\":\"" + zemdbd_hex(value, length) + "\"";
  line += ",\"errno\":" + std::to_string(error);
  line += zemdbd_json_fault(fault);
  line += "}\n";
  emit(line);
}

void ZemdbdTrace::bad(const ZemdbdSender &sender, const char *socket,
                      size_t length, int error) {
  if (!on()) return;
  emit(zemdbd_json_sender(sender) + ",\"op\":\"bad\",\"socket\":\"" + socket +
       "\",\"len\":" + std::to_string(length) +
       ",\"errno\":" + std::to_string(error) + "}\n");
}
