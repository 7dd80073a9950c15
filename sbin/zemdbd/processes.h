// processes.h: the daemon's table of sending processes: who a sender is, the
// root and chain each process has, its program image, and their keeping
// across a restart.
#ifndef ZEMDBD_PROCESSES_H
#define ZEMDBD_PROCESSES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

#include "peer.h"

// Processes with a state: a root of their own, a chain in progress, or
// only what tells them apart from a process that took their pid.
inline constexpr size_t kZemdbdMaxProcesses = 16384;
// Of which senders that may not change the database (who may only register
// a root) may hold at most, in all and per user:
inline constexpr size_t kZemdbdMaxUnprivilegedProcesses = 1024;
inline constexpr size_t kZemdbdMaxUnprivilegedProcessesPerUser = 256;
inline constexpr int kZemdbdSweepIntervalMs = 5000;

// What a record reads and changes of its sender's state.
struct ZemdbdProcessState {
  std::string root;   // registered root, empty: the default
  std::string chain;  // the last node request's node, empty: none
};

// The states of the processes that sent records, keyed by pid and start
// stamp, each of one program image.  A state is made by a root registration
// or a node request, and kept while its process lives and it holds more
// than the defaults (or the process's pidfd); every root a state holds is
// kept in a file of the roots directory too, with whose state it is, so that
// a restarted daemon serves each process under its root and counts it
// against the same bounds.
class ZemdbdProcesses {
 public:
  // What a request does with its sender's state: reads it (an attribute
  // request) or may make one (a root registration, a node request).
  enum class Use { kRead, kMake };

  ZemdbdProcesses() = default;
  ~ZemdbdProcesses();
  ZemdbdProcesses(const ZemdbdProcesses &) = delete;
  ZemdbdProcesses &operator=(const ZemdbdProcesses &) = delete;

  // Keeps roots in the directory roots_fd (owned from now on), and takes
  // back the states whose roots a daemon before this one kept there, of
  // processes that still live.
  void load(int roots_fd);

  // The state a request of sender starts from, in *state: its own, or,
  // where it has none and the request may make one, the defaults (a sender
  // that names no image: its parent's root).  0, or
  //   ESRCH   sender's process ended before it could be told apart from
  //           another that took its pid (zemdbd_learn_sender)
  //   ENOMEM  (kMake) no room for a state of sender: kZemdbdMaxProcesses, or
  //           for a sender that may not write (unprivileged) its bounds
  // Fills what it learns of sender, and may take its pidfd.
  int find(ZemdbdSender &sender, Use use, bool unprivileged,
           ZemdbdProcessState *state);
  // Keeps state as sender's after a request of use that find() let start:
  // replaces its state, or (kMake) makes one where it has none; a state
  // that holds only the defaults goes unless it holds the pidfd.
  void store(ZemdbdSender &sender, Use use, const ZemdbdProcessState &state,
             bool unprivileged);
  // Clears the chain of sender's state, if it has one.
  void end_chain(ZemdbdSender &sender);

  // Forgets the state of every process that is gone: its pid is free, or
  // taken by a process of another start stamp.
  void sweep();
  size_t size() const { return processes_.size(); }
  // How many descriptors the states may hold, each the pidfd that tells its
  // process apart from any that takes its pid later (0 until set: none).
  void set_pidfd_budget(size_t n) { pidfd_budget_ = n; }

 private:
  struct Process {
    std::string root;   // registered (or inherited) root, empty: default
    std::string chain;  // the last node request's node, empty: none
    // The program image the state belongs to (ZemdbdSender::image).
    bool has_image = false;
    uint64_t image = 0;
    // Made by a sender that may not write, of user uid; counted against
    // the bounds of such senders.
    bool unprivileged = false;
    uid_t uid = 0;
    // The process's pidfd (owned), -1 for none; and per listener the place
    // of the connection it came from, or that proved to be the same
    // process, 0 for none: see identify().
    int pidfd = -1;
    unsigned long long since[kZemdbdListeners] = {};
  };
  using Key = std::pair<pid_t, unsigned long long>;
  using Iterator = std::map<Key, Process>::iterator;

  // Fills sender's start stamp, from a state that knows its process or
  // learnt; false when it can no longer be told (ESRCH).
  bool identify(ZemdbdSender &sender);
  // Takes sender's pidfd for p, where p has none and the budget allows.
  void adopt(Process &p, ZemdbdSender &sender);
  // Counts p against the bounds of the senders that may not write, as a
  // state of uid, when unprivileged.
  void mark(Process &p, bool unprivileged, uid_t uid);
  void forget(Iterator it);
  // Room for one more state of a sender (unprivileged, of uid): false when
  // full.
  bool make_room(bool unprivileged, uid_t uid);
  // A record of another image of the process that has state it: the
  // process exec'd since.
  void begin_image(Iterator it, const ZemdbdSender &sender,
                   bool unprivileged);
  // What a sender without a state of its own starts from.
  ZemdbdProcessState inherited(const ZemdbdSender &sender) const;
  // Keeps the root of process key as now has it (none for null or an empty
  // root), in place of what before had.
  void save_root(const Key &key, const Process *before, const Process *now);

  std::map<Key, Process> processes_;
  size_t unprivileged_ = 0;
  std::map<uid_t, size_t> unprivileged_of_;  // per user, none held: absent
  size_t pidfds_ = 0;  // held by states
  size_t pidfd_budget_ = 0;
  int roots_fd_ = -1;  // ZEMDBD_ROOTS_DIR
};

#endif  // ZEMDBD_PROCESSES_H
