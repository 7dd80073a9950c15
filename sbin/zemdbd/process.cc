// process.cc: the database's state of each sending process: who a sender
// is, the root and chain it has, its image, and their keeping across a
// restart (ZEMDBD_ROOTS_DIR).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "db.h"
#include "log.h"

namespace {

// "PID-STAMP" for a state that no image trailer told apart, else
// "PID-STAMP-IMAGE" (16 hex digits).
std::string roots_name(const std::pair<pid_t, unsigned long long> &key,
                       bool has_image, uint64_t image) {
  char buf[96];
  if (has_image)
    snprintf(buf, sizeof(buf), "%ld-%llu-%016" PRIx64,
             static_cast<long>(key.first), key.second, image);
  else
    snprintf(buf, sizeof(buf), "%ld-%llu", static_cast<long>(key.first),
             key.second);
  return buf;
}

}  // namespace

// Who sent a record, as far as its state is concerned: the start stamp that
// keys the state of its process, taken from a state that already knows the
// process when one can vouch for this connection, else learnt afresh
// (zemdbd_learn_sender: SO_PEERPIDFD, and an fstat or /proc).
//
// Why a state's pidfd can vouch, and why a pid reused after the process
// ended never passes for it:
//  - A state's pidfd is the pidfd of the peer of a connection C1 from
//    listener L (SO_PEERPIDFD: the process that called connect(2) for C1,
//    whatever holds its pid later), taken when that connection's record was
//    identified; since[L] is C1's place in L's order of accepted
//    connections.
//  - A listener's connections are accepted in the order they were made
//    (the kernel queues each at connect(2) and accept(2) takes the oldest),
//    so a connection C from L with a later place was made after C1.
//  - While the pidfd's process has not been reaped (zemdbd_pidfd_alive),
//    it holds its pid, and no other process can be given that pid; it held
//    it since before C1 was made.
//  - SO_PEERCRED gives the pid of the process that made C, at the moment it
//    made it, after C1 was made.  If the pidfd's process is alive now, it
//    held that pid through that moment, so the process that made C is the
//    pidfd's process.  A process that took the pid after the pidfd's
//    process was reaped finds it not alive, and is learnt afresh: its stamp
//    differs (a pidfs inode is never given to two processes; a /proc start
//    time differs with the start), and it gets a state of its own.
//  - A connection made before C1, or on another listener, is learnt
//    afresh; once its own pidfd (learnt from it) has the state's stamp it
//    is the state's process, and its place vouches for that listener.
// Without SO_PEERPIDFD (Linux before 6.5) no state holds a pidfd and every
// record is learnt afresh, as the kernel gives nothing better.
bool ZemdbdDb::identify(const ZemdbdSender &sender) {
  if (sender.start_known) return true;
  const int l = sender.listener;
  if (l >= 0 && l < kZemdbdListeners && sender.accepted > 0) {
    for (auto it = processes_.lower_bound(ProcessKey{sender.pid, 0});
         it != processes_.end() && it->first.first == sender.pid; ++it) {
      const Process &p = it->second;
      if (p.pidfd < 0 || p.since[l] == 0 || sender.accepted <= p.since[l])
        continue;
      if (!zemdbd_pidfd_alive(p.pidfd)) continue;  // the sweep's, soon
      sender.start_time = it->first.second;
      sender.start_known = true;
      return true;
    }
  }
  if (!zemdbd_learn_sender(sender, false)) return false;
  auto it = processes_.find(ProcessKey{sender.pid, sender.start_time});
  if (it != processes_.end()) adopt(it->second, sender);
  return true;
}

void ZemdbdDb::adopt(Process &p, const ZemdbdSender &sender) {
  if (sender.pidfd < 0) return;
  if (p.pidfd < 0) {
    if (pidfds_ >= pidfd_budget_) return;
    p.pidfd = sender.pidfd;
    sender.pidfd = -1;
    pidfds_++;
  }
  // The connection's own pidfd showed its process is the state's.
  const int l = sender.listener;
  if (l >= 0 && l < kZemdbdListeners && sender.accepted > 0 &&
      (p.since[l] == 0 || sender.accepted < p.since[l]))
    p.since[l] = sender.accepted;
}

void ZemdbdDb::forget(std::map<ProcessKey, Process>::iterator it) {
  Process &p = it->second;
  if (!p.root.empty()) save_root(it->first, &p, nullptr);
  if (p.pidfd >= 0) {
    close(p.pidfd);
    pidfds_--;
  }
  if (p.unprivileged) unprivileged_processes_--;
  processes_.erase(it);
}

bool ZemdbdDb::make_room(bool unprivileged) {
  auto unprivileged_full = [&] {
    return unprivileged &&
           unprivileged_processes_ >= kZemdbdMaxUnprivilegedProcesses;
  };
  auto full = [&] {
    return processes_.size() >= kZemdbdMaxProcesses || unprivileged_full();
  };
  if (!full()) return true;
  sweep_processes();
  // A state that only knows its process (no root of its own, no chain)
  // costs that process nothing but a fresh look-up: such states go first,
  // an unprivileged one where that bound is the one reached.
  for (auto it = processes_.begin(); it != processes_.end() && full();) {
    auto next = std::next(it);
    const Process &p = it->second;
    if (p.root.empty() && p.chain.empty() &&
        (p.unprivileged || !unprivileged_full()))
      forget(it);
    it = next;
  }
  return !full();
}

// A record from another image of a process that has a state: the process
// exec'd since.  Its new program starts from the defaults, as its library
// state does.
void ZemdbdDb::begin_image(Process &p, const ProcessKey &key,
                           const ZemdbdSender &sender) {
  Process before = p;
  p.root.clear();
  p.chain.clear();
  p.has_image = true;
  p.image = sender.image;
  if (!before.root.empty()) save_root(key, &before, nullptr);
}

void ZemdbdDb::store(const ZemdbdSender &sender, const Process &p) {
  ProcessKey key{sender.pid, sender.start_time};
  auto it = processes_.find(key);
  if (it == processes_.end()) {
    // A state that knows nothing more than the defaults is kept only while
    // it holds the process's pidfd (then it saves the next records the
    // look-up); otherwise it is no state.
    if (p.root.empty() && p.chain.empty() &&
        (sender.pidfd < 0 || pidfds_ >= pidfd_budget_))
      return;
    Process &n = processes_[key];
    n.root = p.root;
    n.chain = p.chain;
    n.has_image = sender.has_image;
    n.image = sender.image;
    n.unprivileged = !may_write(sender);
    if (n.unprivileged) unprivileged_processes_++;
    adopt(n, sender);
    if (!n.root.empty()) save_root(key, nullptr, &n);
    return;
  }
  Process &old = it->second;
  if (p.root.empty() && p.chain.empty() && old.pidfd < 0) {
    forget(it);
    return;
  }
  const bool root_changed = p.root != old.root;
  Process before = old;
  old.root = p.root;
  old.chain = p.chain;
  if (root_changed) save_root(key, &before, &old);
}

void ZemdbdDb::save_root(const ProcessKey &key, const Process *before,
                         const Process *now) {
  const bool keep = now != nullptr && !now->root.empty();
  const std::string name =
      keep ? roots_name(key, now->has_image, now->image) : std::string();
  if (before != nullptr && !before->root.empty()) {
    const std::string old = roots_name(key, before->has_image, before->image);
    if (old != name && unlinkat(roots_fd_, old.c_str(), 0) != 0 &&
        errno != ENOENT)
      log_warn("%s/%s", ZEMDBD_ROOTS_DIR, old.c_str());
  }
  if (!keep) return;
  // Only a restart reads it: a failure costs the process its root after a
  // restart, not the request that made it.
  const std::string &root = now->root;
  const std::string temp = name + ".new";
  int fd = openat(roots_fd_, temp.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 &&
            write(fd, root.data(), root.size()) ==
                static_cast<ssize_t>(root.size());
  if (fd >= 0) close(fd);
  ok = ok && renameat(roots_fd_, temp.c_str(), roots_fd_, name.c_str()) == 0;
  if (!ok) {
    log_warn("%s/%s", ZEMDBD_ROOTS_DIR, name.c_str());
    unlinkat(roots_fd_, temp.c_str(), 0);
  }
}

void ZemdbdDb::load_roots() {
  int fd = dup(roots_fd_);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    long long pid = 0;
    unsigned long long stamp = 0;
    uint64_t image = 0;
    int used = 0, with_image = 0;
    bool named = sscanf(e->d_name, "%lld-%llu%n", &pid, &stamp, &used) == 2;
    if (named && e->d_name[used] == '-') {
      // 16 hex digits, as roots_name() writes them.
      named = strlen(e->d_name + used + 1) == 16 &&
              sscanf(e->d_name + used + 1, "%16" SCNx64 "%n", &image,
                     &with_image) == 1 &&
              with_image == 16;
      used += 1 + with_image;
    }
    if (!named || e->d_name[used] != '\0' || pid <= 0 ||
        processes_.size() >= kZemdbdMaxProcesses) {
      stale.push_back(e->d_name);  // a temporary, or nothing of ours
      continue;
    }
    constexpr size_t kNameMax = 255;
    char buf[kNameMax + 1];
    int f = openat(roots_fd_, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t n = f >= 0 ? read(f, buf, sizeof(buf)) : -1;
    if (f >= 0) close(f);
    std::string normal, path;
    if (n <= 0 || static_cast<size_t>(n) > kNameMax ||
        !zemdbd_normalize_name(std::string(buf, static_cast<size_t>(n)),
                               &normal, &path)) {
      stale.push_back(e->d_name);
      continue;
    }
    Process &p = processes_[ProcessKey{static_cast<pid_t>(pid), stamp}];
    p.root = normal;
    p.has_image = with_image != 0;
    p.image = image;
  }
  closedir(dir);
  for (const std::string &name : stale) unlinkat(roots_fd_, name.c_str(), 0);
  // Processes that ended while no daemon ran go at once.
  sweep_processes();
}

ZemdbdDb::Process ZemdbdDb::inherited(const ZemdbdSender &sender) const {
  Process p;
  // A sender that names its image is the library's Linux host, whose state
  // passed across fork(2) holds the root the parent had chosen before the
  // fork (or none), and which registers that root again in the child before
  // the child's first creation: the default here, as a process without a
  // registration of its own has in the kernel.  The parent's root of now
  // may be one it chose after the fork.
  if (sender.has_image) return p;
  if (sender.ppid <= 0 || processes_.empty()) return p;
  // The parent: the state whose pidfd's process still lives, which then
  // holds that pid and so is the parent that the child's ppid names; for
  // states without a pidfd (kept across a restart), the latest process
  // with that pid that started no later than the child, as one that took
  // the pid after the parent ended started after the child.  (Pidfs inode
  // numbers need not follow the start order; the states of processes that
  // ended go at the start's sweep, so one left with the parent's pid is
  // mostly the parent itself.)
  const Process *parent = nullptr;
  for (auto it = processes_.lower_bound(ProcessKey{sender.ppid, 0});
       it != processes_.end() && it->first.first == sender.ppid; ++it) {
    const Process &q = it->second;
    if (q.pidfd >= 0) {
      if (zemdbd_pidfd_alive(q.pidfd)) {
        parent = &q;
        break;
      }
    } else if (it->first.second <= sender.start_time) {
      parent = &q;
    }
  }
  if (parent == nullptr) return p;
  // A sender that tells no image is taken as its parent's image: it keeps
  // its parent's root, as across fork(2); not its chain.
  p.root = parent->root;
  return p;
}

void ZemdbdDb::end_chain(const ZemdbdSender &sender) {
  // Only a process with a state has a chain; most senders have none, and
  // need no look-up.
  auto first = processes_.lower_bound(ProcessKey{sender.pid, 0});
  if (first == processes_.end() || first->first.first != sender.pid) return;
  // One that cannot be told any more leaves its state to the sweep.
  if (!identify(sender)) return;
  auto it = processes_.find(ProcessKey{sender.pid, sender.start_time});
  if (it == processes_.end() || it->second.chain.empty()) return;
  Process p = it->second;
  p.chain.clear();
  store(sender, p);
}

void ZemdbdDb::sweep_processes() {
  for (auto it = processes_.begin(); it != processes_.end();) {
    auto next = std::next(it);
    const Process &p = it->second;
    bool gone;
    if (p.pidfd >= 0) {
      gone = !zemdbd_pidfd_alive(p.pidfd);
    } else {
      unsigned long long start = 0;
      gone = !zemdbd_process_start_time(it->first.first, &start) ||
             start != it->first.second;
    }
    if (gone) forget(it);
    it = next;
  }
}
