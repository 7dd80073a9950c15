// changes.h: the changes made to a private database while a command runs,
// as zemdb-run --changes writes them and zemdb::testing hands them back.
//
// One change a line, in order: the change as format_change (dump.h) writes
// it ("set attr NAME 0 4 \"1500\" -> 0 4 \"9000\""; "rm attr" gives what the
// attribute held when it went), then the writer, " pid PID comm COMMAND":
// its command name ("?" once it is gone), escaped as a key is.
#ifndef ZEMDB_RUN_CHANGES_H
#define ZEMDB_RUN_CHANGES_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "dump.h"

namespace zemdb_changes {

// Follows the watch socket of the daemon serving a system root: every
// change from start() on, with what each entry held before it (from a copy
// of the tree taken at start and kept up to date).
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Subscribes to every change of the database served under root (a system
  // root's directory), then copies the tree.  Call it while nothing else
  // changes the database.  False with *error.
  bool start(const std::string &root, std::string *error);
  // The watch socket, to poll for input; -1 before start().
  int fd() const { return fd_; }
  // Takes in every line that has arrived, without waiting.  False with
  // *error when the daemon hung up or events were lost.
  bool read_available(std::string *error);
  // Waits (at most timeout_ms) until every change the daemon made before
  // the call has been taken in: a process of ours chooses the default root
  // node, which changes nothing, and the daemon tells of it after all the
  // changes before it.  False with *error.
  bool settle(int timeout_ms, std::string *error);
  // The lines so far, each with its newline.
  const std::vector<std::string> &lines() const { return lines_; }

 private:
  // Takes in one line of the watch socket; false with *error.
  bool take(const std::string &line, std::string *error);

  std::string root_;
  int fd_ = -1;
  std::map<std::string, zemdb_tool::ChangeEntry> tree_;  // full name -> what it holds now
  std::vector<std::string> lines_;
  std::vector<char> buffer_;  // one message of the watch socket
  pid_t barrier_ = -1;  // the process whose root choice ends a settle()
  bool barrier_seen_ = false;
};

}  // namespace zemdb_changes

#endif  // ZEMDB_RUN_CHANGES_H
