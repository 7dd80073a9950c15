// watch.cc: the watch socket: each change the database tells becomes one
// line for every watcher of its prefix, queued and sent without blocking.
#include <errno.h>
#include <malloc.h>
#include <string.h>
#include <sys/epoll.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "db.h"
#include "log.h"
#include "standin/layout.h"
#include "standin/wire.h"
#include "trace.h"
#include "watch.h"

namespace {

const char *event_word(ZemdbdChange::Kind kind, bool json) {
  switch (kind) {
    case ZemdbdChange::kNodeMade:
      return json ? "node_made" : "node made";
    case ZemdbdChange::kAttributeMade:
      return json ? "attribute_made" : "attribute made";
    case ZemdbdChange::kValueChanged:
      return json ? "value_changed" : "value changed";
    case ZemdbdChange::kRemoved:
      return "removed";
    case ZemdbdChange::kRootChosen:
      return json ? "root_chosen" : "root chosen";
  }
  return "?";
}

const char *op_word(unsigned op) {
  switch (op) {
    case kZemdbdFaultNode:
      return "node";
    case kZemdbdFaultAttribute:
      return "attribute";
    case kZemdbdFaultRemove:
      return "remove";
    case kZemdbdFaultWrite:
      return "write";
    case kZemdbdFaultRoot:
      return "root";
  }
  return "?";
}

// A value for people: the text in quotes when its bytes, up to the zero
// bytes that fill an area, are printable; else 0x and hex.
std::string text_value(const void *value, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(value);
  size_t n = length;
  while (n > 0 && p[n - 1] == 0) n--;
  bool printable = true;
  for (size_t i = 0; i < n && printable; i++)
    printable = p[i] >= 0x20 && p[i] < 0x7f;
  if (printable)
    return zemdbd_json_string(static_cast<const char *>(value), n);
  return "0x" + zemdbd_hex(value, n);
}

// " pid P uid U COMM" for the end of a text line.
std::string text_sender(const ZemdbdSender &s, const std::string &comm) {
  return " pid " + std::to_string(s.pid) + " uid " + std::to_string(s.uid) +
         " " + (comm.empty() ? std::string("?") : comm);
}

// The time without its quotes.
std::string text_time() {
  std::string t = zemdbd_json_time();
  return t.substr(1, t.size() - 2);
}

}  // namespace

bool zemdbd_under_prefix(const std::string &name, const std::string &prefix) {
  if (prefix.empty()) return true;
  return name.compare(0, prefix.size(), prefix) == 0 &&
         (name.size() == prefix.size() || name[prefix.size()] == '.');
}

ZemdbdWatch::ZemdbdWatch(const ZemdbdDb &db) : db_(db) {
  listener_ =
      zemdbd_service_listen(db.root_fd(), ZEMDBD_WATCH_PATH, 0666, false, 0);
  if (!zemdbd_server_add(listener_, false, this)) fatal("watch");
}

ZemdbdWatch::~ZemdbdWatch() {
  while (!watchers_.empty()) drop(watchers_.size() - 1);
  zemdbd_server_remove(listener_);
  close(listener_);
}

void ZemdbdWatch::unlink_socket(int root_fd) {
  unlinkat(root_fd, ZEMDBD_WATCH_PATH, 0);
}

namespace {
// What a queued line is charged: its bytes and what keeping it costs.
size_t charge(const std::string &line) {
  return line.size() + sizeof(std::string) + 16;
}
}  // namespace

bool ZemdbdWatch::has_room(const Watcher &w, size_t size) const {
  if (w.queue.empty()) return true;
  return w.queued + size <= kZemdbdWatchQueueBytes &&
         queued_bytes_ + size <= kZemdbdWatchTotalBytes;
}

void ZemdbdWatch::queue_lost(Watcher &w) {
  const std::string n = std::to_string(w.lost);
  std::string line = w.json ? "{\"event\":\"events_lost\",\"lost\":" + n + "}\n"
                            : "events lost: " + n + "\n";
  const size_t size = charge(line);
  w.queue.push_back(std::move(line));
  w.queued += size;
  queued_bytes_ += size;
  w.lost = 0;
}

void ZemdbdWatch::push(Watcher &w, std::string line) {
  if (!has_room(w, charge(line))) {
    w.lost++;
    return;
  }
  if (w.lost > 0) queue_lost(w);
  const size_t size = charge(line);
  w.queue.push_back(std::move(line));
  w.queued += size;
  queued_bytes_ += size;
}

void ZemdbdWatch::pop(Watcher &w) {
  const size_t size = charge(w.queue.front());
  w.queue.pop_front();
  w.queued -= size;
  queued_bytes_ -= size;
  trim_due_ += size;
}

bool ZemdbdWatch::flush(Watcher &w) {
  bool ok = true;
  for (;;) {
    if (w.queue.empty() && w.lost > 0) queue_lost(w);
    if (w.queue.empty()) break;
    const std::string &line = w.queue.front();
    ssize_t n = send(w.fd, line.data(), line.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      ok = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      break;
    }
    pop(w);
  }
  // An emptied queue frees its blocks too.
  if (w.queue.empty()) std::deque<std::string>().swap(w.queue);
  // Woken for room only while something waits for it.
  const bool want = ok && (!w.queue.empty() || w.lost > 0);
  if (want != w.want_output) {
    if (!zemdbd_server_want_output(w.fd, want)) return false;
    w.want_output = want;
  }
  return ok;
}

template <typename MakeLine>
void ZemdbdWatch::tell(const std::string &name, MakeLine make) {
  std::string text, json;
  bool have_text = false, have_json = false;
  for (size_t i = watchers_.size(); i-- > 0;) {
    Watcher &w = *watchers_[i];
    if (!w.subscribed || !zemdbd_under_prefix(name, w.prefix)) continue;
    // A full queue only counts what it loses: no line is made for it.
    if (!has_room(w, 0)) {
      w.lost++;
      continue;
    }
    std::string &line = w.json ? json : text;
    bool &have = w.json ? have_json : have_text;
    if (!have) {
      line = make(w.json);
      have = true;
    }
    push(w, line);
    // Sent at once where the socket has room: the watcher sees the change
    // as soon as it is on the tree.
    if (!flush(w)) drop(i);
  }
  // What lines took from the heap goes back to the system once much of it
  // is free again, so that a burst for slow watchers leaves no lasting cost.
  if (trim_due_ >= kZemdbdWatchQueueBytes && queued_bytes_ < trim_due_) {
    malloc_trim(0);
    trim_due_ = 0;
  }
}

void ZemdbdWatch::changed(const ZemdbdChange &c) {
  if (watchers_.empty()) return;
  if (c.kind == ZemdbdChange::kRootChosen && !db_.may_write(c.sender)) return;
  std::string comm;
  bool have_comm = false;
  tell(c.name, [&](bool json) {
    if (!have_comm) {
      comm = zemdbd_sender_command(c.sender);
      have_comm = true;
    }
    const bool valued = c.kind == ZemdbdChange::kAttributeMade ||
                        c.kind == ZemdbdChange::kValueChanged;
    std::string line;
    if (json) {
      line = "{\"time\":" + zemdbd_json_time() +
             ",\"event\":\"" + event_word(c.kind, true) +
             "\",\"name\":" + zemdbd_json_string(c.name.data(), c.name.size());
      if (valued)
        line += ",\"type\":" + std::to_string(c.type) +
                ",\"len\":" + std::to_string(c.length) + ",\"value\":\"" +
                zemdbd_hex(c.value, c.length) + "\"";
      line += ",\"pid\":" + std::to_string(c.sender.pid) +
              ",\"uid\":" + std::to_string(c.sender.uid) +
              ",\"comm\":" + zemdbd_json_string(comm.data(), comm.size()) +
              "}\n";
    } else {
      line = text_time() + " " + event_word(c.kind, false) + " " + c.name;
      if (valued)
        line += " type " + std::to_string(c.type) + " value " +
                text_value(c.value, c.length);
      line += text_sender(c.sender, comm) + "\n";
    }
    return line;
  });
}

void ZemdbdWatch::faulted(const ZemdbdFaulted &f) {
  if (watchers_.empty()) return;
  std::string comm;
  bool have_comm = false;
  tell(f.name, [&](bool json) {
    if (!have_comm) {
      comm = zemdbd_sender_command(f.sender);
      have_comm = true;
    }
    if (json)
      return "{\"time\":" + zemdbd_json_time() +
             ",\"event\":\"fault\",\"op\":\"" + op_word(f.op) +
             "\",\"name\":" + zemdbd_json_string(f.name.data(), f.name.size()) +
             zemdbd_json_fault(f.hit) +
             ",\"pid\":" + std::to_string(f.sender.pid) +
             ",\"uid\":" + std::to_string(f.sender.uid) +
             ",\"comm\":" + zemdbd_json_string(comm.data(), comm.size()) +
             "}\n";
    std::string what;
    if (f.hit.close) {
      what = "closed without an answer";
    } else if (f.hit.delay_ms > 0) {
      what = "answer delayed " + std::to_string(f.hit.delay_ms) + " ms";
    } else {
      const char *name = zemdbd_errno_name(f.hit.error);
      what = "failed with " +
             (name ? std::string(name) : "errno " + std::to_string(f.hit.error));
    }
    return text_time() + " fault " + op_word(f.op) + " " + f.name + ": rule " +
           std::to_string(f.hit.rule) + " " + what +
           text_sender(f.sender, comm) + "\n";
  });
}

void ZemdbdWatch::drop(size_t i) {
  Watcher &w = *watchers_[i];
  zemdbd_server_remove(w.fd);
  close(w.fd);
  queued_bytes_ -= w.queued;
  trim_due_ += w.queued;
  if (!w.privileged) unprivileged_--;
  watchers_[i] = std::move(watchers_.back());
  watchers_.pop_back();
}

void ZemdbdWatch::accept_one() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ZemdbdSender peer;
  const bool known = zemdbd_service_peer(fd, db_, &peer);
  const bool privileged = known && db_.may_write(peer);
  if (!known || watchers_.size() >= kZemdbdMaxWatchers ||
      (!privileged && unprivileged_ >= kZemdbdMaxUnprivilegedWatchers)) {
    // Its request read first: a socket closed with unread data resets the
    // peer's, which would lose the answer.
    ZemdbdWatchRequest req;
    recv(fd, &req, sizeof(req), MSG_DONTWAIT | MSG_TRUNC);
    ZemdbdWatchAnswer a{EAGAIN};
    send(fd, &a, sizeof(a), MSG_DONTWAIT | MSG_NOSIGNAL);
    log_debug("too many watchers; refused pid %ld", static_cast<long>(peer.pid));
    close(fd);
    return;
  }
  if (!zemdbd_server_add(fd, false, this)) {
    log_warn("watch");
    close(fd);
    return;
  }
  std::unique_ptr<Watcher> w(new Watcher);
  w->fd = fd;
  w->privileged = privileged;
  if (!privileged) unprivileged_++;
  watchers_.push_back(std::move(w));
  // The request mostly came with the connection.
  if (!read_request(*watchers_.back())) drop(watchers_.size() - 1);
}

bool ZemdbdWatch::read_request(Watcher &w) {
  ZemdbdWatchRequest req;
  ssize_t n = recv(w.fd, &req, sizeof(req), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  // After its request a watcher says nothing: anything more is a mistake.
  if (w.subscribed) return false;
  ZemdbdWatchAnswer a{0};
  std::string normal;
  if (n != static_cast<ssize_t>(sizeof(req)) || req.magic != kZemdbdWatchMagic ||
      (req.flags & ~kZemdbdWatchJson) != 0 ||
      memchr(req.prefix, '\0', sizeof(req.prefix)) == nullptr) {
    a.error = EINVAL;
  } else {
    normal = req.prefix;
    // One trailing dot is no part of a name.
    if (!normal.empty() && normal.back() == '.') normal.pop_back();
  }
  if (send(w.fd, &a, sizeof(a), MSG_DONTWAIT | MSG_NOSIGNAL) !=
          static_cast<ssize_t>(sizeof(a)) ||
      a.error != 0)
    return false;
  w.subscribed = true;
  w.json = (req.flags & kZemdbdWatchJson) != 0;
  w.prefix = normal;
  return true;
}

void ZemdbdWatch::ready(int fd, uint32_t events) {
  if (fd == listener_) {
    accept_one();
    return;
  }
  for (size_t i = 0; i < watchers_.size(); i++) {
    if (watchers_[i]->fd != fd) continue;
    Watcher &w = *watchers_[i];
    bool keep = (events & EPOLLERR) == 0;
    if (keep && (events & (EPOLLIN | EPOLLHUP))) keep = read_request(w);
    if (keep && (events & EPOLLOUT)) keep = flush(w);
    if (!keep) drop(i);
    return;
  }
}
