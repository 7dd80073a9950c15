// processes.cc: the table of sending processes: who a sender is, the root
// and chain it has, its image, and their keeping across a restart
// (ZEMDBD_ROOTS_DIR).
#include "processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "check.h"
#include "log.h"
#include "standin/layout.h"

namespace {

// Whose a kept root is where its file does not say (one an earlier release
// wrote): no user's, and counted as a sender's that may not write, so that
// a state of a sender that may not write never takes the room kept for the
// senders that may.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);
constexpr char kPrivileged[] = "privileged";
constexpr char kUnprivileged[] = "unprivileged";

// What a kept root's file holds: the root's name, and a line that says
// whose state it is ("UID privileged" or "UID unprivileged").
std::string roots_content(const std::string &root, bool unprivileged,
                          uid_t uid) {
  return root + "\n" + std::to_string(uid) + " " +
         (unprivileged ? kUnprivileged : kPrivileged) + "\n";
}

// Reads roots_content() back; a file of only a name (an earlier release's)
// is kUnknownUser's.  false for anything else.
bool parse_roots_content(const std::string &content, std::string *root,
                         bool *unprivileged, uid_t *uid) {
  const size_t nl = content.find('\n');
  *root = content.substr(0, nl);
  *unprivileged = true;
  *uid = kUnknownUser;
  if (nl == std::string::npos) return true;
  const std::string owner = content.substr(nl + 1);
  const size_t space = owner.find(' ');
  if (space == std::string::npos || space == 0 || owner.back() != '\n')
    return false;
  const std::string number = owner.substr(0, space);
  const std::string word = owner.substr(space + 1, owner.size() - space - 2);
  if (number.find_first_not_of("0123456789") != std::string::npos ||
      number.size() > 10)
    return false;
  const unsigned long long u = strtoull(number.c_str(), nullptr, 10);
  if (u >= kUnknownUser) return false;
  if (word == kUnprivileged)
    *unprivileged = true;
  else if (word == kPrivileged)
    *unprivileged = false;
  else
    return false;
  *uid = static_cast<uid_t>(u);
  return true;
}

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
bool ZemdbdProcesses::identify(ZemdbdSender &sender) {
  if (sender.start_known) return true;
  const int l = sender.listener;
  if (l >= 0 && l < kZemdbdListeners && sender.accepted > 0) {
    for (auto it = processes_.lower_bound(Key{sender.pid, 0});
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
  auto it = processes_.find(Key{sender.pid, sender.start_time});
  if (it != processes_.end()) adopt(it->second, sender);
  return true;
}

void ZemdbdProcesses::adopt(Process &p, ZemdbdSender &sender) {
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

ZemdbdProcesses::~ZemdbdProcesses() {
  for (auto &[key, p] : processes_)
    if (p.pidfd >= 0) close(p.pidfd);
  if (roots_fd_ >= 0) close(roots_fd_);
}

void ZemdbdProcesses::mark(Process &p, bool unprivileged, uid_t uid) {
  if (p.unprivileged) {
    unprivileged_--;
    auto mine = unprivileged_of_.find(p.uid);
    if (--mine->second == 0) unprivileged_of_.erase(mine);
  }
  p.unprivileged = unprivileged;
  p.uid = uid;
  if (unprivileged) {
    unprivileged_++;
    unprivileged_of_[uid]++;
  }
}

void ZemdbdProcesses::forget(Iterator it) {
  Process &p = it->second;
  if (!p.root.empty()) save_root(it->first, &p, nullptr);
  if (p.pidfd >= 0) {
    close(p.pidfd);
    pidfds_--;
  }
  mark(p, false, 0);
  processes_.erase(it);
}

bool ZemdbdProcesses::make_room(bool unprivileged, uid_t uid) {
  auto user_full = [&] {
    if (!unprivileged) return false;
    auto mine = unprivileged_of_.find(uid);
    return mine != unprivileged_of_.end() &&
           mine->second >= kZemdbdMaxUnprivilegedProcessesPerUser;
  };
  auto unprivileged_full = [&] {
    return unprivileged && unprivileged_ >= kZemdbdMaxUnprivilegedProcesses;
  };
  auto full = [&] {
    return processes_.size() >= kZemdbdMaxProcesses || unprivileged_full() ||
           user_full();
  };
  if (!full()) return true;
  sweep();
  // A state that only knows its process (no root of its own, no chain)
  // costs that process nothing but a fresh look-up: such states go first,
  // of the senders (of the user) whose bound is the one reached.
  for (auto it = processes_.begin(); it != processes_.end() && full();) {
    auto next = std::next(it);
    const Process &p = it->second;
    if (p.root.empty() && p.chain.empty() &&
        (p.unprivileged || !unprivileged_full()) &&
        ((p.unprivileged && p.uid == uid) || !user_full()))
      forget(it);
    it = next;
  }
  return !full();
}

// A record from another image of a process that has a state: the process
// exec'd since.  Its new program starts from the defaults, as its library
// state does, and its state is the new program's sender's.
void ZemdbdProcesses::begin_image(Iterator it, const ZemdbdSender &sender,
                                  bool unprivileged) {
  Process &p = it->second;
  Process before = p;
  p.root.clear();
  p.chain.clear();
  p.has_image = true;
  p.image = sender.image;
  mark(p, unprivileged, sender.uid);
  if (!before.root.empty()) save_root(it->first, &before, nullptr);
}

int ZemdbdProcesses::find(ZemdbdSender &sender, Use use, bool unprivileged,
                          ZemdbdProcessState *state) {
  *state = ZemdbdProcessState();
  if (!identify(sender)) return ESRCH;
  auto it = processes_.find(Key{sender.pid, sender.start_time});
  if (it != processes_.end()) {
    if (sender.has_image &&
        (!it->second.has_image || it->second.image != sender.image))
      begin_image(it, sender, unprivileged);
    state->root = it->second.root;
    state->chain = it->second.chain;
    return 0;
  }
  // A request that only reads has no chain without a state of its own,
  // and makes no state: what it would inherit does not matter.
  if (use == Use::kRead) return 0;
  if (!make_room(unprivileged, sender.uid)) return ENOMEM;
  // Only a sender that names no image inherits, and needs its parent.
  if (!sender.has_image && !processes_.empty() &&
      !zemdbd_learn_sender(sender, true))
    return ESRCH;
  *state = inherited(sender);
  return 0;
}

void ZemdbdProcesses::store(ZemdbdSender &sender, Use use,
                            const ZemdbdProcessState &state,
                            bool unprivileged) {
  Key key{sender.pid, sender.start_time};
  auto it = processes_.find(key);
  if (it == processes_.end()) {
    // Only a request that may make a state makes one; an attribute request
    // left an inherited root untouched, and it is found again.  A state
    // that knows nothing more than the defaults is kept only while it holds
    // the process's pidfd (then it saves the next records the look-up);
    // otherwise it is no state.
    if (use == Use::kRead) return;
    if (state.root.empty() && state.chain.empty() &&
        (sender.pidfd < 0 || pidfds_ >= pidfd_budget_))
      return;
    Process &n = processes_[key];
    n.root = state.root;
    n.chain = state.chain;
    n.has_image = sender.has_image;
    n.image = sender.image;
    mark(n, unprivileged, sender.uid);
    adopt(n, sender);
    if (!n.root.empty()) save_root(key, nullptr, &n);
    return;
  }
  Process &old = it->second;
  if (state.root.empty() && state.chain.empty() && old.pidfd < 0) {
    forget(it);
    return;
  }
  old.chain = state.chain;
  if (state.root == old.root) return;
  Process before = old;
  old.root = state.root;
  save_root(key, &before, &old);
}

void ZemdbdProcesses::end_chain(ZemdbdSender &sender) {
  // Only a process with a state has a chain; most senders have none, and
  // need no look-up.
  auto first = processes_.lower_bound(Key{sender.pid, 0});
  if (first == processes_.end() || first->first.first != sender.pid) return;
  // One that cannot be told any more leaves its state to the sweep.
  if (!identify(sender)) return;
  auto it = processes_.find(Key{sender.pid, sender.start_time});
  if (it == processes_.end() || it->second.chain.empty()) return;
  it->second.chain.clear();
  if (it->second.root.empty() && it->second.pidfd < 0) forget(it);
}

void ZemdbdProcesses::save_root(const Key &key, const Process *before,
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
  const std::string content =
      roots_content(now->root, now->unprivileged, now->uid);
  const std::string temp = name + ".new";
  int fd = openat(roots_fd_, temp.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 &&
            write(fd, content.data(), content.size()) ==
                static_cast<ssize_t>(content.size());
  if (fd >= 0) close(fd);
  ok = ok && renameat(roots_fd_, temp.c_str(), roots_fd_, name.c_str()) == 0;
  if (!ok) {
    log_warn("%s/%s", ZEMDBD_ROOTS_DIR, name.c_str());
    unlinkat(roots_fd_, temp.c_str(), 0);
  }
}

void ZemdbdProcesses::load(int roots_fd) {
  roots_fd_ = roots_fd;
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
    // The name, its line of whose it is, and one byte that says too long.
    char buf[ZEMDB_MAX_NAME_LENGTH + 64];
    int f = openat(roots_fd_, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t n = f >= 0 ? read(f, buf, sizeof(buf)) : -1;
    if (f >= 0) close(f);
    std::string root, normal, path;
    bool unprivileged = true;
    uid_t uid = kUnknownUser;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf) ||
        !parse_roots_content(std::string(buf, static_cast<size_t>(n)), &root,
                             &unprivileged, &uid) ||
        root.size() > ZEMDB_MAX_NAME_LENGTH ||
        !zemdbd_normalize_name(root, &normal, &path)) {
      stale.push_back(e->d_name);
      continue;
    }
    Process &p = processes_[Key{static_cast<pid_t>(pid), stamp}];
    p.root = normal;
    p.has_image = with_image != 0;
    p.image = image;
    mark(p, unprivileged, uid);
  }
  closedir(dir);
  for (const std::string &name : stale) unlinkat(roots_fd_, name.c_str(), 0);
  // Processes that ended while no daemon ran go at once.
  sweep();
}

ZemdbdProcessState ZemdbdProcesses::inherited(
    const ZemdbdSender &sender) const {
  ZemdbdProcessState p;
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
  for (auto it = processes_.lower_bound(Key{sender.ppid, 0});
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
  // A sender that tells no image is taken as its parent's image: it keeps
  // its parent's root, as across fork(2); not its chain.
  if (parent != nullptr) p.root = parent->root;
  return p;
}

void ZemdbdProcesses::sweep() {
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
