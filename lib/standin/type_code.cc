// type_code.cc: reading an attribute's type code from its side entry.
#include "standin/type_code.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "standin/layout.h"
#include "standin/retry.h"

namespace {

// "0" to "255", then exactly the terminator (none, or "\n" for a file).
bool parse(const char *text, size_t n, bool newline, uint8_t *type) {
  // At most three digits are read, so value stays below 1000: "300" fails the range test, and
  // "1000" leaves a digit over and fails the length test.
  unsigned value = 0;
  size_t i = 0;
  for (; i < n && i < 3 && text[i] >= '0' && text[i] <= '9'; i++)
    value = value * 10 + unsigned(text[i] - '0');
  if (i == 0 || value > 255) return false;
  // The length is compared first, so text[i] is read only within the n bytes.
  if (newline ? !(i + 1 == n && text[i] == '\n') : i != n) return false;
  *type = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

extern "C" {

enum zemdb_type_side zemdb_linux_read_type_side(int dirfd, const char *side,
                                                uint8_t *type,
                                                const char **problem) {
  *type = 0;
  *problem = nullptr;
  // Larger than the longest valid text, the four bytes of "200\n", so an overlong entry still
  // shows surplus bytes and is refused.
  char buf[8];
  ssize_t n = readlinkat(dirfd, side, buf, sizeof(buf));
  if (n >= 0) {
    if (parse(buf, size_t(n), false, type)) return ZEMDB_TYPE_SIDE_LINK;
    *problem = "no type code from 0 to 255";
    return ZEMDB_TYPE_SIDE_DAMAGED;
  }
  if (errno == ENOENT) return ZEMDB_TYPE_SIDE_NONE;
  // readlinkat gives EINVAL for an entry that exists but is no link; only then is the file form
  // tried.
  if (errno != EINVAL) {
    *problem = strerror(errno);
    return ZEMDB_TYPE_SIDE_DAMAGED;
  }
  // No link: the regular file an earlier daemon wrote, or no entry of ours.
  const int fd =
      openat(dirfd, side, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ZEMDB_TYPE_SIDE_NONE;  // gone meanwhile
    *problem = errno == ENXIO ? "a socket" : strerror(errno);
    return ZEMDB_TYPE_SIDE_DAMAGED;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO, which is then turned away here before
  // anything is read.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *problem = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *problem = S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
  } else if ((n = zemdb_retry([&] { return read(fd, buf, sizeof(buf)); })) < 0) {
    *problem = strerror(errno);
  } else if (n == 0) {
    *problem = "empty";
  } else if (!parse(buf, size_t(n), true, type)) {
    *problem = "no type code from 0 to 255";
  }
  close(fd);
  return *problem == nullptr ? ZEMDB_TYPE_SIDE_FILE : ZEMDB_TYPE_SIDE_DAMAGED;
}

enum zemdb_type_side zemdb_linux_read_type(int dirfd, const char *entry,
                                           int file_fd, uint8_t *type,
                                           const char **problem) {
  const std::string side = std::string(kZemdbdTypePrefix) + entry;
  const enum zemdb_type_side kind =
      zemdb_linux_read_type_side(dirfd, side.c_str(), type, problem);
  // DAMAGED returns here too, so a broken side entry is reported and not hidden by an older
  // extended attribute.
  if (kind != ZEMDB_TYPE_SIDE_NONE) return kind;
  int fd = file_fd;
  if (fd < 0)
    fd = openat(dirfd, entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kind;
  uint8_t legacy = 0;
  // Only a value of exactly one byte counts: a longer one fails with ERANGE, an empty one returns
  // 0.
  const bool found = fgetxattr(fd, kZemdbdTypeXattr, &legacy, 1) == 1 && legacy != 0;
  // A descriptor passed in stays open for the caller.
  if (fd != file_fd) close(fd);
  if (!found) return kind;
  *type = legacy;
  return ZEMDB_TYPE_SIDE_XATTR;
}

size_t zemdb_linux_type_text(uint8_t type, char *text) {
  size_t n = 0;
  // The tests look at type and not at the digit, so inner zeros stay: 105 gives '1', then 10 % 10
  // = '0', then '5'.
  if (type >= 100) text[n++] = char('0' + type / 100);
  if (type >= 10) text[n++] = char('0' + type / 10 % 10);
  text[n++] = char('0' + type % 10);
  return n;
}

}  // extern "C"
