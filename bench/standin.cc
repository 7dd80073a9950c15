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

#include "standin/layout.h"
#include "zemdb_private.h"
#include "zemdb_testing.h"

namespace zemdb_bench {

namespace {

// Runs a daemon on a fresh root, reads a process's memory and CPU time from /proc, and fills the
// database through a record socket. The daemon object, root and pid are set together by start()
// and cleared together by stop(), and the tree paths are built on that root. A DeviceConnection
// must be opened before create() or remove(), which both go through send_record() and wait for
// each answer before going on. The counter below is at file scope because an nftw callback gets no
// argument from its caller, so one count may run at a time.
long counted_attributes;

int count_entry(const char *path, const struct stat *st, int flag,
                struct FTW *ftw) {
  // Temporaries and anything else whose name holds a dot are outside the
  // database: no sysctl name reaches them.
  if (flag == FTW_F && S_ISREG(st->st_mode) &&
      strchr(path + ftw->base, '.') == nullptr)
    ++counted_attributes;
  // Zero keeps nftw walking; any other value would end the count early.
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
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused.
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
    // Both patterns are tried on each line, and a field whose line never appears keeps its -1.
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
  // The CPU time is the first of the file's numbers, and strtoull stops at the space after it.
  return strtoull(buf, nullptr, 10);
}

bool Standin::start(const std::string &daemon_path, const std::string &parent,
                    std::string *error) {
  // A second start first ends the earlier daemon, so one object never holds two.
  stop();
  // The launcher of the tests: a fresh root, the daemon in the foreground,
  // waited for on its readiness datagram, ended if the benchmark dies.
  daemon_ = std::make_unique<zemdb_testing::Daemon>(daemon_path, parent);
  if (!daemon_->start()) {
    *error = daemon_->last_error();
    // The error text is copied out above, before the object that holds it goes.
    daemon_.reset();
    return false;
  }
  root_ = daemon_->root();
  pid_ = daemon_->pid();
  return true;
}

void Standin::stop() {
  // Stops the daemon and removes the root.
  daemon_.reset();
  pid_ = -1;
  root_.clear();
}

std::string Standin::tree() const { return root_ + "/" ZEMDBD_TREE_DIR; }

std::string Standin::file_of(const std::string &name) const {
  std::string path = tree() + "/";
  // With the name "hw.a.b" this gives TREE/hw/a/b.
  for (char c : name) path += c == '.' ? '/' : c;
  return path;
}

long Standin::count_attributes() const {
  counted_attributes = 0;
  // FTW_PHYS keeps symbolic links from being followed, so a link is not counted as the file it
  // points to.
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
  // After a failed connect the descriptor stays in fd_, and the destructor closes it.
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
  // A peer that closed without answering gives n == 0 and leaves errno unset, hence EPROTO.
  if (n != sizeof(answer)) return n < 0 ? errno : EPROTO;
  return answer;
}

int DeviceConnection::create(const std::vector<std::string> &components,
                             const void *value, size_t length,
                             uint8_t type) {
  // For {"made", "m0", "a0"} three records go out: node "made" anchored FIRST, node "m0" anchored
  // NEXT, then attribute "a0" anchored FIRST with the type and value. An empty list sends nothing
  // and returns 0.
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
    // The first refusal ends the sequence; nodes made by earlier records are not taken back.
    if (rc != 0) return rc;
  }
  return 0;
}

int DeviceConnection::remove(const std::string &name) {
  struct zemdb_request r;
  memset(&r, 0, sizeof(r));
  // Unlike create(), the whole dotted name travels in one record.
  copy_name(r.name, name);
  r.action = ZEMDB_ACTION_REMOVE;
  return send_record(&r);
}

std::vector<std::string> split_key(const std::string &key) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The last part sets start to size + 1, which ends the loop. Empty parts are dropped: "a..b."
  // gives "a" and "b", and an empty key gives no parts.
  while (start <= key.size()) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) dot = key.size();
    if (dot > start) parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

}  // namespace zemdb_bench
