// scan.cc: the read-only walk of the tree, and the reading of one
// attribute's value and type code, with no state but the caller's.
#include "scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "standin/layout.h"
#include "standin/retry.h"
#include "standin/type_code.h"
#include "libzemdb/zemdb_record.h"

namespace {

// Deepest directory the walk descends into: a name of 255 characters has
// at most 128 components.
constexpr int kMaxDepth = 130;

uint64_t name_hash(std::string_view s) {
  return std::hash<std::string_view>()(s);
}

template <class T>
void note(std::vector<T> *list, T &&item) {
  if (list->size() < kZemdbdScanFindingsMax) list->push_back(std::move(item));
}

const char *foreign_kind(unsigned char kind) {
  return kind == DT_LNK    ? "a symbolic link"
         : kind == DT_FIFO ? "a FIFO"
         : kind == DT_SOCK ? "a socket"
                           : "a device";
}

struct Walk {
  const std::function<bool(const ZemdbdScanEntry &)> &visit;
  ZemdbdScanFindings *findings;
  std::string path, name;

  int dir(int fd, int depth, bool in_database);
};

// The directory open as fd (taken: closed here), at path (empty: the tree)
// and of full name name.  in_database: its name is short enough for its
// entries to be visited.
int Walk::dir(int fd, int depth, bool in_database) {
  if (depth > kMaxDepth) {
    close(fd);
    return 0;
  }
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  const size_t temp_len = strlen(kZemdbdTempPrefix);
  const size_t type_len = strlen(kZemdbdTypePrefix);
  const size_t path_len = path.size(), name_len = name.size();
  // The hashes of the regular files' names and of the names side entries
  // are for: a side entry whose attribute is not among the files is a
  // leftover, found once the whole directory is read.
  std::vector<uint64_t> files, sides;
  bool file_sides = false;  // one noted in findings
  int error = 0;
  for (;;) {
    errno = 0;
    const struct dirent *e = readdir(d);
    if (e == nullptr) {
      error = errno;
      break;
    }
    const char *entry = e->d_name;
    if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0')))
      continue;
    if (strncmp(entry, kZemdbdTempPrefix, temp_len) == 0) {
      if (findings != nullptr)
        note(&findings->leftovers,
             path_len > 0 ? path + "/" + entry : std::string(entry));
      continue;
    }
    if (strncmp(entry, kZemdbdTypePrefix, type_len) == 0) {
      if (findings != nullptr) {
        sides.push_back(name_hash(entry + type_len));
        if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && !file_sides) {
          file_sides = true;
          if (findings->file_sides.size() < kZemdbdScanFindingsMax)
            findings->file_sides.push_back(path);
          else
            findings->file_sides_full = true;
        }
      }
      continue;
    }
    // Other entries with a dot are no part of the database.
    if (strchr(entry, '.') != nullptr) continue;
    unsigned char kind = e->d_type;
    if (kind == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = S_ISDIR(st.st_mode)    ? DT_DIR
             : S_ISREG(st.st_mode)  ? DT_REG
             : S_ISLNK(st.st_mode)  ? DT_LNK
             : S_ISFIFO(st.st_mode) ? DT_FIFO
             : S_ISSOCK(st.st_mode) ? DT_SOCK
                                    : DT_CHR;
    }
    if (kind == DT_REG && findings != nullptr) files.push_back(name_hash(entry));
    const size_t entry_len = strlen(entry);
    const bool visible = in_database && name_len + (name_len > 0) + entry_len <=
                                            ZEMDB_MAX_NAME_LENGTH;
    if (path_len > 0) path += '/';
    path += entry;
    if (name_len > 0) name += '.';
    name += entry;
    const ZemdbdScanEntry se{name, path, entry, dirfd(d), depth, kind == DT_DIR};
    if (kind == DT_DIR) {
      if (visible && !visit(se)) error = ECANCELED;
      // Walked for its leftovers even when its names are too long.
      int sub = error == 0 ? openat(dirfd(d), entry, O_RDONLY | O_DIRECTORY |
                                                         O_NOFOLLOW | O_CLOEXEC)
                           : -1;
      if (sub >= 0)
        error = dir(sub, depth + 1, visible);
      else if (error == 0 && errno != ENOENT && errno != ENOTDIR &&
               errno != ELOOP)
        error = errno;
    } else if (kind == DT_REG) {
      if (visible && !visit(se)) error = ECANCELED;
    } else if (findings != nullptr) {
      note(&findings->foreign, ZemdbdScanFindings::Foreign{path, foreign_kind(kind)});
    }
    path.resize(path_len);
    name.resize(name_len);
    if (error != 0) break;
  }
  if (error == 0 && !sides.empty()) {
    std::sort(files.begin(), files.end());
    bool orphans = false;
    for (uint64_t h : sides)
      orphans = orphans || !std::binary_search(files.begin(), files.end(), h);
    // Seldom: a second pass names them (those whose hash no file has).
    if (orphans) {
      rewinddir(d);
      while (const struct dirent *e = readdir(d)) {
        const char *entry = e->d_name;
        if (strncmp(entry, kZemdbdTypePrefix, type_len) != 0 ||
            std::binary_search(files.begin(), files.end(),
                               name_hash(entry + type_len)))
          continue;
        note(&findings->leftovers,
             path_len > 0 ? path + "/" + entry : std::string(entry));
      }
    }
  }
  closedir(d);
  return error;
}

}  // namespace

int zemdbd_scan_tree(int tree_fd,
                     const std::function<bool(const ZemdbdScanEntry &)> &visit,
                     ZemdbdScanFindings *findings) {
  const int fd = openat(tree_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Walk w{visit, findings, {}, {}};
  return w.dir(fd, 0, true);
}

void zemdbd_scan_type(int dirfd, const std::string &path, const char *entry,
                      int file_fd, uint8_t *type, ZemdbdScanFindings *findings) {
  const char *problem = nullptr;
  const enum zemdb_type_side kind =
      zemdb_linux_read_type(dirfd, entry, file_fd, type, &problem);
  if (findings == nullptr) return;
  if (kind == ZEMDB_TYPE_SIDE_DAMAGED) {
    note(&findings->damaged, ZemdbdScanFindings::Damaged{path, problem});
  } else if (kind == ZEMDB_TYPE_SIDE_XATTR) {
    // The code of an older daemon, to get its side entry; the file is
    // checked against the tree again before it does.
    struct stat st;
    if (file_fd >= 0 ? fstat(file_fd, &st) == 0
                     : fstatat(dirfd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0)
      note(&findings->legacy,
           ZemdbdScanFindings::Legacy{path, st.st_dev, st.st_ino, *type});
  }
}

int zemdbd_scan_attribute(int dirfd, const std::string &path,
                          const char *entry, std::string *value, uint8_t *type,
                          ZemdbdScanFindings *findings) {
  const int fd =
      openat(dirfd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? ENOENT : errno;
  value->clear();
  char buf[8192];
  int error = 0;
  for (;;) {
    const ssize_t n = zemdb_retry([&] { return read(fd, buf, sizeof(buf)); });
    if (n < 0) {
      error = errno == EISDIR ? ENOENT : errno;
      break;
    }
    value->append(buf, static_cast<size_t>(n));
    // A regular file's read returns less than asked only at its end.
    if (static_cast<size_t>(n) < sizeof(buf)) break;
  }
  *type = 0;
  if (error == 0) zemdbd_scan_type(dirfd, path, entry, fd, type, findings);
  close(fd);
  return error;
}
