// zemdb_testing.h: a private zemdbd for a test: a fresh system root, the
// daemon started on it and waited for, stopped, and its database dumped
// and loaded.  Installed with libzemdb for the tests of its users; the
// CMake target is zemdb::testing.
//
//   zemdb_testing::Daemon db;             // a fresh root under $TMPDIR
//   if (!db.start()) FAIL() << db.last_error();
//   // children get ZEMDB_ROOT=db.root(); the library fixes a process's
//   // system root at its first call, so one root per process
//   std::string text;
//   db.dump(&text);                       // zemdb dump of the default root
//   // ~Daemon: stops the daemon and removes the root
#ifndef ZEMDB_TESTING_H
#define ZEMDB_TESTING_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zemdb_changes {
class Recorder;
}

namespace zemdb_testing {

// The zemdbd to run: given when not empty, else $ZEMDB_RUN_DAEMON, else the
// first of: the one installed beside the libzemdb this program runs with,
// the one of the build tree that library belongs to, the one at the
// configured path.  "" when none is there, with *error (when not null)
// naming every path tried.
std::string find_daemon(const std::string &given, std::string *error);
// find_daemon("", nullptr).
std::string default_daemon_path();

struct Options {
  std::vector<std::string> nodes;  // --node NAME: nodes to choose as roots
  bool absent = false;             // --absent: a system without the database
  bool no_rootnode = false;        // --no-rootnode
  std::string trace;               // --trace FILE, when not empty
  std::vector<std::string> args;   // further zemdbd options
  // Let the daemon detach itself, as it does without --foreground: start()
  // returns once the command has; the daemon is no child then.
  bool detach = false;
  // Called in the child just before it runs zemdbd (e.g. to set a resource
  // limit); empty for nothing.
  std::function<void()> before_exec;
};

class Daemon {
 public:
  // Makes a fresh system root, mode 0755, under parent (default: $TMPDIR,
  // or /tmp), for the zemdbd find_daemon(daemon_path) names.  When either
  // fails, start() says why.
  explicit Daemon(std::string daemon_path = "", std::string parent = "");
  // Stops a daemon still running and removes the root.
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Starts zemdbd --root root() with options and returns once it serves:
  // a foreground daemon reports readiness on NOTIFY_SOCKET, and is told to
  // end when the thread that started it does (PR_SET_PDEATHSIG).  Its
  // standard error goes to log_path().  False, with last_error(), when it
  // exited instead or was not ready within 30 seconds.
  bool start(const Options &options = Options());
  // SIGTERM, then waits (SIGKILL after 10 seconds): the daemon's exit
  // status (128 + signal when killed; 0 for a detached one), -1 when none
  // runs.
  int stop();
  // SIGKILL, then waits for it to end.
  void kill();
  // stop() then start() with the options of the last start().
  bool restart();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &root() const { return root_; }
  std::string path(const std::string &relative) const;  // root + "/" + rel
  std::string tree() const;      // root/var/run/zemdbd/tree
  std::string log_path() const;  // root/zemdbd.log
  const std::string &last_error() const { return error_; }

  // The database as zemdb(1) dump writes it: the default root node, then
  // each of roots after a `root` line.  Runs in a child process with
  // ZEMDB_ROOT=root(), through the library.  False with last_error().
  bool dump(std::string *text, const std::vector<std::string> &roots = {});
  // Makes the entries of text, as zemdb(1) load does (with --replace when
  // replace).  False with last_error(), which names the line.
  bool load(const std::string &text, bool replace = false);

  // Runs fn in a child process with ZEMDB_ROOT=root() and returns its exit
  // status: fn's result (0-255), or 128 + signal when it was killed.
  int run(const std::function<int()> &fn) const;

  // Records every change made to the running daemon's database from now
  // on, as zemdb-run --changes does.  False with last_error().
  bool record_changes();
  // The changes since record_changes(), once the daemon has told of every
  // change made before this call: one line each, as zemdb-run(1)
  // --changes writes them ("set attr NAME 0 4 \"1500\" -> 0 4 \"9000\" pid
  // P comm C"; full names, values in the dump's syntax).  The daemon queues
  // about a thousand changes for a reader; call it before a test makes
  // more, or it fails ("lost").  False with last_error().
  bool changes(std::vector<std::string> *lines);

 private:
  int wait_detached_exit();

  std::string daemon_path_;
  std::string root_;
  Options options_;
  pid_t pid_ = -1;
  bool detached_ = false;
  std::string error_;
  std::unique_ptr<zemdb_changes::Recorder> recorder_;
};

}  // namespace zemdb_testing

#endif  // ZEMDB_TESTING_H
