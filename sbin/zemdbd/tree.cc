// tree.cc: the tree's storage: directories, attribute files and their side
// entries, made and replaced in single atomic steps, never through a link.
#include "tree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include "log.h"
#include "scan.h"
#include "standin/layout.h"
#include "standin/retry.h"
#include "standin/type_code.h"

// openat2(2), Linux 5.6, where the kernel headers are older: its number is
// the same on every architecture.
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#define RESOLVE_BENEATH 0x08
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace {

// Type codes known without a read: each costs a path and a byte, about a
// hundred bytes of heap.  Enough for the attributes a program writes over
// and over; the daemon's memory does not grow with the database (a write of
// one not known reads its side entry, a few microseconds more).
constexpr size_t kMaxKnownTypes = 4096;
constexpr uint64_t kResolve =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Writes all of data to fd: 0 or an errno value.
int write_all(int fd, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  size_t left = length;
  while (left > 0) {
    const ssize_t n = zemdb_retry([&] { return write(fd, p, left); });
    if (n < 0) return errno;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// A directory descriptor that is closed when it was opened for the call.
struct Dir {
  int fd = -1;
  bool owned = false;
  ~Dir() {
    if (owned) close(fd);
  }
};

// What a failed resolution of a parent means to a caller: no such node.
int no_node(int error) {
  return error == ENOTDIR || error == ELOOP ? ENOENT : error;
}

}  // namespace

void zemdbd_split_path(const std::string &path, std::string *dir,
                       std::string *entry) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *entry = path;
  } else {
    *dir = path.substr(0, slash);
    *entry = path.substr(slash + 1);
  }
}

std::string ZemdbdTree::side_name(const std::string &entry) {
  return kZemdbdTypePrefix + entry;
}

bool ZemdbdTree::dirs_unchanged() {
  alignas(struct inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = read(watch_fd_, events, sizeof(events));
    if (n < 0 && errno == EAGAIN) return true;  // all read
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const struct inotify_event *e =
          reinterpret_cast<const struct inotify_event *>(events + at);
      // A file removed or renamed away (an attribute, its side entry, a
      // temporary renamed over an attribute) leaves every directory where
      // it was; the type of its name is no longer known.
      if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) == 0 ||
          (e->mask & IN_ISDIR) != 0)
        return false;
      auto dir = watched_.find(e->wd);
      if (dir == watched_.end()) return false;
      // A name with a dot (a temporary, a side entry) is no attribute's.
      if (e->len > 0 && strchr(e->name, '.') == nullptr)
        types_.erase(dir->second.empty() ? std::string(e->name)
                                         : dir->second + "/" + e->name);
      at += static_cast<ssize_t>(sizeof(*e) + e->len);
    }
    // A read takes every event that fits: room for one more means that
    // none was left.
    if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <=
        sizeof(events))
      return true;
  }
}

int ZemdbdTree::kept_dir(const std::string &dir) {
  for (const KeptDir &k : kept_) {
    if (k.path != dir) continue;
    // Nothing told since the watches were set: every directory on its way
    // is where it was.  Anything else drops them all.
    if (dirs_unchanged()) return k.fd;
    forget_dirs(true);
    return -1;
  }
  return -1;
}

void ZemdbdTree::forget_dirs(bool changed) {
  // What the watches have not told yet is lost with them: the types known
  // go too when anything may have changed.
  if (changed || (watch_fd_ >= 0 && !dirs_unchanged())) types_.clear();
  for (const KeptDir &k : kept_) close(k.fd);
  kept_.clear();
  if (watch_fd_ >= 0) close(watch_fd_);  // and its watches with it
  watch_fd_ = -1;
  watched_.clear();
}

bool ZemdbdTree::watch_dir(int fd, const std::string &path) {
  // The directory open as fd itself, whatever its name is now.  A move of
  // it, a change of its attributes or links (a rename over it), its end and
  // an entry removed from it or renamed away (a directory below it: held
  // open, a removed directory ends only when closed) are told.
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  const int wd = inotify_add_watch(
      watch_fd_, self,
      IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
          IN_ONLYDIR);
  if (wd < 0) {
    // No /proc, no right to it, or no watch left: not tried again.
    log_debug("no watches of the tree's directories (%s): each is "
              "resolved at each use", strerror(errno));
    watching_ = false;
    return false;
  }
  watched_[wd] = path;
  return true;
}

bool ZemdbdTree::keep_dir(const std::string &dir, int *fd) {
  // Made anew when full: the watches of the directories dropped go too.
  if (kept_.size() >= kKeptDirs || watched_.size() >= kKeptDirs * 32)
    forget_dirs();
  if (watch_fd_ < 0) {
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0) {
      if (errno == ENOSYS) watching_ = false;
      return false;
    }
    if (!watch_dir(fd_, std::string())) {
      forget_dirs();
      return false;
    }
  }
  // A step at a time, none of them a link, each watched before it is found
  // still at its name in the one above it: from then on a change is told.
  int cur = fd_;
  bool ok = true;
  size_t pos = 0;
  while (ok && pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string part = dir.substr(pos, slash - pos);
    const int next = openat(cur, part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat named, held;
    ok = next >= 0 && watch_dir(next, dir.substr(0, slash)) &&
         fstatat(cur, part.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(next, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
    if (cur != fd_) close(cur);
    cur = next;
    pos = slash + 1;
  }
  if (!ok) {
    // Not there (as the resolution will say), or no watch: the watches
    // set stay, bounded above, and tell at most of a change.
    if (cur >= 0 && cur != fd_) close(cur);
    return false;
  }
  // And nothing told meanwhile: the whole way was there at once.
  if (!dirs_unchanged()) {
    close(cur);
    forget_dirs(true);
    return false;
  }
  // Types learnt before the watches were set may be of files gone since.
  const std::string below = dir + "/";
  for (auto t = types_.begin(); t != types_.end();)
    t = t->first.compare(0, below.size(), below) == 0 ? types_.erase(t)
                                                      : std::next(t);
  kept_.push_back(KeptDir{dir, cur});
  *fd = cur;
  return true;
}

int ZemdbdTree::open_dir(const std::string &dir, int *fd, bool *owned) {
  *owned = false;
  if (dir.empty()) {
    *fd = fd_;
    return 0;
  }
  if ((*fd = kept_dir(dir)) >= 0) return 0;
  // Resolved lately: kept from now on, when it can be.
  bool again = false;
  if (watching_) {
    for (const std::string &r : resolved_) again = again || r == dir;
    if (again && keep_dir(dir, fd)) return 0;
  }
  if (int rc = resolve_dir(dir, fd)) return rc;
  *owned = true;
  if (watching_ && !again) {
    resolved_[next_resolved_] = dir;
    next_resolved_ = (next_resolved_ + 1) % kKeptDirs;
  }
  return 0;
}

int ZemdbdTree::resolve_dir(const std::string &dir, int *fd) {
  if (openat2_) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = kResolve;
    long r = syscall(SYS_openat2, fd_, dir.c_str(), &how, sizeof(how));
    if (r >= 0) {
      *fd = static_cast<int>(r);
      return 0;
    }
    if (errno != ENOSYS && errno != EPERM) return errno;
    // An older kernel, or a filter that does not know the call.
    openat2_ = false;
  }
  // One component at a time, none of them a link.
  int cur = fd_;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string part = dir.substr(pos, slash - pos);
    int next = openat(cur, part.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    if (cur != fd_) close(cur);
    if (next < 0) return error;
    cur = next;
    pos = slash + 1;
  }
  *fd = cur;
  return 0;
}

int ZemdbdTree::stat_entry(const std::string &path, struct stat *st) {
  std::string dir, entry;
  zemdbd_split_path(path, &dir, &entry);
  Dir d;
  if (int rc = open_dir(dir, &d.fd, &d.owned)) return no_node(rc);
  if (fstatat(d.fd, entry.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
    return no_node(errno);
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) return ENOENT;
  return 0;
}

bool ZemdbdTree::is_node(const std::string &path) {
  Dir d;
  return open_dir(path, &d.fd, &d.owned) == 0;
}

int ZemdbdTree::read_type(int dirfd, const std::string &path,
                          const std::string &entry, uint8_t *type) {
  auto known = types_.find(path);
  if (known != types_.end()) {
    *type = known->second;
    return 0;
  }
  type_at(dirfd, path, entry, -1, type);
  remember(path, *type);
  return 0;
}

void ZemdbdTree::remember(const std::string &path, uint8_t type) {
  if (types_.size() >= kMaxKnownTypes) types_.clear();
  types_[path] = type;
}

namespace {
std::string sysctl_name(const std::string &path) {
  std::string name = path;
  for (char &c : name)
    if (c == '/') c = '.';
  return name;
}
}  // namespace

void ZemdbdTree::type_at(int dirfd, const std::string &path,
                         const std::string &entry, int file_fd,
                         uint8_t *type) {
  ZemdbdScanFindings found;
  zemdbd_scan_type(dirfd, path, entry.c_str(), file_fd, type, &found);
  for (const ZemdbdScanFindings::Damaged &d : found.damaged)
    named_damaged(d.path, d.problem);
  // The code of an older daemon gets its side entry now, before a value
  // write (a new file) could lose it.
  for (const ZemdbdScanFindings::Legacy &l : found.legacy) {
    const int rc = write_type(dirfd, entry, l.type, false);
    if (rc != 0 && rc != EEXIST)
      log_warn("cannot keep the type of %s", sysctl_name(path).c_str());
  }
}

void ZemdbdTree::named_damaged(const std::string &path, const char *problem) {
  // Said once, naming it; the attribute is served as type 0, as one
  // without a side entry is.
  if (bad_sides_.size() < kMaxKnownTypes && bad_sides_.insert(path).second) {
    std::string dir, entry;
    zemdbd_split_path(path, &dir, &entry);
    log_warnx("%s: its type code's entry %s is %s: read as type 0",
              sysctl_name(path).c_str(), side_name(entry).c_str(), problem);
  }
}

int ZemdbdTree::write_type(int dirfd, const std::string &entry, uint8_t type,
                           bool replace) {
  char text[4];
  text[zemdb_linux_type_text(type, text)] = '\0';
  const std::string side = side_name(entry);
  // A symbolic link whose text is the code: kept in the inode where the
  // file system can (tmpfs), read with readlinkat(2), never followed.
  // symlinkat(2) refuses an existing name.
  if (!replace) return symlinkat(text, dirfd, side.c_str()) == 0 ? 0 : errno;
  char tmp[64];
  int rc = -1;
  for (int attempt = 0; attempt < 100 && rc != 0; attempt++) {
    snprintf(tmp, sizeof(tmp), "%s%lu", kZemdbdTempPrefix, ++temp_counter_);
    rc = symlinkat(text, dirfd, tmp);
    if (rc != 0 && errno != EEXIST) return errno;
  }
  if (rc != 0) return errno;
  // rename(2) replaces what is at the name, never what a link leads to.
  if (renameat(dirfd, tmp, dirfd, side.c_str()) != 0) {
    const int error = errno;
    unlinkat(dirfd, tmp, 0);
    return error;
  }
  return 0;
}

int ZemdbdTree::attribute_at(int dirfd, const std::string &path,
                             const std::string &entry, uint8_t *type) {
  struct stat st;
  if (fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return no_node(errno);
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENOENT;
  return read_type(dirfd, path, entry, type);
}

int ZemdbdTree::attribute_type(const std::string &path, uint8_t *type) {
  std::string dir, entry;
  zemdbd_split_path(path, &dir, &entry);
  if (entry.empty() || entry.find('.') != std::string::npos) return ENOENT;
  Dir d;
  if (int rc = open_dir(dir, &d.fd, &d.owned)) return no_node(rc);
  return attribute_at(d.fd, path, entry, type);
}

int ZemdbdTree::make_node(const std::string &path) {
  std::string dir, entry;
  zemdbd_split_path(path, &dir, &entry);
  Dir d;
  if (int rc = open_dir(dir, &d.fd, &d.owned)) return no_node(rc);
  // mkdirat(2) never follows a link at the name; EEXIST for any entry.
  if (mkdirat(d.fd, entry.c_str(), 0755) != 0) return errno;
  return 0;
}

int ZemdbdTree::put_file(int dirfd, const std::string &name, const void *data,
                         size_t length, bool replace) {
  if (!replace && tmpfile_) {
    // A file without a name until it is finished, then linked in, which
    // refuses an existing name.  Nothing is left behind, whenever the daemon
    // dies.
    int fd = openat(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    if (fd >= 0) {
      int error = write_all(fd, data, length);
      if (error == 0) {
        if (link_empty_path_ &&
            linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) {
          // linked
        } else if (link_empty_path_ && errno != ENOENT) {
          error = errno;  // EEXIST: the name exists
        } else {
          // Without CAP_DAC_READ_SEARCH linkat refuses AT_EMPTY_PATH with
          // ENOENT (the directory is there: it was just opened): the same
          // link through /proc, from now on.
          char self[64];
          snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
          if (linkat(AT_FDCWD, self, dirfd, name.c_str(), AT_SYMLINK_FOLLOW) ==
              0)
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
  char tmp[64];
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    snprintf(tmp, sizeof(tmp), "%s%lu", kZemdbdTempPrefix, ++temp_counter_);
    fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;
  int error = write_all(fd, data, length);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    // rename(2) replaces a link at the name, never what it leads to.
    int rc;
    if (replace) {
      rc = renameat(dirfd, tmp, dirfd, name.c_str());
    } else {
      rc = renameat2(dirfd, tmp, dirfd, name.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: link(2) refuses an
        // existing name as well, and the temporary is unlinked below.
        rc = linkat(dirfd, tmp, dirfd, name.c_str(), 0);
        if (rc == 0) {
          unlinkat(dirfd, tmp, 0);
          return 0;
        }
      }
    }
    if (rc != 0) error = errno;
  }
  if (error != 0) unlinkat(dirfd, tmp, 0);
  return error;
}

int ZemdbdTree::create_attribute(const std::string &dir,
                                 const std::string &entry, const void *data,
                                 size_t length, uint8_t type) {
  Dir d;
  if (int rc = open_dir(dir, &d.fd, &d.owned)) return no_node(rc);
  // The type first: the attribute is never seen without it.  Its link
  // refuses a side entry that is there: the attribute's, or an orphan (a
  // creation or removal cut short) that gives way.
  int error = write_type(d.fd, entry, type, false);
  if (error == EEXIST) {
    struct stat st;
    if (fstatat(d.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return EEXIST;
    if (errno != ENOENT) return errno;
    error = write_type(d.fd, entry, type, true);
  }
  if (error != 0) return error;
  error = put_file(d.fd, entry, data, length, false);
  if (error != 0) {
    // Any entry of that name (EEXIST) keeps its own type, or none.
    unlinkat(d.fd, side_name(entry).c_str(), 0);
    return error;
  }
  remember(dir.empty() ? entry : dir + "/" + entry, type);
  return 0;
}

int ZemdbdTree::write_attribute(const std::string &path, const void *data,
                                size_t length, uint8_t *type) {
  std::string dir, entry;
  zemdbd_split_path(path, &dir, &entry);
  if (entry.empty() || entry.find('.') != std::string::npos) return ENOENT;
  Dir d;
  if (int rc = open_dir(dir, &d.fd, &d.owned)) return no_node(rc);
  // The entry is looked at even in a kept directory whose type code is
  // known: the rename below would replace a link or FIFO renamed over the
  // attribute by hand as it replaces a file, and no watch tells that apart
  // from this daemon's own last write (inotify folds a rename to the name
  // into the alike event of the one before).
  if (int rc = attribute_at(d.fd, path, entry, type)) return rc;
  return put_file(d.fd, entry, data, length, true);
}

namespace {
// Whether the regular file name in dirfd holds exactly length bytes of data.
bool holds(int dirfd, const std::string &name, const void *data,
           size_t length) {
  int fd = openat(dirfd, name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string bytes(length + 1, '\0');
  const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<size_t>(st.st_size) == length &&
                    read(fd, &bytes[0], bytes.size()) ==
                        static_cast<ssize_t>(length) &&
                    memcmp(bytes.data(), data, length) == 0;
  close(fd);
  return same;
}
}  // namespace

int ZemdbdTree::put_builtin(const std::string &dir, const std::string &entry,
                            const void *data, size_t length, uint8_t type) {
  Dir d;
  if (int rc = open_dir(dir, &d.fd, &d.owned)) return rc;
  remember(dir.empty() ? entry : dir + "/" + entry, type);
  // What is right already is not written again: a start on a full file
  // system needs no free block.
  uint8_t kept = 0;
  const char *problem = nullptr;
  if (zemdb_linux_read_type_side(d.fd, side_name(entry).c_str(), &kept,
                                 &problem) != ZEMDB_TYPE_SIDE_LINK ||
      kept != type) {
    if (int rc = write_type(d.fd, entry, type, true)) return rc;
  }
  if (holds(d.fd, entry, data, length)) return 0;
  return put_file(d.fd, entry, data, length, true);
}

int ZemdbdTree::remove(const std::string &path) {
  std::string dir, entry;
  zemdbd_split_path(path, &dir, &entry);
  Dir d;
  if (int rc = open_dir(dir, &d.fd, &d.owned)) return no_node(rc);
  struct stat st;
  if (fstatat(d.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return no_node(errno);
  if (S_ISDIR(st.st_mode)) {
    if (unlinkat(d.fd, entry.c_str(), AT_REMOVEDIR) != 0)
      return errno == EEXIST ? ENOTEMPTY : errno;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return ENOENT;
  if (unlinkat(d.fd, entry.c_str(), 0) != 0) return errno;
  types_.erase(path);
  // The name is gone; a side entry left by a failure here is an orphan that
  // the next start removes, and a new attribute of the name replaces.
  if (unlinkat(d.fd, side_name(entry).c_str(), 0) != 0 && errno != ENOENT)
    log_warn("cannot remove the type of %s", path.c_str());
  return 0;
}

int ZemdbdTree::make_dirs(const std::string &path) {
  int cur = fd_;
  int error = 0;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    // An existing entry must be a directory, and no link to one.
    if (mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = errno;
      break;
    }
    int next = openat(cur, part.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      error = errno;
      break;
    }
    if (cur != fd_) close(cur);
    cur = next;
    pos = slash + 1;
  }
  if (cur != fd_) close(cur);
  return error;
}

void ZemdbdTree::clean() {
  ZemdbdScanFindings found;
  zemdbd_scan_tree(fd_, [](const ZemdbdScanEntry &) { return true; }, &found);
  tidy(found);
}

void ZemdbdTree::tidy(const ZemdbdScanFindings &found) {
  // What no daemon makes: every read of the tree passes it by as no entry,
  // and it is said once here, by name.
  for (const ZemdbdScanFindings::Foreign &f : found.foreign)
    log_warnx("%s: %s, no node or attribute: left out",
              sysctl_name(f.path).c_str(), f.what);
  for (const ZemdbdScanFindings::Damaged &d : found.damaged)
    named_damaged(d.path, d.problem);
  const size_t type_len = strlen(kZemdbdTypePrefix);
  std::string dir, entry;
  // Each found by a walk that may have run while the tree changed: what is
  // done to it is decided on what is there now.
  for (const ZemdbdScanFindings::Legacy &l : found.legacy) {
    zemdbd_split_path(l.path, &dir, &entry);
    Dir d;
    struct stat st;
    if (open_dir(dir, &d.fd, &d.owned) != 0 ||
        fstatat(d.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_dev != l.dev || st.st_ino != l.ino)
      continue;  // replaced or removed since: its side entry was made then
    const int rc = write_type(d.fd, entry, l.type, false);
    if (rc != 0 && rc != EEXIST)
      log_warn("cannot keep the type of %s", sysctl_name(l.path).c_str());
  }
  for (const std::string &path : found.leftovers) {
    zemdbd_split_path(path, &dir, &entry);
    Dir d;
    if (open_dir(dir, &d.fd, &d.owned) != 0) continue;
    if (entry.compare(0, type_len, kZemdbdTypePrefix) == 0) {
      // A side entry without its attribute: one made since has it again.
      struct stat st;
      const std::string attribute = entry.substr(type_len);
      if (!attribute.empty() &&
          (fstatat(d.fd, attribute.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
               ? S_ISREG(st.st_mode)
               : errno != ENOENT))
        continue;
    }
    // A temporary is this daemon's only within a request: one found
    // between two is left.
    if (unlinkat(d.fd, entry.c_str(), 0) != 0 && errno != ENOENT)
      log_warn("cannot remove %s", path.c_str());
  }
}
