// launch.h: starting a private zemdbd and waiting until it serves, for
// zemdb-run(1) and zemdb::testing alike; and finding the zemdbd to run.
#ifndef ZEMDB_RUN_LAUNCH_H
#define ZEMDB_RUN_LAUNCH_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zemdb_launch {

// Where a program looks for zemdbd when it is given none, in this order:
// beside the anchor (the running program or the loaded library, as
// installed: its directory, then `beside`), in the build tree the anchor
// belongs to (its directory, then `build_top`, holds CMakeCache.txt; the
// daemon at `build_top`/`build_daemon`), and the configured path.  Each is
// relative to the anchor's directory but the last; empty ones are skipped.
struct DaemonPlaces {
  std::string anchor;  // a file: /proc/self/exe's target, or a library's path
  std::string beside;
  std::string build_top;
  std::string build_daemon;
  std::string configured;
};

// The zemdbd to run: given when not empty, else $ZEMDB_RUN_DAEMON when set
// and not empty, else the first executable file of places.  Empty when none
// serves, with *error naming every path tried.
std::string find_daemon(const std::string &given, const DaemonPlaces &places,
                        std::string *error);

// The file the running program was started from, or "".
std::string self_path();

// How to start one daemon.
struct Launch {
  std::vector<std::string> argv;  // the daemon and its arguments
  std::string log;                // its stdout and stderr, appended ("": kept)
  bool stdin_null = false;        // its stdin from /dev/null
  // A foreground daemon: its readiness comes on NOTIFY_SOCKET, and it is
  // told to end (SIGTERM) when the thread that started it does.
  bool notify = true;
  bool own_group = false;              // setpgid(0, 0): no terminal signals
  std::function<void()> before_exec;   // in the child, last before exec
};

// A daemon started by start(): its pid, and the readiness socket it reports
// to (-1 without notify; closed by the destructor).
class Started {
 public:
  Started() = default;
  ~Started();
  Started(const Started &) = delete;
  Started &operator=(const Started &) = delete;

  pid_t pid = -1;
  int notify_fd = -1;
};

// Forks and execs launch.argv[0].  The readiness socket is bound to an
// abstract name the kernel picks (no other process can take it first), and
// takes only the started process's own message.  False, with *error
// ("cannot run PATH: reason"), when the socket, the fork or the exec failed;
// a child whose exec failed is reaped.
bool start(const Launch &launch, Started *started, std::string *error);

// How wait_ready waits: wait(fd, ms) returns true when fd is readable
// (within ms milliseconds); ended() is true once waiting is pointless (the
// daemon has exited, or the caller is asked to end).
struct Waiter {
  std::function<bool(int fd, int timeout_ms)> wait;
  std::function<bool()> ended;
};

// The Waiter of a caller that has nothing else to watch: it polls fd, and
// is ended once the child has exited, which it reaps (its wait status in
// *status, *exited true; both outlive the Waiter).
Waiter exit_waiter(pid_t child, int *status, bool *exited);

// Waits until the daemon sends READY=1, from its own pid, on its readiness
// socket: true then; false when ended() says so or timeout_ms pass.
bool wait_ready(const Started &started, int timeout_ms, const Waiter &waiter);

// Whether the daemon serving the system root root hands out its read index
// now (it builds it while it already serves, reads going to the tree
// meanwhile): one offer with a descriptor on its index socket.
bool index_handed_out(const std::string &root);

// Runs fn in a child process with ZEMDB_ROOT=root, with what fn writes to
// the descriptor it is given coming back in *out (when not null).  The
// child's exit status: fn's result (0-255), 128 + signal when it was
// killed, or -1 when no child could run.
int run_in_child(const std::string &root, const std::function<int(int fd)> &fn,
                 std::string *out);

// Writes all of bytes to fd (the descriptor run_in_child gives fn, or a
// file), retrying short writes; false with errno when a write fails.
bool write_all(int fd, std::string_view bytes);

// What a wait status says, as a person reads it: "exit status N" or
// "signal N".
std::string describe_status(int status);
// The exit code a shell gives for a wait status: the exit status, or 128
// plus the number of the signal that ended the process; -1 for neither.
int exit_code_of(int status);

// The monotonic clock in milliseconds, for deadlines.
long long now_ms();

}  // namespace zemdb_launch

#endif  // ZEMDB_RUN_LAUNCH_H
