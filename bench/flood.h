// flood.h: what an unprivileged local user can throw at zemdbd's sockets
// anyone may use: many connections sending writes back to back, and a loop
// keeping the listen backlog full with non-blocking connects.
#ifndef ZEMDB_BENCH_FLOOD_H
#define ZEMDB_BENCH_FLOOD_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zemdb_bench {

class Flood {
 public:
  static constexpr int kConnections = 128;
  Flood() = default;
  ~Flood() { stop(); }
  Flood(const Flood &) = delete;
  Flood &operator=(const Flood &) = delete;

  // Starts the flood on the sysctl socket at sysctl_path (the write of
  // name it sends is refused, as it is for anyone who may not write) as
  // user and group 65534, and returns once it runs.  Needs root to drop to
  // that user: false with *error otherwise.
  bool start(const std::string &sysctl_path, const std::string &name,
             std::string *error);
  // Ends it (SIGKILL) and waits for it; the writes it had answered in
  // *answered when not null.
  void stop(long *answered = nullptr);
  bool running() const { return !children_.empty(); }

 private:
  std::vector<pid_t> children_;
  volatile long *answered_ = nullptr;  // the writer's count, shared with it
};

}  // namespace zemdb_bench

#endif  // ZEMDB_BENCH_FLOOD_H
