// root.cc: the walk that decides whether a system root can be trusted,
// and the connection to a socket under it (standin/root.h).
#include "standin/root.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "standin/retry.h"

namespace {

// Paths on the stack in buffers of this size; a longer one is refused.
constexpr size_t kPathMax = 4096;
constexpr size_t kNameMax = NAME_MAX;  // of one component
// As the kernel's bound on links in one resolution.
constexpr int kMaxLinks = 40;

bool owner_trusted(const struct stat &st, uid_t uid) {
  return st.st_uid == 0 || st.st_uid == uid;
}

// The group bit counts as much as the other bit: 0775 & 022 leaves 020, so true; 0755 leaves 0.
bool others_may_write(const struct stat &st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A directory of the walk: its descriptor, status, and the path it was
// reached by (for the reason given).
struct WalkDir {
  int fd = -1;
  struct stat st;
  char path[kPathMax];
};

// Serves both the start and the jump an absolute link makes. A failed open leaves fd at -1, so
// nothing is closed twice.
bool walk_top(WalkDir *d) {
  if (d->fd >= 0) close(d->fd);
  d->fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // "/" is kept as an empty path, so that appending a component gives "/etc" and not "//etc"; say
  // prints it as "/".
  d->path[0] = '\0';
  return d->fd >= 0 && fstat(d->fd, &d->st) == 0;
}

// Holds the caller's why buffer without owning it. The buffer is emptied at construction, so a
// verdict without a reason, such as ZEMDB_ROOT_MISSING, leaves an empty string.
class Walk {
 public:
  Walk(char *why, size_t size) : why_(why), size_(size) {
    if (why_ != nullptr && size_ > 0) why_[0] = '\0';
  }
  enum zemdb_root_verdict refuse(const char *where, const char *reason) {
    say(where, reason);
    return ZEMDB_ROOT_REFUSED;
  }
  enum zemdb_root_verdict fail(const char *where, const char *reason) {
    say(where, reason);
    return ZEMDB_ROOT_FAILED;
  }

 private:
  void say(const char *where, const char *reason) {
    if (why_ != nullptr && size_ > 0)
      snprintf(why_, size_, "%s: %s", where[0] ? where : "/", reason);
  }
  char *why_;
  size_t size_;
};

// cur is the last directory reached and rest the text still to resolve; a round takes one
// component and either moves cur to it or splices a link's target into rest. Whatever the verdict,
// cur.fd may be open on return and is the caller's to close.
enum zemdb_root_verdict walk(const char *path, uid_t uid, bool make,
                             WalkDir &cur, Walk &w) {
  char rest[kPathMax];
  if (path[0] != '/') return w.fail(path, "not an absolute path");
  if (strlen(path) >= sizeof(rest)) return w.fail(path, strerror(ENAMETOOLONG));
  strcpy(rest, path);
  if (!walk_top(&cur)) return w.fail("/", strerror(errno));
  if (!owner_trusted(cur.st, uid)) return w.refuse("/", "belongs to another user");
  int links = 0;
  size_t pos = 0;
  for (;;) {
    while (rest[pos] == '/') pos++;
    if (rest[pos] == '\0') break;
    size_t end = pos;
    while (rest[end] != '/' && rest[end] != '\0') end++;
    char name[kNameMax + 1];
    const size_t nlen = end - pos;
    if (nlen > kNameMax) return w.fail(cur.path, strerror(ENAMETOOLONG));
    memcpy(name, rest + pos, nlen);
    name[nlen] = '\0';
    pos = end;
    if (strcmp(name, ".") == 0) continue;
    char where[kPathMax];
    if (snprintf(where, sizeof(where), "%s/%s", cur.path, name) >=
        static_cast<int>(sizeof(where)))
      return w.fail(cur.path, strerror(ENAMETOOLONG));
    const bool up = strcmp(name, "..") == 0;
    // Whoever may write cur could swap the entry about to be looked up. A sticky directory such as
    // a 1777 /tmp passes because the entry's owner is tested below; ".." is exempt, as nobody can
    // replace it.
    if (!up && others_may_write(cur.st) && (cur.st.st_mode & S_ISVTX) == 0)
      return w.refuse(cur.path, "others may write there");
    struct stat st;
    if (fstatat(cur.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return w.fail(where, strerror(errno));
      if (!make || up) return ZEMDB_ROOT_MISSING;
      // Ours from the start; one made meanwhile is checked as any other.
      if (mkdirat(cur.fd, name, 0755) != 0 && errno != EEXIST)
        return w.fail(where, strerror(errno));
      if (fstatat(cur.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return w.fail(where, strerror(errno));
    }
    if (!owner_trusted(st, uid)) return w.refuse(where, "belongs to another user");
    if (S_ISLNK(st.st_mode)) {
      // The link's target takes its place in what is left to walk.
      char target[kPathMax];
      ssize_t tlen = readlinkat(cur.fd, name, target, sizeof(target));
      const size_t left = strlen(rest + pos);
      // The 41st link fails. A target that fills its buffer may have been cut short, but then tlen
      // is 4096 and the sum exceeds rest, so a truncated target is never walked.
      if (++links > kMaxLinks || tlen <= 0 ||
          static_cast<size_t>(tlen) + left + 1 > sizeof(rest))
        return w.fail(where, strerror(ELOOP));
      // The tail moves first, with its NUL, because the target may overwrite it. With rest
      // "/a/b/c" and b linking to "x/y", pos is 4 and rest becomes "x/y/c".
      memmove(rest + tlen, rest + pos, left + 1);
      memcpy(rest, target, static_cast<size_t>(tlen));
      pos = 0;
      if (target[0] == '/' && !walk_top(&cur)) return w.fail("/", strerror(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return w.fail(where, strerror(ENOTDIR));
    int next = openat(cur.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now;
    // The name could come to mean another directory between fstatat and openat. Equal inode and
    // device numbers tie the descriptor to the entry whose owner was tested.
    if (next < 0 || fstat(next, &now) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev) {
      if (next >= 0) close(next);
      return w.refuse(where, "changed while it was checked");
    }
    close(cur.fd);
    cur.fd = next;
    cur.st = now;
    memcpy(cur.path, where, sizeof(cur.path));
  }
  // The sticky bit does not help here: a 1777 directory may be passed through but not be the
  // result.
  if (others_may_write(cur.st)) return w.refuse(cur.path, "others may write there");
  return ZEMDB_ROOT_TRUSTED;
}

}  // namespace

extern "C" enum zemdb_root_verdict zemdb_linux_walk_root(const char *path,
                                                          uid_t uid, bool make,
                                                          int *fd, char *why,
                                                          size_t size) {
  WalkDir cur;
  Walk w(why, size);
  const enum zemdb_root_verdict v = walk(path, uid, make, cur, w);
  // On success the descriptor passes to the caller; otherwise, also when fd is null, it is closed
  // with errno kept.
  if (v == ZEMDB_ROOT_TRUSTED && fd != nullptr) {
    *fd = cur.fd;
  } else if (cur.fd >= 0) {
    int serrno = errno;
    close(cur.fd);
    errno = serrno;
  }
  return v;
}

extern "C" int zemdb_linux_connect(const char *path) {
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  const size_t len = strlen(path);
  int dirfd = -1;
  // The NUL must fit too: with Linux's 108-byte sun_path, 107 characters are copied directly and
  // 108 go through the directory.
  if (len < sizeof(sun.sun_path)) {
    memcpy(sun.sun_path, path, len + 1);
  } else {
    const char *slash = strrchr(path, '/');
    char dir[kPathMax];
    const size_t dlen = slash ? static_cast<size_t>(slash - path) : 0;
    if (slash == nullptr || dlen >= sizeof(dir)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(dir, path, dlen);
    dir[dlen] = '\0';
    dirfd = open(dlen ? dir : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    // With dirfd 5 and a last component "sock" the address is "/proc/self/fd/5/sock". This needs
    // /proc mounted, and a long last component can still be too much.
    const int n = snprintf(sun.sun_path, sizeof(sun.sun_path),
                           "/proc/self/fd/%d/%s", dirfd, slash + 1);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(sun.sun_path)) {
      close(dirfd);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const int rc = s < 0 ? -1 : zemdb_retry([&] {
    return connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun));
  });
  // dirfd stays open until connect returns, since the address leads through it. errno is saved
  // first because either close may change it.
  const int serrno = errno;
  if (dirfd >= 0) close(dirfd);
  if (rc != 0 && s >= 0) close(s);
  errno = serrno;
  return rc == 0 ? s : -1;
}
