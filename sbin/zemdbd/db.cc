// db.cc: the database on the published tree: device records on the
// per-process root and chain, sysctl writes, the built-ins published at
// start.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db.h"

#include "check.h"
#include "log.h"
#include "peer.h"
#include "standin/layout.h"
#include "standin/root.h"
#include "standin/wire.h"
#include "trace.h"

namespace {

// The type code of the published built-ins.
constexpr uint8_t kBuiltinType = 0;

std::string dots_to_slashes(const std::string &name) {
  std::string path = name;
  for (char &c : path)
    if (c == '.') c = '/';
  return path;
}

}  // namespace

// Every part of the path must end a directory.
int zemdbd_make_dirs(int dirfd, const std::string &path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string prefix = path.substr(0, slash);
    if (mkdirat(dirfd, prefix.c_str(), 0755) != 0) {
      if (errno != EEXIST) return errno;
      // Links are followed: zemdbd_check_root vetted those above the tree,
      // and no one but the daemon makes entries in it.
      struct stat st;
      if (fstatat(dirfd, prefix.c_str(), &st, 0) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    pos = slash + 1;
  }
  return 0;
}

// A name as the tree knows it; *normal gets it without its trailing dot.
static bool normalize_name(const std::string &raw, std::string *normal,
                           std::string *path) {
  return zemdbd_normalize_name(raw, normal, path);
}

static std::string errtext(const std::string &what, int error) {
  return what + ": " + strerror(error);
}

namespace {

// What a refused root is told with.
constexpr const char kRootRule[] =
    " (the system root and every directory above it must belong to this "
    "user or to root and be writable by their owner only, a sticky "
    "directory such as /tmp excepted above an entry of theirs; a link on "
    "the way must belong to one of them too)";

std::string absolute_root(const std::string &root) {
  if (!root.empty() && root[0] == '/') return root;
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return root;
  return std::string(cwd) + "/" + root;
}

// Walks root + "/" + dir by the rule of standin/root.h: *fd (may be
// null) gets the directory reached.  false with *error when refused.
bool walk_checked(const std::string &path, bool make, int *fd,
                  enum zemdb_root_verdict *verdict, std::string *error) {
  char why[4096 + 64];
  *verdict = zemdb_linux_walk_root(path.c_str(), geteuid(), make, fd, why,
                                   sizeof(why));
  if (*verdict == ZEMDB_ROOT_REFUSED) {
    *error = path + ": not safe: " + why + kRootRule;
    return false;
  }
  if (*verdict == ZEMDB_ROOT_FAILED) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace

int zemdbd_open_root(const std::string &root, std::string *error) {
  const std::string path = absolute_root(root);
  int path_fd = -1;
  enum zemdb_root_verdict verdict;
  if (!walk_checked(path, true, &path_fd, &verdict, error)) return -1;
  if (verdict != ZEMDB_ROOT_TRUSTED) {
    *error = errtext(root, ENOENT);
    return -1;
  }
  int fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int serrno = errno;
  close(path_fd);
  if (fd < 0) *error = errtext(root, serrno);
  return fd;
}

bool zemdbd_check_root(int root_fd, const std::string &root,
                       std::string *error) {
  static const char *const kDirs[] = {
      ".",       "dev",          "var",
      ZEMDBD_RUN_DIR, ZEMDBD_STATE_DIR, ZEMDBD_TREE_DIR,
      ZEMDBD_STOPPED_DIR};
  const std::string top = absolute_root(root);
  for (const char *dir : kDirs) {
    const bool self = strcmp(dir, ".") == 0;
    std::string where = top;
    if (!self) {
      if (where.back() != '/') where += '/';
      where += dir;
    }
    int fd = -1;
    enum zemdb_root_verdict verdict;
    // Missing ones are fine: made by us, later.
    if (!walk_checked(where, false, self ? &fd : nullptr, &verdict, error))
      return false;
    if (!self) continue;
    if (verdict != ZEMDB_ROOT_TRUSTED) {
      *error = errtext(root, ENOENT);
      return false;
    }
    // The directory checked is the one the daemon holds.
    struct stat held, walked;
    bool same = fstat(root_fd, &held) == 0 && fstat(fd, &walked) == 0 &&
                held.st_dev == walked.st_dev && held.st_ino == walked.st_ino;
    close(fd);
    if (!same) {
      *error = root + ": changed while it was checked";
      return false;
    }
  }
  return true;
}

std::unique_ptr<ZemdbdDb> ZemdbdDb::prepare(const ZemdbdOptions &options,
                                            std::string *error) {
  std::unique_ptr<ZemdbdDb> db(new ZemdbdDb());
  if (!db->setup(options, error)) return nullptr;
  return db;
}

std::unique_ptr<ZemdbdDb> ZemdbdDb::open(const ZemdbdOptions &options,
                                         std::string *error) {
  std::unique_ptr<ZemdbdDb> db = prepare(options, error);
  if (db && !db->publish(error)) return nullptr;
  return db;
}

bool ZemdbdDb::publish(std::string *error) {
  if (published_) return true;
  // RENAME_NOREPLACE where the file system has it: a tree published
  // meanwhile is no daemon's to replace.
  if (renameat2(root_fd_, ZEMDBD_STOPPED_DIR, root_fd_, ZEMDBD_TREE_DIR,
                RENAME_NOREPLACE) != 0 &&
      (errno != EINVAL ||
       renameat(root_fd_, ZEMDBD_STOPPED_DIR, root_fd_, ZEMDBD_TREE_DIR) != 0)) {
    *error = errtext(std::string("cannot publish ") + ZEMDBD_STOPPED_DIR, errno);
    return false;
  }
  published_ = true;
  return true;
}

ZemdbdDb::~ZemdbdDb() {
  if (tree_fd_ >= 0) close(tree_fd_);
  if (root_fd_ >= 0) close(root_fd_);
}

bool ZemdbdDb::setup(const ZemdbdOptions &options, std::string *error) {
  // The tree is world-readable whatever the caller's mask.
  umask(022);
  euid_ = geteuid();
  have_writers_ = options.have_writers;
  writers_ = options.writers;

  root_fd_ = zemdbd_open_root(options.root, error);
  if (root_fd_ < 0) return false;
  if (!zemdbd_check_root(root_fd_, options.root, error)) return false;
  int rc;
  if ((rc = zemdbd_make_dirs(root_fd_, "dev")) != 0 ||
      (rc = zemdbd_make_dirs(root_fd_, ZEMDBD_STATE_DIR)) != 0) {
    *error = errtext(options.root + ": cannot make the directories", rc);
    return false;
  }
  // A published tree (a killed daemon's) is served as it is.  Otherwise the
  // stopped one, or a new one, is made ready under its stopped name and
  // published only by publish(), once nothing of the start can fail.
  struct stat st;
  const char *tree_dir = ZEMDBD_TREE_DIR;
  if (fstatat(root_fd_, ZEMDBD_TREE_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      *error = errtext(ZEMDBD_TREE_DIR, errno);
      return false;
    }
    tree_dir = ZEMDBD_STOPPED_DIR;
    if (mkdirat(root_fd_, ZEMDBD_STOPPED_DIR, 0755) != 0 && errno != EEXIST) {
      *error = errtext(ZEMDBD_STOPPED_DIR, errno);
      return false;
    }
  }
  published_ = tree_dir == std::string(ZEMDBD_TREE_DIR);
  tree_fd_ = openat(root_fd_, tree_dir,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (tree_fd_ < 0) {
    *error = errtext(tree_dir, errno);
    return false;
  }
  if (fchmod(tree_fd_, 0755) != 0) {
    *error = errtext(tree_dir, errno);
    return false;
  }
  tree_.attach(tree_fd_,
               options.resolve_by_steps ? ZemdbdTree::Resolve::kSteps
                                        : ZemdbdTree::Resolve::kOpenat2,
               !options.named_temporaries);
  if (!options.tidy_later) tree_.clean();

  roots_.push_back(ZEMDB_DEFAULT_ROOT);
  for (const std::string &node : options.nodes) {
    std::string normal, path;
    if (!normalize_name(node, &normal, &path)) {
      *error = "--node " + node + ": not a valid node name";
      return false;
    }
    roots_.push_back(normal);
  }
  for (const std::string &root : roots_) {
    if ((rc = tree_.make_dirs(dots_to_slashes(root))) != 0) {
      *error = errtext("node " + root, rc);
      return false;
    }
  }
  if ((rc = tree_.make_dirs("hw/re")) != 0) {
    *error = errtext("node hw.re", rc);
    return false;
  }
  int32_t present = options.absent ? 0 : 1;
  rc = tree_.put_builtin("hw/re", "zemdb_present", &present, sizeof(present),
                         kBuiltinType);
  if (rc != 0) {
    *error = errtext(ZEMDB_SYSCTL_PRESENT, rc);
    return false;
  }
  if (options.no_rootnode) {
    rc = tree_.remove("hw/product/zem/zemdb_rootnode");
    if (rc != 0 && rc != ENOENT) {
      *error = errtext(ZEMDB_SYSCTL_ROOTNODE, rc);
      return false;
    }
  } else {
    rc = tree_.put_builtin("hw/product/zem", "zemdb_rootnode",
                           ZEMDB_DEFAULT_ROOT, sizeof(ZEMDB_DEFAULT_ROOT),
                           kBuiltinType);
    if (rc != 0) {
      *error = errtext(ZEMDB_SYSCTL_ROOTNODE, rc);
      return false;
    }
  }

  if (mkdirat(root_fd_, ZEMDBD_ROOTS_DIR, 0700) != 0 && errno != EEXIST) {
    *error = errtext(ZEMDBD_ROOTS_DIR, errno);
    return false;
  }
  int roots_fd = openat(root_fd_, ZEMDBD_ROOTS_DIR,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (roots_fd < 0 || fchmod(roots_fd, 0700) != 0) {
    *error = errtext(ZEMDBD_ROOTS_DIR, errno);
    if (roots_fd >= 0) close(roots_fd);
    return false;
  }
  processes_.load(roots_fd);

  // Members of the writers' group may not create files in var/run; the
  // lock file they must take is made for them, as an empty file that any
  // user may open for reading (and so lock).
  if (options.have_writers && !check_lock_file(options.root, error))
    return false;

  if (!options.trace.empty() &&
      !trace_.open(options.trace, options.trace_limit, error))
    return false;
  return true;
}

bool ZemdbdDb::check_lock_file(const std::string &root, std::string *error) {
  std::string where = root;
  if (where.empty() || where.back() != '/') where += '/';
  where += ZEMDBD_LIBRARY_LOCK_PATH;
  int fd = openat(root_fd_, ZEMDBD_LIBRARY_LOCK_PATH,
                  O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0644);
  if (fd < 0) {
    *error = errtext(where, errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = errtext(where, errno);
  } else if (!S_ISREG(st.st_mode)) {
    ok = false;
    *error = where + ": not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != euid_) {
    // Its owner could make it unreadable (writers then fail to lock) or
    // hold its lock for ever: the writers' group would depend on that
    // user.  Replacing it could let two writers hold the lock at once (one
    // on the old file), so the administrator removes it.
    ok = false;
    *error = where + ": belongs to uid " + std::to_string(st.st_uid) +
             ", not to root or this daemon's user; remove it, and the daemon "
             "makes it anew";
  } else if ((st.st_mode & 07777) != 0644 && fchmod(fd, 0644) != 0) {
    // Every writer opens it for reading: 0644, whatever it was made with.
    ok = false;
    *error = errtext(where + ": cannot make it mode 0644", errno);
  }
  close(fd);
  return ok;
}

bool ZemdbdDb::unpublish() {
  if (tree_fd_ < 0 || !published_) return false;
  if (renameat(root_fd_, ZEMDBD_TREE_DIR, root_fd_, ZEMDBD_STOPPED_DIR) != 0)
    log_warn("cannot set the tree aside as %s", ZEMDBD_STOPPED_DIR);
  else
    published_ = false;
  return !published_;
}

bool ZemdbdDb::may_write(const ZemdbdSender &sender) const {
  if (sender.uid == 0 || sender.uid == euid_) return true;
  if (!have_writers_) return false;
  if (sender.gid == writers_) return true;
  for (gid_t g : sender.groups)
    if (g == writers_) return true;
  return false;
}

bool ZemdbdDb::is_protected(const std::string &name) const {
  auto covers = [&name](const std::string &p) {
    // The entry itself, or a node above it.
    return p == name || (p.size() > name.size() &&
                         p.compare(0, name.size(), name) == 0 &&
                         p[name.size()] == '.');
  };
  if (covers(ZEMDB_SYSCTL_PRESENT) || covers(ZEMDB_SYSCTL_ROOTNODE)) return true;
  for (const std::string &r : roots_)
    if (covers(r)) return true;
  return false;
}

static bool is_builtin(const std::string &name) {
  return name == ZEMDB_SYSCTL_PRESENT || name == ZEMDB_SYSCTL_ROOTNODE;
}

int ZemdbdDb::lookup(const std::string &path, struct stat *st) {
  return tree_.stat_entry(path, st);
}

int ZemdbdDb::create_node(ZemdbdProcessState &p, int anchor, const char *name,
                          bool *made) {
  *made = false;
  static const std::string kDefaultRoot = ZEMDB_DEFAULT_ROOT;
  const std::string &parent =
      anchor == 0 ? (p.root.empty() ? kDefaultRoot : p.root) : p.chain;
  if (parent.empty()) return EINVAL;
  std::string full = parent + "." + name;
  if (full.size() > ZEMDB_MAX_NAME_LENGTH) return EINVAL;
  if (is_builtin(full)) return EPERM;
  const std::string path = dots_to_slashes(full);
  // Mostly the node is there already (a creation names every node above
  // its attribute): one look-up accepts it.
  if (!tree_.is_node(path)) {
    struct stat st;
    int error = lookup(path, &st);
    if (error == 0) {
      // An attribute holds the name.
      if (!S_ISDIR(st.st_mode)) return EEXIST;
    } else if (error != ENOENT || (error = tree_.make_node(path)) != 0) {
      // The parent's own answer where it is missing or no node; EEXIST for
      // a name held by an entry of another kind (a link).
      if (int rc = parent_error(dots_to_slashes(parent))) return rc;
      return error;
    } else {
      *made = true;
    }
  }
  p.chain = std::move(full);
  return 0;
}

int ZemdbdDb::parent_error(const std::string &ppath) {
  struct stat st;
  if (int rc = lookup(ppath, &st)) return rc;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int ZemdbdDb::create_attribute(ZemdbdProcessState &p, const std::string &name,
                               const std::string &full, uint8_t type,
                               const uint8_t *value, size_t length) {
  if (p.chain.empty()) return EINVAL;
  if (full.size() > ZEMDB_MAX_NAME_LENGTH) return EINVAL;
  if (is_builtin(full)) return EPERM;
  path_.assign(p.chain);
  for (char &c : path_)
    if (c == '.') c = '/';
  // A record carries no length: the attribute holds the whole area.
  int error = tree_.create_attribute(path_, name, value, length, type);
  if (error == ENOENT || error == ENOTDIR) {
    // The parent's own answer where it is missing or no node.
    if (int rc = parent_error(path_)) return rc;
  }
  return error;
}

int ZemdbdDb::remove(const std::string &name) {
  if (is_protected(name)) return EPERM;
  return tree_.remove(dots_to_slashes(name));
}

int ZemdbdDb::register_root(ZemdbdProcessState &p, const std::string &name) {
  struct stat st;
  if (int rc = lookup(dots_to_slashes(name), &st)) return rc;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Kept even when it is the default: a process that chose the default does
  // not follow its parent's choice.
  p.root = name;
  p.chain.clear();
  return 0;
}

int ZemdbdDb::record(ZemdbdSender &sender, const ZemdbdRecordRequest &r,
                     const uint8_t *value, ZemdbdProcessState *own) {
  using Use = ZemdbdProcesses::Use;
  if (r.op == ZemdbdRecordRequest::Op::kRemove) return removal(sender, r.name);
  if (own != nullptr) {
    int error = fault_error(sender, r, *own);
    if (error == 0) error = apply(sender, r, value, *own);
    if (error != 0) own->chain.clear();
    return error;
  }
  const Use use =
      r.op == ZemdbdRecordRequest::Op::kAttribute ? Use::kRead : Use::kMake;
  const bool unprivileged = !may_write(sender);
  ZemdbdProcessState p;
  if (int rc = processes_.find(sender, use, unprivileged, &p)) return rc;
  int error = fault_error(sender, r, p);
  if (error == 0) error = apply(sender, r, value, p);
  if (error != 0) p.chain.clear();
  processes_.store(sender, use, p, unprivileged);
  return error;
}

int ZemdbdDb::removal(const ZemdbdSender &sender, const std::string &name) {
  int error = fault(kZemdbdFaultRemove, name, sender).error;
  if (error != 0) return error;
  begin_change();
  error = remove(name);
  if (error == 0) tell(ZemdbdChange::kRemoved, name, 0, nullptr, 0, sender);
  end_change();
  return error;
}

int ZemdbdDb::fault_error(const ZemdbdSender &sender,
                          const ZemdbdRecordRequest &r,
                          const ZemdbdProcessState &p) {
  using enum ZemdbdRecordRequest::Op;
  if (faults_ == nullptr || faults_->empty()) return 0;
  if (r.op == kRoot) return fault(kZemdbdFaultRoot, r.name, sender).error;
  // The full name the request would make; none without a parent, which
  // fails on its own.
  const std::string parent =
      r.op == kNode && r.anchor == 0
          ? (p.root.empty() ? ZEMDB_DEFAULT_ROOT : p.root)
          : p.chain;
  if (parent.empty()) return 0;
  return fault(r.op == kNode ? kZemdbdFaultNode : kZemdbdFaultAttribute,
               parent + "." + r.name, sender)
      .error;
}

int ZemdbdDb::apply(const ZemdbdSender &sender, const ZemdbdRecordRequest &r,
                    const uint8_t *value, ZemdbdProcessState &p) {
  using enum ZemdbdRecordRequest::Op;
  int error = 0;
  switch (r.op) {
    case kRoot:
      error = register_root(p, r.name);
      if (error == 0)
        tell(ZemdbdChange::kRootChosen, r.name, 0, nullptr, 0, sender);
      return error;
    case kNode: {
      bool made = false;
      begin_change();
      error = create_node(p, r.anchor, r.name.c_str(), &made);
      if (error == 0 && made)
        tell(ZemdbdChange::kNodeMade, p.chain, 0, nullptr, 0, sender);
      end_change();
      return error;
    }
    case kAttribute: {
      const std::string full = p.chain + "." + r.name;
      begin_change();
      error = create_attribute(p, r.name, full, r.type, value);
      if (error == 0)
        tell(ZemdbdChange::kAttributeMade, full, r.type, value,
             sizeof(zemdb_request::value), sender);
      end_change();
      // The chain ends with its attribute.
      p.chain.clear();
      return error;
    }
    case kRemove:
      break;
  }
  return EINVAL;
}

const ZemdbdFaultHit &ZemdbdDb::fault(unsigned op, const std::string &name,
                                      const ZemdbdSender &sender) {
  if (faults_ == nullptr || faults_->empty()) return last_fault_;
  last_fault_ = faults_->check(op, name);
  // A connection closed without an answer carries out nothing, as a
  // daemon that died before it applied the request.
  if (last_fault_.close) last_fault_.error = ECONNABORTED;
  if (last_fault_ && !observers_.empty()) {
    const ZemdbdFaulted f{op, name, last_fault_, sender};
    for (ZemdbdObserver *o : observers_) o->faulted(f);
  }
  return last_fault_;
}

int ZemdbdDb::apply_record(ZemdbdSender &sender, const void *message,
                           size_t length, ZemdbdProcessState *own) {
  ZemdbdRecordRequest request;
  const int checked = zemdbd_check_record(message, length, &request);
  return apply_checked(sender, message, length, own, checked, request);
}

int ZemdbdDb::apply_checked(ZemdbdSender &sender, const void *message,
                            size_t length, ZemdbdProcessState *own,
                            int checked, const ZemdbdRecordRequest &request) {
  last_fault_ = ZemdbdFaultHit();
  int error = checked;
  // A sender that may not write learns only that, unless it registers a
  // root: that changes nothing in the database and is anyone's.  A message
  // of the wrong size is refused as such whoever sends it.
  if (length == ZEMDB_REQUEST_SIZE && !may_write(sender)) {
    const uint8_t *bytes = static_cast<const uint8_t *>(message);
    const bool root_registration = bytes[offsetof(zemdb_request, action)] == 0 &&
                                   bytes[offsetof(zemdb_request, anchor)] == 2;
    if (!root_registration) error = EPERM;
  }
  const uint8_t *value =
      static_cast<const uint8_t *>(message) + offsetof(zemdb_request, value);
  if (error == 0) error = record(sender, request, value, own);
  // Refused before it reached the state (a bad field, a sender that may not
  // write) or after: either way the chain ends.
  if (error != 0 && own != nullptr)
    own->chain.clear();
  else if (error != 0)
    processes_.end_chain(sender);
  if (tracing()) {
    if (length != ZEMDB_REQUEST_SIZE) {
      trace_.bad(sender, "device", length, error);
    } else {
      zemdb_request r;
      memcpy(&r, message, sizeof(r));
      trace_.record(sender, r, error, last_fault_);
    }
  }
  return error;
}

void ZemdbdDb::tell(ZemdbdChange::Kind kind, const std::string &name,
                    uint8_t type, const void *value, size_t length,
                    const ZemdbdSender &sender) {
  if (observers_.empty()) return;
  const ZemdbdChange change{kind, name, type, value, length, sender};
  for (ZemdbdObserver *o : observers_) o->changed(change);
}

void ZemdbdDb::begin_change() {
  if (changing_) return;
  changing_ = true;
  for (ZemdbdObserver *o : observers_) o->changing();
}

void ZemdbdDb::end_change() {
  if (!changing_) return;
  changing_ = false;
  for (ZemdbdObserver *o : observers_) o->settled();
}

int ZemdbdDb::reject(const ZemdbdSender &sender, const char *socket,
                      size_t length) {
  last_fault_ = ZemdbdFaultHit();
  if (tracing()) trace_.bad(sender, socket, length, EINVAL);
  return EINVAL;
}

int ZemdbdDb::attribute_type(const std::string &path, uint8_t *type) {
  return tree_.attribute_type(path, type);
}

int ZemdbdDb::write_value(const std::string &name, const void *value,
                          size_t length, uint8_t *type_out) {
  std::string path = dots_to_slashes(name);
  if (length > kZemdbdWriteMax) return EINVAL;
  if (is_builtin(name)) {
    uint8_t type = 0;
    if (int rc = attribute_type(path, &type)) return rc;
    return EPERM;
  }
  return tree_.write_attribute(path, value, length, type_out);
}

int ZemdbdDb::apply_write(const ZemdbdSender &sender, const void *message,
                          size_t length) {
  last_fault_ = ZemdbdFaultHit();
  ZemdbdWriteRequest w;
  int error = zemdbd_check_write(message, length, &w);
  if (error == 0 && !may_write(sender)) {
    // Said only after the name: what exists is world-readable anyway.
    struct stat st;
    if (int rc = lookup(w.path, &st))
      error = rc;
    else if (S_ISDIR(st.st_mode))
      error = EISDIR;
    else
      error = EPERM;
  } else if (error == 0) {
    uint8_t type = 0;
    const ZemdbdFaultHit &hit = fault(kZemdbdFaultWrite, w.name, sender);
    error = hit.error;
    if (error == 0) {
      begin_change();
      error = write_value(w.name, w.value, w.value_length, &type);
      if (error == 0)
        tell(ZemdbdChange::kValueChanged, w.name, type, w.value,
             w.value_length, sender);
      end_change();
    }
  }
  if (tracing()) {
    // The bytes are shown for a sender that may write: those of anyone
    // else would only fill the trace faster.
    if (w.readable)
      trace_.write(sender, w.raw_name,
                   may_write(sender)
                       ? static_cast<const char *>(message) +
                             sizeof(ZemdbdWriteHeader)
                       : nullptr,
                   w.value_length, error, last_fault_);
    else
      trace_.bad(sender, "sysctl", length, EINVAL);
  }
  return error;
}
