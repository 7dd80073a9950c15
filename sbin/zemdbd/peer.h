// peer.h: who a sender is: its credentials, its process's start stamp and
// parent, learnt from its connection or from /proc.
#ifndef ZEMDBD_PEER_H
#define ZEMDBD_PEER_H

#include <stdint.h>
#include <sys/types.h>

#include <vector>

// Who sent a message: its credentials as SO_PEERCRED (and SO_PEERGROUPS)
// tell them at connect time; its process's start stamp and parent as the
// records that need them learn them (zemdbd_learn_sender).
struct ZemdbdSender {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // When the process started, as a stamp that two processes of one pid never
  // share, so that a pid reused by another process is a new process: the
  // inode number of the process's pidfd where the kernel gives every
  // process one (pidfs, Linux 6.9, 64-bit; not numbered in the order
  // processes start on every kernel), else its start time (field 22 of
  // /proc/PID/stat).
  unsigned long long start_time = 0;
  // Supplementary groups (for the writers' group check).
  std::vector<gid_t> groups;
  // The parent process, 0 when unknown: a process that names no image and
  // has no state of its own starts with its parent's root.
  pid_t ppid = 0;
  // The server sets these for a device connection: start_time and ppid are
  // then learnt from the connection peer_fd when a record first needs them,
  // and kept for the connection's later records; a removal, which reads no
  // state, costs no look-up.  Left as they are, the fields above are given.
  int peer_fd = -1;
  bool start_known = true;
  bool ppid_known = true;
  // The peer's pidfd (SO_PEERPIDFD: the process that connected, whatever
  // took its pid since), kept once zemdbd_learn_sender has it; owned by the
  // connection until a process state takes it (then -1).
  int pidfd = -1;
  // The connection's listener (kZemdbdListener*, -1 for none) and its place
  // in the order that listener's connections were accepted (from 1), which
  // is the order they were made: see ZemdbdProcesses::identify
  // (processes.cc).
  int listener = -1;
  unsigned long long accepted = 0;
  // The process image the record came from, when the Linux host tells it
  // (ZemdbdImageTrailer): random bytes made with the library's state, the
  // same in a forked child, new after exec.
  bool has_image = false;
  uint64_t image = 0;
};

// The listeners a connection can come from.
inline constexpr int kZemdbdListenerDevicePriv = 0;
inline constexpr int kZemdbdListenerSysctlPriv = 1;
inline constexpr int kZemdbdListenerDevice = 2;
inline constexpr int kZemdbdListenerSysctl = 3;
inline constexpr int kZemdbdListeners = 4;


// Fills what sender still lacks of start_time and, when parent is set, of
// ppid, from its connection (the peer's pidfd, SO_PEERPIDFD) or from /proc;
// false when its process can no longer be told apart from another that took
// its pid (it ended).
bool zemdbd_learn_sender(ZemdbdSender &sender, bool parent);
// Whether start stamps are pidfd inode numbers on this kernel (see
// ZemdbdSender::start_time); decided once.
bool zemdbd_pidfd_stamps();
// For tests: stamps as a kernel without pidfs gives them (false), or as
// this one does (true), from now on.
void zemdbd_choose_stamps(bool pidfd_inodes);
// Whether the process of pidfd has not been reaped yet, so that it still
// holds its pid: no other process can have it.
bool zemdbd_pidfd_alive(int pidfd);
// The start stamp of process pid; false when it is gone.
bool zemdbd_process_start_time(pid_t pid, unsigned long long *start_time);
// The same, and its parent's pid in *ppid (when not null).
bool zemdbd_process_stat(pid_t pid, unsigned long long *start_time,
                         pid_t *ppid);
// The supplementary groups of the peer of connection fd as it connected
// (SO_PEERGROUPS); where the kernel lacks it, those process pid has now.
std::vector<gid_t> zemdbd_peer_groups(int fd, pid_t pid);
// The supplementary groups of process pid, from /proc.
std::vector<gid_t> zemdbd_process_groups(pid_t pid);


#endif  // ZEMDBD_PEER_H
