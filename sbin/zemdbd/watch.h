// watch.h: watchers: processes that are told of every change under a
// prefix as the daemon makes it, without ever slowing the writers.
#ifndef ZEMDBD_WATCH_H
#define ZEMDBD_WATCH_H

#include <stddef.h>
#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "db.h"
#include "server.h"
#include "service.h"

// Watchers served at once; one more is answered EAGAIN.
inline constexpr size_t kZemdbdMaxWatchers = 64;
// Lines queued for one watcher beyond what its socket holds; past that its
// events are counted as lost and it is told "events lost: N" once it reads
// again.
inline constexpr size_t kZemdbdWatchQueueMax = 1024;

// The watch socket (ZEMDBD_WATCH_PATH, standin/layout.h) and its watchers.
// Observes the database: each change (and each injected fault) under a
// watcher's prefix becomes one line for it, queued before the answer to
// the request that made it, and sent without blocking.
class ZemdbdWatch : public ZemdbdObserver, public ZemdbdPollHandler {
 public:
  // Listens under root_fd and joins the server's loop; exits through
  // fatal() on failure.
  explicit ZemdbdWatch(int root_fd);
  ~ZemdbdWatch() override;
  ZemdbdWatch(const ZemdbdWatch &) = delete;
  ZemdbdWatch &operator=(const ZemdbdWatch &) = delete;

  void changed(const ZemdbdChange &change) override;
  void faulted(const ZemdbdFaulted &fault) override;
  void ready(int fd, uint32_t events) override;

  size_t watchers() const { return watchers_.size(); }
  static void unlink_socket(int root_fd);

 private:
  struct Watcher {
    int fd = -1;
    bool subscribed = false;  // its request came
    bool json = false;
    std::string prefix;       // "" for everything
    std::deque<std::string> queue;
    unsigned long long lost = 0;
    bool want_output = false;  // the loop waits for room on fd
  };
  void accept_one();
  // false when the watcher is done.
  bool read_request(Watcher &w);
  // Sends what is queued while the socket takes it; false when the
  // watcher is done.
  bool flush(Watcher &w);
  void push(Watcher &w, std::string line);
  // Queues the one line that says how many events were lost.
  void queue_lost(Watcher &w);
  void drop(size_t i);
  // Queues the line of the change for every watcher whose prefix covers
  // name; json and text made only when someone wants them.
  template <typename MakeLine>
  void tell(const std::string &name, MakeLine make);

  int listener_ = -1;
  std::vector<Watcher> watchers_;
};

// Whether name is prefix itself or lies below it; every name is below "".
bool zemdbd_under_prefix(const std::string &name, const std::string &prefix);

#endif  // ZEMDBD_WATCH_H
