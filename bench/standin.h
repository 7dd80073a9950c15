// standin.h: the benchmark's own system: a fresh system root on tmpfs, a
// zemdbd serving it, and records sent straight to its device to fill it.
#ifndef ZEMDB_BENCH_STANDIN_H
#define ZEMDB_BENCH_STANDIN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "zemdb_testing.h"

namespace zemdb_bench {

// Resident memory of a process, from /proc/PID/status, in KiB.
struct Memory {
  long rss_kib = -1;   // VmRSS
  long peak_kib = -1;  // VmHWM
};
Memory process_memory(pid_t pid);

// The time process pid has spent on a CPU, in nanoseconds (the scheduler's
// own account, /proc/PID/schedstat), or 0 when it cannot be read.
uint64_t process_cpu_ns(pid_t pid);

class Standin {
 public:
  Standin() = default;
  ~Standin() { stop(); }
  Standin(const Standin &) = delete;
  Standin &operator=(const Standin &) = delete;

  // Makes a fresh root (mode 0755) under parent, starts daemon_path in the
  // foreground on it and returns once it reports that it serves
  // (zemdb_testing::Daemon).  Its stderr goes to ROOT/zemdbd.log.  False
  // with *error on failure.
  bool start(const std::string &daemon_path, const std::string &parent,
             std::string *error);
  // Stops the daemon (SIGTERM, waits) and removes the root.
  void stop();

  pid_t pid() const { return pid_; }
  const std::string &root() const { return root_; }
  // ROOT/var/run/zemdbd/tree
  std::string tree() const;
  // The published file of full sysctl name `name`.
  std::string file_of(const std::string &name) const;
  // The attributes in the tree: its regular files outside the temporaries.
  long count_attributes() const;

 private:
  std::unique_ptr<zemdb_testing::Daemon> daemon_;
  std::string root_;
  pid_t pid_ = -1;
};

// A connection to the daemon's device that carries many records, for
// filling the database faster than the library would (no lock, no
// presence test, one connection).
class DeviceConnection {
 public:
  DeviceConnection() = default;
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection &) = delete;
  DeviceConnection &operator=(const DeviceConnection &) = delete;

  bool open(const std::string &device_path, std::string *error);
  // Creates the attribute of components c1 ... cn under the default root:
  // node requests for c1 ... c(n-1), then the attribute request, as the
  // library sends them.  Returns 0 or the daemon's errno value.
  int create(const std::vector<std::string> &components, const void *value,
             size_t length, uint8_t type);
  // Removes the entry of full name `name`: 0 or an errno value.
  int remove(const std::string &name);

 private:
  int send_record(const void *record);
  int fd_ = -1;
};

// The components of a dotted key.
std::vector<std::string> split_key(const std::string &key);

}  // namespace zemdb_bench

#endif  // ZEMDB_BENCH_STANDIN_H
