// db.h: the database on the tree, without sockets: the records and writes it
// applies on the processes' states, the published built-ins.  The tree's
// layout on disk (nodes, attribute files, their type codes' side entries,
// temporaries) is described in standin/layout.h; tree.h stores it.
#ifndef ZEMDBD_DB_H
#define ZEMDBD_DB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "observer.h"
#include "processes.h"
#include "trace.h"
#include "tree.h"
#include "standin/wire.h"

struct ZemdbdRecordRequest;
struct ZemdbdSender;

struct ZemdbdOptions {
  std::string root = "/";          // the system root
  bool absent = false;             // publish hw.re.zemdb_present as 0
  bool no_rootnode = false;        // publish no hw.product.zem.zemdb_rootnode
  std::vector<std::string> nodes;  // further nodes to create at start
  bool have_writers = false;       // the writers' group is set
  gid_t writers = 0;
  std::string trace;               // trace file, empty for none
  // Tests: resolve paths in the tree one O_NOFOLLOW step at a time, as where
  // the kernel has no openat2; make new files as named temporaries, as where
  // the file system has no O_TMPFILE.
  bool resolve_by_steps = false;
  bool named_temporaries = false;
  // The daemon: the start leaves the tree's clean-up (ZemdbdTree::clean)
  // to the read index's build, whose walk finds the same while it serves.
  bool tidy_later = false;
  unsigned long long trace_limit = kZemdbdTraceLimitDefault;  // 0: none
};

class ZemdbdDb {
 public:
  // Opens the database of options.root: creates the directories above the
  // tree, finds the published tree or else makes the stopped (or a new) one
  // ready under its stopped name, removes what a killed daemon left (unless
  // tidy_later), writes
  // the built-ins and the --node nodes, opens the trace file.  Publishes
  // nothing it did not find published: a failed start leaves a stopped tree
  // stopped.  Keeps a descriptor of the root; never changes the working
  // directory.  On failure returns null with a message in *error.
  static std::unique_ptr<ZemdbdDb> prepare(const ZemdbdOptions &options,
                                           std::string *error);
  // Renames a tree that prepare() made ready to its published place (done
  // when it was found published).  false, with a message, when it cannot.
  bool publish(std::string *error);
  // prepare() and publish().
  static std::unique_ptr<ZemdbdDb> open(const ZemdbdOptions &options,
                                        std::string *error);
  ~ZemdbdDb();
  ZemdbdDb(const ZemdbdDb &) = delete;
  ZemdbdDb &operator=(const ZemdbdDb &) = delete;

  // Applies one device message of any length (a zemdb_request when it is
  // valid) from sender, and traces it.  Returns 0 or an errno value:
  //   EINVAL  not 520 bytes; unknown action, anchor or type (3 and 8 are no
  //           attribute types); no NUL in the name; a bad component (empty,
  //           with '.' or '/'); a full name over 255 characters; nonzero
  //           reserved bytes, or a nonzero value in a record that has none;
  //           a chained request (anchor 1, an attribute) with no node before
  //   EPERM   the sender may not change the database (any record but a
  //           root registration, which anyone may make); removing a built-in
  //           name, a root node of the options or a node above them;
  //           creating a built-in name
  //   ENOENT  the parent node, the registered node, the removed entry is
  //           missing
  //   ENOTDIR a root registration or a parent names an attribute
  //   EEXIST  an attribute request's name exists; a node request's name is
  //           an attribute
  //   ENOTEMPTY  removal of a node with children
  //   ENOMEM  no room for a state of the sender (ZemdbdProcesses::find)
  //   ESRCH   a request that needs the sender's state from a sender whose
  //           process ended before it could be told apart from another
  //           (zemdbd_learn_sender): nobody is left to read the answer
  //   or the errno of a failed file system call.
  // Nothing changes on the tree unless the result is 0.  A failed request
  // ends the sender's chain; an attribute request ends it whatever its
  // result.  Fills what it learns of the sender (its start stamp, its
  // parent), which the connection keeps for its later records.
  //
  // With own, the record works on that state (a batch connection's root and
  // chain) in place of its process's, and makes no state in the table.
  int apply_record(ZemdbdSender &sender, const void *message, size_t length,
                   ZemdbdProcessState *own = nullptr);

  // Whether a device message is a batch (ZemdbdBatchHeader, standin/wire.h)
  // rather than a record: its magic and length, and not a record's length.
  static bool is_batch(const void *message, size_t length);
  // Applies a batch message from sender on own, the connection's root and
  // chain (empty at its start: the default root), item by item in order,
  // each as apply_record or apply_write applies its message, up to the
  // first that fails; answers as ZemdbdBatchAnswer says.  An attribute
  // request followed by the write of that attribute's value is made in one
  // step, holding exactly the value written, when no fault rule is set:
  // its checks, trace lines and errors are those of the two, and the
  // observers are told of one creation with the value written.  A fault
  // rule's delay stops the batch after its item (last_fault() tells the
  // server to hold the answer); one that closes the connection ends the
  // batch with item_error ECONNRESET, as a closed connection tells the
  // library, and the server closes it after the answer.
  ZemdbdBatchAnswer apply_batch(ZemdbdSender &sender, const void *message,
                                size_t length, ZemdbdProcessState *own);

  // Applies one sysctl-write message of any length (ZemdbdWriteHeader and
  // the value) from sender, and traces it.  Returns 0 or:
  //   EINVAL  a malformed message (see ZemdbdWriteHeader), a value over
  //           kZemdbdWriteMax
  //   ENOENT  no such name (or one that cannot exist in the tree)
  //   EISDIR  the name is a node
  //   EPERM   a built-in (read-only) name, or a sender that may not write
  // Replaces the value with exactly the bytes sent; the type code stays.
  int apply_write(const ZemdbdSender &sender, const void *message,
                  size_t length);

  // Answers a sysctl-write message longer than the server can receive whole
  // (more than kZemdbdWriteMessageMax bytes): traces it as a message of
  // socket (the server passes "sysctl") and returns EINVAL.  A device message
  // of any length goes to apply_record.
  int reject(const ZemdbdSender &sender, const char *socket, size_t length);

  // Whether sender may change the database: root, the daemon's own user,
  // a member of the writers' group.
  bool may_write(const ZemdbdSender &sender) const;
  // Whether a writers' group is set, so that a sender's supplementary
  // groups matter.
  bool have_writers() const { return have_writers_; }

  // The states of the processes that sent records.
  ZemdbdProcesses &processes() { return processes_; }
  // The tree's kept directories closed (the loop's sweep).
  void sweep_tree() { tree_.close_kept_dirs(); }

  // Renames the tree to its stopped place, so that no name reads while no
  // daemon runs.  For a clean stop: true once the tree is stopped.
  bool unpublish();

  // Adds an observer (not owned, outliving the database) that is told of
  // every change from now on.
  void observe(ZemdbdObserver *observer) { observers_.push_back(observer); }

  // The type code of the entry at path under the tree ("hw/re/x"), and that
  // it is an attribute: 0, EISDIR for a node, ENOENT for anything else
  // (a link, a name with a dot) or nothing.
  int attribute_type(const std::string &path, uint8_t *type);

  // The fault rules consulted before a request is applied (not owned,
  // outliving the database); none by default.
  void set_faults(ZemdbdFaults *faults) { faults_ = faults; }
  // What a rule did to the last message applied (apply_record,
  // apply_write): the server delays its answer or closes its connection.
  const ZemdbdFaultHit &last_fault() const { return last_fault_; }

  // Acts on what a walk of the tree found (ZemdbdTree::tidy).
  void tidy(const ZemdbdScanFindings &found) { tree_.tidy(found); }

  // The descriptors of the system root and of the tree directory.
  int root_fd() const { return root_fd_; }
  int tree_fd() const { return tree_fd_; }

 private:
  ZemdbdDb() = default;
  bool setup(const ZemdbdOptions &options, std::string *error);
  // With --writers: makes the library's lock file, or accepts the one there
  // when it is a regular file of root or this daemon's user (made mode 0644
  // where it is not); refuses one of another user.
  bool check_lock_file(const std::string &root, std::string *error);
  // apply_record of a message whose check (zemdbd_check_record) gave
  // checked, with request.
  int apply_checked(ZemdbdSender &sender, const void *message, size_t length,
                    ZemdbdProcessState *own, int checked,
                    const ZemdbdRecordRequest &request);
  // Applies a checked record; value is its initial value area.
  int record(ZemdbdSender &sender, const ZemdbdRecordRequest &r,
             const uint8_t *value, ZemdbdProcessState *own);
  // An attribute request (message, checked as r) and the write of its
  // value (write) made in one step on own; false when the pair does not
  // qualify (apply_batch), with nothing done.
  bool apply_made_exact(ZemdbdSender &sender, const void *message,
                        const ZemdbdRecordRequest &r, const void *write,
                        size_t write_length, ZemdbdProcessState &own,
                        int *error);
  // A removal request, which reads no state and makes none.
  int removal(const ZemdbdSender &sender, const std::string &name);
  // What a fault rule makes of a request that starts from state p: 0 when
  // it lets it go on.
  int fault_error(const ZemdbdSender &sender, const ZemdbdRecordRequest &r,
                  const ZemdbdProcessState &p);
  // Carries out a root registration, node or attribute request on p, and
  // tells the observers of what it changed.
  int apply(const ZemdbdSender &sender, const ZemdbdRecordRequest &r,
            const uint8_t *value, ZemdbdProcessState &p);
  // *made tells whether the node was made or was there already.
  int create_node(ZemdbdProcessState &p, int anchor, const char *name,
                  bool *made);
  // The attribute name under p's chain, whose full name is full; the value
  // is length bytes (the record's whole area by default).
  int create_attribute(ZemdbdProcessState &p, const std::string &name,
                       const std::string &full, uint8_t type,
                       const uint8_t *value,
                       size_t length = sizeof(zemdb_request::value));
  int remove(const std::string &name);
  int register_root(ZemdbdProcessState &p, const std::string &name);
  // The attribute's type code in *type.
  int write_value(const std::string &name, const void *value, size_t length,
                  uint8_t *type);
  bool is_protected(const std::string &name) const;
  // A node or an attribute at path under the tree: 0 or an errno value,
  // ENOENT for a link, or a path through an attribute or a link.
  int lookup(const std::string &path, struct stat *st);
  // Why a parent node path under the tree cannot take an entry: ENOENT
  // (missing, or an attribute above it), ENOTDIR (an attribute); 0 when it
  // is a node.
  int parent_error(const std::string &ppath);
  // Whether lines go to a trace file: they are made only then.
  bool tracing() const { return trace_.on(); }
  // The fault rules' verdict on a request of op naming name, told to the
  // observers when a rule acts; kept in last_fault_.
  const ZemdbdFaultHit &fault(unsigned op, const std::string &name,
                              const ZemdbdSender &sender);
  void tell(ZemdbdChange::Kind kind, const std::string &name, uint8_t type,
            const void *value, size_t length, const ZemdbdSender &sender);
  // Tell observers that the tree is about to change, and that it settled.
  void begin_change();
  void end_change();

  bool changing_ = false;  // between begin_change and end_change
  int root_fd_ = -1;
  int tree_fd_ = -1;
  bool published_ = false;  // tree_fd_ is at ZEMDBD_TREE_DIR
  ZemdbdTrace trace_;
  ZemdbdFaults *faults_ = nullptr;
  ZemdbdFaultHit last_fault_;
  uid_t euid_ = 0;
  bool have_writers_ = false;
  gid_t writers_ = 0;
  std::vector<std::string> roots_;  // protected root nodes
  std::string path_;  // a path under the tree, made again for each request
  ZemdbdProcesses processes_;
  std::vector<ZemdbdObserver *> observers_;
  ZemdbdTree tree_;  // the storage under tree_fd_
};

// Opens the system root (O_RDONLY | O_DIRECTORY) reached by walking root
// (relative: to the working directory) from "/" by the rule of
// standin/root.h: it and every directory and link above it belong to
// this user or to root and no one else may write them (a sticky one above
// an entry of theirs excepted).  Missing directories are made, mode 0755,
// each where the walk trusted its parent.  -1 with *error when refused.
int zemdbd_open_root(const std::string &root, std::string *error);
// Whether the system root root_fd (opened from root) and the directories
// the daemon works in under it (dev, var, var/run, var/run/zemdbd, the
// tree, tree.stopped) pass the same walk, so that no other user can
// redirect the daemon's writes through a link.  Missing ones are fine.
bool zemdbd_check_root(int root_fd, const std::string &root,
                       std::string *error);
// mkdir -p of path relative to dirfd, mode 0755; 0 or an errno value.
int zemdbd_make_dirs(int dirfd, const std::string &path);


#endif  // ZEMDBD_DB_H
