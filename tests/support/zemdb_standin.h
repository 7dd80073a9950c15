// zemdb_standin.h: a fresh system root with a real zemdbd serving it, for
// system tests and benchmarks; and children that run under that root.
#ifndef ZEMDB_STANDIN_H
#define ZEMDB_STANDIN_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zemdb_testing.h"

namespace zemdb_test {

// The zemdbd the tests were built with (the compile definition ZEMDBD_PATH).
const char *zemdbd_path();

// The whole content of the file at path; empty when it cannot be read.
std::string read_file(const std::string &path);
// Whether anything (a link included) is at path.
bool exists(const std::string &path);

// The type code the tree keeps for the attribute file at path (its side
// entry ".zemdbd-type.NAME" beside it: a link whose text is the code, or an
// earlier daemon's file of it in decimal); -1 when it has none, or a
// damaged one.
int type_code(const std::string &path);

// An entry of a tree as tests compare it before and after a request.
struct TreeEntry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string bytes;  // a file's content
  int type = -1;      // a file's type code (type_code()), -1: none
  bool operator==(const TreeEntry &o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid &&
           bytes == o.bytes && type == o.type;
  }
};
// Every entry below a directory, keyed by its path under it ("/hw/re"); an
// attribute's side entry is in its entry's type, not an entry of its own.
// An entry that cannot be read shows as "<path>/<unreadable>" with mode 0,
// so that a comparison or a check of the modes fails on it.
using TreeSnapshot = std::map<std::string, TreeEntry>;
TreeSnapshot snapshot_tree(const std::string &dir);

struct DaemonOptions {
  std::vector<std::string> args;  // further options, e.g. {"--absent"}
  bool detach = false;  // run it detached (returns when the command does)
                        // rather than as a foreground child
  bool trace = true;    // pass --trace trace_path()
  // Called in the child just before it runs zemdbd (e.g. to set a resource
  // limit); empty for nothing.
  std::function<void()> before_exec = nullptr;
};

// Who a child runs as: the caller (root in CI), or uid/gid 65534 with no
// supplementary groups.
enum class Privilege { kCaller, kUnprivileged };

// The project's own tests' view of zemdb_testing::Daemon: the daemon they
// were built with, traced by default, and children that run under its root
// as the caller or as an unprivileged user.
class Standin {
 public:
  // Makes a fresh system root under $TMPDIR (or /tmp), mode 0755.  Aborts
  // the program when it cannot.
  Standin();
  // Kills a daemon still running (SIGKILL) and removes the root.
  ~Standin();
  Standin(const Standin &) = delete;
  Standin &operator=(const Standin &) = delete;

  const std::string &root() const { return daemon_.root(); }
  std::string path(const std::string &relative) const;  // root + "/" + rel
  std::string tree() const;        // root/var/run/zemdbd/tree
  std::string trace_path() const;  // root/zemdbd.trace
  std::string log_path() const;    // root/zemdbd.log: a foreground daemon's
                                   // stderr
  // The file or directory of a full sysctl name in the tree.
  std::string tree_path(const std::string &name) const;

  // Starts zemdbd --root root() [--trace trace_path()] with options.args,
  // and returns once it serves (its sockets listen, the tree is published).
  // false, with last_error(), when it exited instead or did not get ready
  // within 30 seconds.
  bool start(const DaemonOptions &options = DaemonOptions());
  // Waits until the daemon hands out its read index, which it builds while
  // it serves (reads go to the tree until then): false when it does not
  // within timeout_ms.
  bool wait_for_index(int timeout_ms = 30000) const;
  // SIGTERM, then waits for it to end: its exit status for a foreground
  // child (128 + signal when killed), 0 for a detached one, -1 when none
  // runs.
  int stop() { return daemon_.stop(); }
  // SIGKILL, then waits for it to end.
  void kill() { daemon_.kill(); }
  // stop() then start() with the options of the last start().
  bool restart() { return daemon_.restart(); }
  bool running() const { return daemon_.running(); }
  pid_t pid() const { return daemon_.pid(); }
  const std::string &last_error() const { return daemon_.last_error(); }
  // The launcher itself: dump, load, and what else it offers.
  zemdb_testing::Daemon &daemon() { return daemon_; }

  // Runs fn in a child process with ZEMDB_ROOT=root() (after dropping to
  // 65534 when asked) and returns its exit status: fn's result (0-255), or
  // 128 + signal when it was killed, 126 when it could not drop privileges.
  int run(const std::function<int()> &fn,
          Privilege privilege = Privilege::kCaller) const;
  // The same without waiting: the child's pid, for wait().
  pid_t spawn(const std::function<int()> &fn,
              Privilege privilege = Privilege::kCaller) const;
  // Waits for a child of spawn(); its status as run() gives it.
  static int wait(pid_t child);

  // The lines of the trace file so far.
  std::vector<std::string> trace_lines() const;

 private:
  zemdb_testing::Daemon daemon_;
};

}  // namespace zemdb_test

#endif  // ZEMDB_STANDIN_H
