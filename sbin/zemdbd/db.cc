// db.cc: the database on the published tree: device records, sysctl
// writes, the per-process root and chain, the built-ins published at start.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "db.h"
#include "log.h"
#include "trace.h"

// getxattrat(2), Linux 6.13, where the C library's headers are older: the
// generic number, on the architectures that use it.
#if defined(SYS_getxattrat)
#define ZEMDBD_SYS_GETXATTRAT SYS_getxattrat
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || \
    defined(__arm__) || defined(__riscv)
#define ZEMDBD_SYS_GETXATTRAT 464
#endif

namespace {

// The type code of the published built-ins.
constexpr uint8_t kBuiltinType = 0;
// Deepest directory the sweep of temporaries descends into: a name of 255
// characters has at most 128 components.
constexpr int kMaxDepth = 130;

std::string dots_to_slashes(const std::string &name) {
  std::string path = name;
  for (char &c : path)
    if (c == '.') c = '/';
  return path;
}

// The directory part and the last entry of a path under the tree.
void split_path(const std::string &path, std::string *dir,
                std::string *entry) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *entry = path;
  } else {
    *dir = path.substr(0, slash);
    *entry = path.substr(slash + 1);
  }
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

namespace {

// Removes the temporaries a killed daemon left under dirfd.
void remove_temporaries(int dirfd, int depth) {
  if (depth > kMaxDepth) return;
  int fd = dup(dirfd);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> subdirs;
  const size_t prefix_len = strlen(kZemdbdTempPrefix);
  while (struct dirent *e = readdir(dir)) {
    if (strncmp(e->d_name, kZemdbdTempPrefix, prefix_len) == 0) {
      if (unlinkat(dirfd, e->d_name, 0) != 0)
        log_warn("cannot remove temporary %s", e->d_name);
      continue;
    }
    // Entries with a dot are no part of the database.
    if (strchr(e->d_name, '.') != nullptr) continue;
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      subdirs.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string &s : subdirs) {
    int sub = openat(dirfd, s.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    remove_temporaries(sub, depth + 1);
    close(sub);
  }
}

}  // namespace

// A name as the tree knows it; *normal gets it without its trailing dot.
static bool normalize_name(const std::string &raw, std::string *normal,
                           std::string *path) {
  return zemdbd_normalize_name(raw, normal, path);
}

static std::string errtext(const std::string &what, int error) {
  return what + ": " + strerror(error);
}

bool zemdbd_check_root(int root_fd, const std::string &root,
                       std::string *error) {
  static const char *const kDirs[] = {
      ".",       "dev",          "var",
      "var/run", ZEMDBD_STATE_DIR, ZEMDBD_TREE_DIR,
      ZEMDBD_STOPPED_DIR};
  const uid_t euid = geteuid();
  auto trusted = [euid](uid_t uid) { return uid == 0 || uid == euid; };
  for (const char *dir : kDirs) {
    std::string where = root;
    if (strcmp(dir, ".") != 0) {
      if (where.empty() || where.back() != '/') where += '/';
      where += dir;
    }
    struct stat st;
    if (fstatat(root_fd, dir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // made by us, later
      *error = errtext(where, errno);
      return false;
    }
    // A link is as safe as its owner (its directory was checked before it)
    // and what it leads to; /var/run is often a link to /run.
    if (S_ISLNK(st.st_mode) &&
        (!trusted(st.st_uid) || fstatat(root_fd, dir, &st, 0) != 0)) {
      *error = where + ": a link of another user, or to nowhere";
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = where + ": not a directory";
      return false;
    }
    // Whoever else may write here could swap an entry for a link and have
    // this daemon write wherever it leads.
    if (!trusted(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *error = where +
               ": others may write there (it must belong to this user or to "
               "root, and be writable by its owner only)";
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
  for (auto &[key, p] : processes_)
    if (p.pidfd >= 0) close(p.pidfd);
  if (trace_fd_ >= 0) close(trace_fd_);
  if (roots_fd_ >= 0) close(roots_fd_);
  if (tree_fd_ >= 0) close(tree_fd_);
  if (root_fd_ >= 0) close(root_fd_);
}

bool ZemdbdDb::setup(const ZemdbdOptions &options, std::string *error) {
  // The tree is world-readable whatever the caller's mask.
  umask(022);
  euid_ = geteuid();
  have_writers_ = options.have_writers;
  writers_ = options.writers;

  root_fd_ = ::open(options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    *error = errtext(options.root, errno);
    return false;
  }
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
  remove_temporaries(tree_fd_, 0);

  roots_.push_back(kZemdbdDefaultRoot);
  for (const std::string &node : options.nodes) {
    std::string normal, path;
    if (!normalize_name(node, &normal, &path)) {
      *error = "--node " + node + ": not a valid node name";
      return false;
    }
    roots_.push_back(normal);
  }
  for (const std::string &root : roots_) {
    if ((rc = zemdbd_make_dirs(tree_fd_, dots_to_slashes(root))) != 0) {
      *error = errtext("node " + root, rc);
      return false;
    }
  }
  if ((rc = zemdbd_make_dirs(tree_fd_, "hw/re")) != 0) {
    *error = errtext("node hw.re", rc);
    return false;
  }
  int32_t present = options.absent ? 0 : 1;
  rc = put_file("hw/re", "zemdb_present", &present, sizeof(present),
                kBuiltinType, true);
  if (rc == ENOTSUP) {
    *error = "the file system of " + options.root +
             " keeps no extended attributes (user.*), where the type codes "
             "live";
    return false;
  }
  if (rc != 0) {
    *error = errtext(kZemdbdPresentName, rc);
    return false;
  }
  if (options.no_rootnode) {
    if (unlinkat(tree_fd_, "hw/product/zem/zemdb_rootnode", 0) != 0 &&
        errno != ENOENT) {
      *error = errtext(kZemdbdRootnodeName, errno);
      return false;
    }
  } else {
    rc = put_file("hw/product/zem", "zemdb_rootnode", kZemdbdDefaultRoot,
                  sizeof(kZemdbdDefaultRoot), kBuiltinType, true);
    if (rc != 0) {
      *error = errtext(kZemdbdRootnodeName, rc);
      return false;
    }
  }

  if (mkdirat(root_fd_, ZEMDBD_ROOTS_DIR, 0700) != 0 && errno != EEXIST) {
    *error = errtext(ZEMDBD_ROOTS_DIR, errno);
    return false;
  }
  roots_fd_ = openat(root_fd_, ZEMDBD_ROOTS_DIR,
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (roots_fd_ < 0 || fchmod(roots_fd_, 0700) != 0) {
    *error = errtext(ZEMDBD_ROOTS_DIR, errno);
    return false;
  }
  load_roots();

  // Members of the writers' group may not create files in var/run; the
  // lock file they must take is made for them, as an empty file that any
  // user may open for reading (and so lock).
  if (options.have_writers) {
    int fd = openat(root_fd_, "var/run/zemdb",
                    O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = errtext("var/run/zemdb", errno);
      return false;
    }
    close(fd);
  }

  if (!options.trace.empty()) {
    trace_fd_ = ::open(options.trace.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (trace_fd_ < 0) {
      *error = errtext(options.trace, errno);
      return false;
    }
  }
  return true;
}

void ZemdbdDb::unpublish() {
  if (tree_fd_ < 0 || !published_) return;
  if (renameat(root_fd_, ZEMDBD_TREE_DIR, root_fd_, ZEMDBD_STOPPED_DIR) != 0)
    log_warn("cannot set the tree aside as %s", ZEMDBD_STOPPED_DIR);
  else
    published_ = false;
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
  if (covers(kZemdbdPresentName) || covers(kZemdbdRootnodeName)) return true;
  for (const std::string &r : roots_)
    if (covers(r)) return true;
  return false;
}

static bool is_builtin(const std::string &name) {
  return name == kZemdbdPresentName || name == kZemdbdRootnodeName;
}

void ZemdbdDb::trace(const std::string &line) {
  if (trace_fd_ < 0) return;
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(trace_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_warn("trace");
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes all of data to fd: 0 or an errno value.
static int write_all(int fd, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  size_t left = length;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// The finished file fd (its value written, its type set) gets its name.
static int finish_file(int fd, uint8_t type, const void *data, size_t length) {
  int error = write_all(fd, data, length);
  if (error == 0 && fsetxattr(fd, kZemdbdTypeXattr, &type, 1, 0) != 0)
    error = errno;
  return error;
}

int ZemdbdDb::put_file(const std::string &dir, const std::string &entry,
                       const void *data, size_t length, uint8_t type,
                       bool replace) {
  // Paths from the tree's descriptor, not a descriptor of the directory:
  // the walk costs less than an open and a close, and only this daemon,
  // one request at a time, changes the tree.
  const std::string path = dir + "/" + entry;
  if (!replace && tmpfile_) {
    // A creation: a file without a name until it is finished, then linked
    // in, which refuses an existing name.  Nothing is left behind, whenever
    // the daemon dies.
    int fd = openat(tree_fd_, dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                    0644);
    if (fd >= 0) {
      int error = finish_file(fd, type, data, length);
      if (error == 0) {
        if (link_empty_path_ &&
            linkat(fd, "", tree_fd_, path.c_str(), AT_EMPTY_PATH) == 0) {
          // linked
        } else if (link_empty_path_ && errno != ENOENT) {
          error = errno;  // EEXIST: the name exists
        } else {
          // Without CAP_DAC_READ_SEARCH linkat refuses AT_EMPTY_PATH with
          // ENOENT (the directory is there: it was just opened): the same
          // link through /proc, from now on.
          char self[64];
          snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
          if (linkat(AT_FDCWD, self, tree_fd_, path.c_str(),
                     AT_SYMLINK_FOLLOW) == 0)
            link_empty_path_ = false;
          else
            error = errno;
        }
      }
      close(fd);
      return error;
    }
    // A file system or kernel without O_TMPFILE: a named temporary.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return errno;
    tmpfile_ = false;
  }
  char name[64];
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    snprintf(name, sizeof(name), "%s%lu", kZemdbdTempPrefix, ++temp_counter_);
    tmp = dir + "/" + name;
    fd = openat(tree_fd_, tmp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;
  int error = finish_file(fd, type, data, length);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    int rc;
    if (replace) {
      rc = renameat(tree_fd_, tmp.c_str(), tree_fd_, path.c_str());
    } else {
      rc = renameat2(tree_fd_, tmp.c_str(), tree_fd_, path.c_str(),
                     RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: link(2) refuses an
        // existing name as well, and the temporary is unlinked below.
        rc = linkat(tree_fd_, tmp.c_str(), tree_fd_, path.c_str(), 0);
        if (rc == 0) {
          unlinkat(tree_fd_, tmp.c_str(), 0);
          return 0;
        }
      }
    }
    if (rc != 0) error = errno;
  }
  if (error != 0) unlinkat(tree_fd_, tmp.c_str(), 0);
  return error;
}

int ZemdbdDb::lookup(const std::string &path, struct stat *st) const {
  if (fstatat(tree_fd_, path.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // An attribute in the middle of the name: no such name.
  return errno == ENOTDIR ? ENOENT : errno;
}

int ZemdbdDb::create_node(Process &p, int anchor, const char *name,
                          bool *made) {
  *made = false;
  std::string parent =
      anchor == 0 ? (p.root.empty() ? kZemdbdDefaultRoot : p.root) : p.chain;
  if (parent.empty()) return EINVAL;
  std::string full = parent + "." + name;
  if (full.size() > 255) return EINVAL;
  if (is_builtin(full)) return EPERM;
  const std::string path = dots_to_slashes(full);
  // Mostly the node is there already (a creation names every node above
  // its attribute): one look-up accepts it.
  struct stat st;
  if (fstatat(tree_fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // An existing node is accepted; an attribute holds the name.
    if (!S_ISDIR(st.st_mode)) return EEXIST;
  } else if (errno != ENOENT || mkdirat(tree_fd_, path.c_str(), 0755) != 0) {
    // The parent's own answer where it is missing or no node.
    int error = errno;
    if (int rc = parent_error(dots_to_slashes(parent))) return rc;
    return error;
  } else {
    *made = true;
  }
  p.chain = full;
  return 0;
}

int ZemdbdDb::parent_error(const std::string &ppath) const {
  struct stat st;
  if (int rc = lookup(ppath, &st)) return rc;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int ZemdbdDb::create_attribute(Process &p, const char *name, uint8_t type,
                               const uint8_t *value) {
  if (p.chain.empty()) return EINVAL;
  std::string full = p.chain + "." + name;
  if (full.size() > 255) return EINVAL;
  if (is_builtin(full)) return EPERM;
  const std::string ppath = dots_to_slashes(p.chain);
  // The record carries no length: the attribute holds the whole area.  An
  // existing name is refused by the link that names the new file.
  int error =
      put_file(ppath, name, value, sizeof(ZemdbdRecord::value), type, false);
  if (error == ENOENT || error == ENOTDIR) {
    // The parent's own answer where it is missing or no node.
    if (int rc = parent_error(ppath)) return rc;
  }
  return error;
}

int ZemdbdDb::remove(const std::string &name) {
  if (is_protected(name)) return EPERM;
  const std::string path = dots_to_slashes(name);
  // An attribute at once; unlink(2) of a node fails with EISDIR.
  if (unlinkat(tree_fd_, path.c_str(), 0) == 0) return 0;
  if (errno == EISDIR) {
    if (unlinkat(tree_fd_, path.c_str(), AT_REMOVEDIR) != 0)
      return errno == EEXIST ? ENOTEMPTY : errno;
    return 0;
  }
  // An attribute in the middle of the name: no such name.
  return errno == ENOTDIR ? ENOENT : errno;
}

int ZemdbdDb::register_root(Process &p, const std::string &name) {
  struct stat st;
  if (int rc = lookup(dots_to_slashes(name), &st)) return rc;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Kept even when it is the default: a process that chose the default does
  // not follow its parent's choice.
  p.root = name;
  p.chain.clear();
  return 0;
}

int ZemdbdDb::record(const ZemdbdSender &sender,
                     const ZemdbdRecordRequest &r, const uint8_t *value) {
  using enum ZemdbdRecordRequest::Op;
  const ZemdbdRecordRequest::Op op = r.op;
  const std::string &normal = r.name;

  if (op == kRemove) {
    // A removal reads no state and makes none: only a failed one touches
    // the sender's, to end its chain.
    int error = remove(normal);
    if (error != 0)
      end_chain(sender);
    else
      tell(ZemdbdChange::kRemoved, normal, 0, nullptr, 0, sender);
    return error;
  }

  if (!identify(sender)) return ESRCH;
  ProcessKey key{sender.pid, sender.start_time};
  auto it = processes_.find(key);
  if ((op == kRoot || op == kNode) && it == processes_.end()) {
    if (!make_room(!may_write(sender))) return ENOMEM;
    it = processes_.end();
  }
  // A state of another program image of the process: it exec'd since.
  if (it != processes_.end() && sender.has_image &&
      (!it->second.has_image || it->second.image != sender.image))
    begin_image(it->second, key, sender);
  Process p;
  if (it != processes_.end()) {
    p = it->second;
  } else if (op != kAttribute) {
    // An attribute request without a state of its own has no chain, and
    // makes no state: what it would inherit does not matter.
    if (!processes_.empty() && !zemdbd_learn_sender(sender, true))
      return ESRCH;
    p = inherited(sender);
  }
  int error = 0;
  bool made = false;
  switch (op) {
    case kRoot:
      error = register_root(p, normal);
      if (error == 0)
        tell(ZemdbdChange::kRootChosen, normal, 0, nullptr, 0, sender);
      break;
    case kNode:
      error = create_node(p, r.anchor, r.name.c_str(), &made);
      if (error == 0 && made)
        tell(ZemdbdChange::kNodeMade, p.chain, 0, nullptr, 0, sender);
      break;
    case kAttribute: {
      const std::string full = p.chain + "." + r.name;
      error = create_attribute(p, r.name.c_str(), r.type, value);
      if (error == 0)
        tell(ZemdbdChange::kAttributeMade, full, r.type, value,
             sizeof(ZemdbdRecord::value), sender);
      // The chain ends with its attribute.
      p.chain.clear();
      break;
    }
    case kRemove:
      break;
  }
  if (error != 0) p.chain.clear();
  // Only root and node requests make a state where there was none; the
  // others left an inherited root untouched, and it is found again.
  if (it != processes_.end() || op == kRoot || op == kNode) store(sender, p);
  return error;
}

int ZemdbdDb::apply_record(const ZemdbdSender &sender, const void *message,
                           size_t length) {
  ZemdbdRecordRequest request;
  int error = zemdbd_check_record(message, length, &request);
  // A sender that may not write learns only that, unless it registers a
  // root: that changes nothing in the database and is anyone's.  A message
  // of the wrong size is refused as such whoever sends it.
  if (length == kZemdbdRecordSize && !may_write(sender)) {
    const uint8_t *bytes = static_cast<const uint8_t *>(message);
    const bool root_registration = bytes[offsetof(ZemdbdRecord, action)] == 0 &&
                                   bytes[offsetof(ZemdbdRecord, anchor)] == 2;
    if (!root_registration) error = EPERM;
  }
  const uint8_t *value =
      static_cast<const uint8_t *>(message) + offsetof(ZemdbdRecord, value);
  if (error == 0) error = record(sender, request, value);
  // Refused before it reached the state (a bad field, a sender that may not
  // write) or after: either way the chain ends.
  if (error != 0) end_chain(sender);
  if (tracing()) {
    if (length != kZemdbdRecordSize) {
      trace(zemdbd_trace_bad(sender.pid, "device", length, error));
    } else {
      ZemdbdRecord r;
      memcpy(&r, message, sizeof(r));
      trace(zemdbd_trace_record(sender.pid, r, error));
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

int ZemdbdDb::reject(const ZemdbdSender &sender, const char *socket,
                      size_t length) {
  if (tracing()) trace(zemdbd_trace_bad(sender.pid, socket, length, EINVAL));
  return EINVAL;
}

int ZemdbdDb::attribute_type(const std::string &path, uint8_t *type) {
#if defined(ZEMDBD_SYS_GETXATTRAT)
  if (getxattrat_) {
    // One call: only attribute files carry the type code, so having one
    // tells an attribute.
    struct {
      uint64_t value;
      uint32_t size;
      uint32_t flags;
    } args = {reinterpret_cast<uintptr_t>(type), 1, 0};
    long n = syscall(ZEMDBD_SYS_GETXATTRAT, tree_fd_, path.c_str(),
                     AT_SYMLINK_NOFOLLOW, kZemdbdTypeXattr, &args,
                     sizeof(args));
    if (n == 1) return 0;
    if (n < 0 && (errno == ENOENT || errno == ENOTDIR)) return ENOENT;
    if (n < 0 && errno == ENOSYS) getxattrat_ = false;
    // No type code (a node, an entry of another kind): asked below.
  }
#endif
  int fd = openat(tree_fd_, path.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? ENOENT : errno;
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = ENOENT;
  else if (fgetxattr(fd, kZemdbdTypeXattr, type, 1) != 1)
    *type = 0;
  close(fd);
  return error;
}

int ZemdbdDb::write_value(const std::string &name, const void *value,
                          size_t length, uint8_t *type_out) {
  std::string path = dots_to_slashes(name);
  uint8_t type = 0;
  if (int rc = attribute_type(path, &type)) return rc;
  *type_out = type;
  if (is_builtin(name)) return EPERM;
  if (length > kZemdbdWriteMax) return EINVAL;
  std::string dir, entry;
  split_path(path, &dir, &entry);
  return put_file(dir, entry, value, length, type, true);
}

int ZemdbdDb::apply_write(const ZemdbdSender &sender, const void *message,
                          size_t length) {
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
    error = write_value(w.name, w.value, w.value_length, &type);
    if (error == 0)
      tell(ZemdbdChange::kValueChanged, w.name, type, w.value, w.value_length,
           sender);
  }
  if (tracing()) {
    if (w.readable)
      trace(zemdbd_trace_write(sender.pid, w.raw_name, w.value_length, error));
    else
      trace(zemdbd_trace_bad(sender.pid, "sysctl", length, EINVAL));
  }
  return error;
}

