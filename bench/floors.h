// floors.h: what the platform costs without the library: bare file reads,
// bare requests to a server that only answers, a flock pair.  Each library
// call is measured beside the floor made of the same system calls.
#ifndef ZEMDB_BENCH_FLOORS_H
#define ZEMDB_BENCH_FLOORS_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace zemdb_bench {

// open, read of at most size bytes, close: the bytes read, or -1.
ssize_t bare_file_read(const char *path, void *buffer, size_t size);

// The same with an fstat between the open and the read, as a reader does
// that checks what it opened: tells what that one call costs.
ssize_t bare_file_read_fstat(const char *path, void *buffer, size_t size);

// open relative to an open directory (openat), read, close: tells what the
// walk of the path from "/" to that directory costs.
ssize_t bare_file_read_at(int dirfd, const char *path, void *buffer,
                          size_t size);

// One request on a fresh AF_UNIX SOCK_SEQPACKET connection: socket,
// connect, one send of the message, one receive of the 4-byte answer,
// close.  Returns the answer (0 or an errno value), or -1 when the exchange
// itself failed (errno set).
int bare_request(const char *socket_path, const void *message, size_t length);

// A server that only answers: a child process that accepts connections on
// a SOCK_SEQPACKET socket one at a time and answers every message with a
// 4-byte zero, as fast as the platform lets a server answer.
class AnswerServer {
 public:
  AnswerServer() = default;
  ~AnswerServer() { stop(); }
  AnswerServer(const AnswerServer &) = delete;
  AnswerServer &operator=(const AnswerServer &) = delete;

  // How the server learns who each peer is before it answers, to tell
  // what that costs a round trip.
  enum class Identify {
    kNot,
    // From /proc, as zemdbd learns a process it has no state of on a kernel
    // without pidfs: SO_PEERCRED, the peer's pidfd (SO_PEERPIDFD), its
    // start time from /proc/PID/stat, a check that the pidfd's process
    // still lives (pidfd_send_signal of 0).
    kFromProc,
    // SO_PEERCRED and the inode number of the peer's pidfd, which the
    // kernel's pid file system gives each process of its own, for good: as
    // zemdbd learns a process it has no state of on a pidfs kernel.
    kByPidfdInode,
    // As zemdbd knows a process it has a state of: SO_PEERCRED, and a check
    // that the pidfd it keeps for that pid (taken from the first
    // connection) still lives.
    kKnownPidfd,
  };

  // Listens on path (replacing nothing: path must not exist) and forks the
  // server.  False with *error on failure.
  bool start(const std::string &path, std::string *error,
             Identify identify = Identify::kNot);
  void stop();
  const std::string &path() const { return path_; }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// The lock file's part of a change: LOCK_EX then LOCK_UN through a
// descriptor opened once, as the library keeps its own.
class FlockPair {
 public:
  FlockPair() = default;
  ~FlockPair();
  FlockPair(const FlockPair &) = delete;
  FlockPair &operator=(const FlockPair &) = delete;

  bool open(const std::string &path, std::string *error);
  // 0, or -1 with errno set.
  int lock_unlock();

 private:
  int fd_ = -1;
};

}  // namespace zemdb_bench

#endif  // ZEMDB_BENCH_FLOORS_H
