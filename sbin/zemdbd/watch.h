// watch.h: watchers: processes that are told of every change under a
// prefix as the daemon makes it, without ever slowing the writers.
#ifndef ZEMDBD_WATCH_H
#define ZEMDBD_WATCH_H

#include <stddef.h>
#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "observer.h"
#include "server.h"

class ZemdbdDb;

// Watchers served at once; one more is answered EAGAIN.  Senders that may
// not change the database hold at most kZemdbdMaxUnprivilegedWatchers of
// them, so that the rest stay for those who may, as the device keeps a
// socket of theirs.
inline constexpr size_t kZemdbdMaxWatchers = 64;
inline constexpr size_t kZemdbdMaxUnprivilegedWatchers = 48;
// Bytes of lines queued for one watcher beyond what its socket holds, and
// for all of them together; past that a watcher's events are counted as
// lost and it is told "events lost: N" once it reads again.  A watcher with
// nothing queued takes one line of any size.
inline constexpr size_t kZemdbdWatchQueueBytes = 1024 * 1024;
inline constexpr size_t kZemdbdWatchTotalBytes = 16 * 1024 * 1024;

// The watch socket (ZEMDBD_WATCH_PATH, standin/layout.h) and its watchers.
// Observes the database: each change (and each injected fault) under a
// watcher's prefix becomes one line for it, queued before the answer to
// the request that made it, and sent without blocking.  A root choice of a
// sender that may not change the database is no change of it, and is told
// to nobody: anyone may make one as often as it likes.
class ZemdbdWatch : public ZemdbdObserver, public ZemdbdPollHandler {
 public:
  // Listens under db's root and joins the server's loop; db (not owned)
  // tells who may change the database.  Exits through fatal() on failure.
  explicit ZemdbdWatch(const ZemdbdDb &db);
  ~ZemdbdWatch() override;
  ZemdbdWatch(const ZemdbdWatch &) = delete;
  ZemdbdWatch &operator=(const ZemdbdWatch &) = delete;

  void changed(const ZemdbdChange &change) override;
  void faulted(const ZemdbdFaulted &fault) override;
  void ready(int fd, uint32_t events) override;

  size_t watchers() const { return watchers_.size(); }
  // Bytes of lines queued for all watchers.
  size_t queued_bytes() const { return queued_bytes_; }
  static void unlink_socket(int root_fd);

 private:
  struct Watcher {
    int fd = -1;
    bool privileged = false;  // its peer may change the database
    bool subscribed = false;  // its request came
    bool json = false;
    std::string prefix;       // "" for everything
    std::deque<std::string> queue;
    size_t queued = 0;        // bytes the queue holds, as charged
    unsigned long long lost = 0;
    bool want_output = false;  // the loop waits for room on fd
  };
  void accept_one();
  // false when the watcher is done.
  bool read_request(Watcher &w);
  // Sends what is queued while the socket takes it; false when the
  // watcher is done.
  bool flush(Watcher &w);
  // Whether a line of size bytes fits w's queue and the total bound.
  bool has_room(const Watcher &w, size_t size) const;
  void push(Watcher &w, std::string line);
  void pop(Watcher &w);
  // Queues the one line that says how many events were lost.
  void queue_lost(Watcher &w);
  void drop(size_t i);
  // Queues the line of the change for every watcher whose prefix covers
  // name; json and text made only when someone wants them.
  template <typename MakeLine>
  void tell(const std::string &name, MakeLine make);

  const ZemdbdDb &db_;
  int listener_ = -1;
  // Each watcher where it was made: moving one would copy its queue.
  std::vector<std::unique_ptr<Watcher>> watchers_;
  size_t unprivileged_ = 0;   // watchers whose peer may not write
  size_t queued_bytes_ = 0;   // of every queue
  size_t trim_due_ = 0;       // bytes freed since memory was last given back
};

// Whether name is prefix itself or lies below it; every name is below "".
bool zemdbd_under_prefix(const std::string &name, const std::string &prefix);

#endif  // ZEMDBD_WATCH_H
