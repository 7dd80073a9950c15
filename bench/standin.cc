// standin.cc: starts and stops the benchmark's zemdbd on a root of its own,
// and fills its database over the device.
#include "standin.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zemdb_private.h"

namespace zemdb_bench {

namespace {

constexpr int kReadyTimeoutMs = 20000;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

long counted_attributes;

int count_entry(const char *path, const struct stat *st, int flag,
                struct FTW *ftw) {
  // Temporaries and anything else whose name holds a dot are outside the
  // database: no sysctl name reaches them.
  if (flag == FTW_F && S_ISREG(st->st_mode) &&
      strchr(path + ftw->base, '.') == nullptr)
    ++counted_attributes;
  return 0;
}

// Names are cut to the record's 255 characters and NUL, as the library
// cuts them.
void copy_name(char (&field)[ZEMDB_NAME_MAX], const std::string &name) {
  size_t n = name.size() < sizeof(field) - 1 ? name.size() : sizeof(field) - 1;
  memcpy(field, name.data(), n);
  field[n] = '\0';
}

bool address_of(const std::string &path, struct sockaddr_un *sun) {
  memset(sun, 0, sizeof(*sun));
  sun->sun_family = AF_UNIX;
  if (path.size() >= sizeof(sun->sun_path)) return false;
  memcpy(sun->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

Memory process_memory(pid_t pid) {
  Memory m;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/status", static_cast<long>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return m;
  char line[256];
  while (fgets(line, sizeof(line), f) != nullptr) {
    long kib;
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) m.rss_kib = kib;
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) m.peak_kib = kib;
  }
  fclose(f);
  return m;
}

uint64_t process_cpu_ns(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/schedstat", static_cast<long>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return strtoull(buf, nullptr, 10);
}

bool Standin::start(const std::string &daemon_path, const std::string &parent,
                    std::string *error) {
  std::string templ = parent + "/zemdb-bench.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    *error = templ + ": " + strerror(errno);
    return false;
  }
  root_ = buf.data();
  chmod(root_.c_str(), 0755);

  // The daemon tells that it serves through the service manager's
  // readiness datagram; nothing has to be polled or slept on.
  std::string notify_path = root_ + "/notify.sock";
  struct sockaddr_un sun;
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (notify < 0 || !address_of(notify_path, &sun) ||
      bind(notify, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) !=
          0) {
    *error = notify_path + ": " + strerror(errno);
    if (notify >= 0) close(notify);
    return false;
  }
  std::string log_path = root_ + "/zemdbd.log";
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(notify);
    return false;
  }
  if (pid == 0) {
    // A benchmark that dies leaves no daemon behind: it stops cleanly.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) dup2(log, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, STDIN_FILENO), dup2(null, STDOUT_FILENO);
    setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
    execl(daemon_path.c_str(), daemon_path.c_str(), "--foreground", "--root",
          root_.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  pid_ = pid;

  struct timespec begin;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  bool ready = false;
  while (!ready) {
    struct pollfd p = {notify, POLLIN, 0};
    int rc = poll(&p, 1, 100);
    if (rc > 0) {
      char msg[256];
      ssize_t n = recv(notify, msg, sizeof(msg) - 1, 0);
      if (n > 0) {
        msg[n] = '\0';
        ready = strstr(msg, "READY=1") != nullptr;
      }
      continue;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = daemon_path + " exited before serving; see " + log_path;
      close(notify);
      return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - begin.tv_sec) * 1000 > kReadyTimeoutMs) {
      *error = daemon_path + " did not report that it serves; see " +
               log_path;
      close(notify);
      return false;
    }
  }
  close(notify);
  unlink(notify_path.c_str());
  return true;
}

void Standin::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!root_.empty()) {
    nftw(root_.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
    root_.clear();
  }
}

std::string Standin::tree() const { return root_ + "/var/run/zemdbd/tree"; }

std::string Standin::file_of(const std::string &name) const {
  std::string path = tree() + "/";
  for (char c : name) path += c == '.' ? '/' : c;
  return path;
}

long Standin::count_attributes() const {
  counted_attributes = 0;
  nftw(tree().c_str(), count_entry, 64, FTW_PHYS);
  return counted_attributes;
}

DeviceConnection::~DeviceConnection() {
  if (fd_ >= 0) close(fd_);
}

bool DeviceConnection::open(const std::string &device_path,
                            std::string *error) {
  struct sockaddr_un sun;
  if (!address_of(device_path, &sun)) {
    *error = device_path + ": path too long for a socket";
    return false;
  }
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0 ||
      connect(fd_, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) !=
          0) {
    *error = device_path + ": " + strerror(errno);
    return false;
  }
  return true;
}

int DeviceConnection::send_record(const void *record) {
  if (send(fd_, record, ZEMDB_REQUEST_SIZE, MSG_NOSIGNAL) !=
      ZEMDB_REQUEST_SIZE)
    return errno;
  int32_t answer;
  ssize_t n = recv(fd_, &answer, sizeof(answer), 0);
  if (n != sizeof(answer)) return n < 0 ? errno : EPROTO;
  return answer;
}

int DeviceConnection::create(const std::vector<std::string> &components,
                             const void *value, size_t length,
                             uint8_t type) {
  for (size_t i = 0; i < components.size(); ++i) {
    struct zemdb_request r;
    memset(&r, 0, sizeof(r));
    copy_name(r.name, components[i]);
    r.action = ZEMDB_ACTION_CREATE;
    bool last = i + 1 == components.size();
    if (last) {
      r.anchor = ZEMDB_ANCHOR_FIRST;
      r.type = type;
      if (value != nullptr)
        memcpy(r.value, value, length < sizeof(r.value) ? length : sizeof(r.value));
    } else {
      r.anchor = i == 0 ? ZEMDB_ANCHOR_FIRST : ZEMDB_ANCHOR_NEXT;
      r.type = ZEMDB_TYPE_NODE;
    }
    int rc = send_record(&r);
    if (rc != 0) return rc;
  }
  return 0;
}

int DeviceConnection::remove(const std::string &name) {
  struct zemdb_request r;
  memset(&r, 0, sizeof(r));
  copy_name(r.name, name);
  r.action = ZEMDB_ACTION_REMOVE;
  return send_record(&r);
}

std::vector<std::string> split_key(const std::string &key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) dot = key.size();
    if (dot > start) parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

}  // namespace zemdb_bench
