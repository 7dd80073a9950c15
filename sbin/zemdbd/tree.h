// tree.h: the published tree on disk: nodes as directories, attributes as
// files with their type code in a side entry, every path resolved beneath
// the tree without following a link.
#ifndef ZEMDBD_TREE_H
#define ZEMDBD_TREE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct ZemdbdScanFindings;

// Type codes known without a read, by path under the tree: a fixed table
// of places, two for each path by its hash; a path put where two others
// are takes the place of one.  The strings keep their room, so that putting
// a path allocates nothing once the table has been through a few.
class ZemdbdKnownTypes {
 public:
  // Places: each costs a path and a byte, about a hundred bytes.  Enough
  // for the attributes a program writes over and over; the daemon's
  // memory does not grow with the database (a write of one not known
  // reads its side entry, a few microseconds more).
  static constexpr size_t kPlaces = 4096;

  bool find(const std::string &path, uint8_t *type) const;
  void put(const std::string &path, uint8_t type);
  void put(const std::string &dir, const std::string &entry, uint8_t type);
  void erase(const std::string &path);
  // Forgets the paths that begin with prefix ("": all of them).
  void erase_below(const std::string &prefix);

 private:
  struct Known {
    uint64_t hash = 0;  // of path, compared first
    std::string path;
    uint8_t type = 0;
    bool used = false;
  };
  // The place holding path among the two of hash h (kPlaces: neither);
  // with path null, the one to take for a path not there.
  size_t slot(uint64_t h, const std::string *path) const;
  std::vector<Known> places_;
  std::string scratch_;  // a path being put, swapped into its place
};

// Every path below is a path under the tree ("hw/re/zemdb_present"), made of
// components without '.' (so no "..", and no name outside the database).
// Every call resolves it beneath the tree's descriptor and refuses a link on
// the way or at its end: openat2(2) with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW open per component where the kernel
// has no openat2 (ENOSYS, or EPERM from a filter that does not know it).
// Only this daemon changes the tree, one request at a time.
class ZemdbdTree {
 public:
  enum class Resolve { kOpenat2, kSteps };

  // Directories kept open for use again (see open_dir).
  static constexpr size_t kKeptDirs = 4;

  ZemdbdTree() = default;
  ~ZemdbdTree() { forget_dirs(); }
  ZemdbdTree(const ZemdbdTree &) = delete;
  ZemdbdTree &operator=(const ZemdbdTree &) = delete;

  // The tree's directory (not owned).  For tests: kSteps resolves as where
  // openat2 is missing, tmpfile false makes files as where O_TMPFILE is.
  void attach(int tree_fd, Resolve resolve = Resolve::kOpenat2,
              bool tmpfile = true) {
    forget_dirs();
    fd_ = tree_fd;
    openat2_ = resolve == Resolve::kOpenat2;
    tmpfile_ = tmpfile;
  }

  // 0 with *st for a node or an attribute; ENOENT for nothing, a link or any
  // other kind of file, or a path through an attribute or a link; or the
  // errno of a failed call.
  int stat_entry(const std::string &path, struct stat *st);
  // Whether path is a node (reached without a link): one call where the
  // kernel has openat2.
  bool is_node(const std::string &path);
  // The type code of the attribute at path: 0; EISDIR for a node; ENOENT
  // for anything else or nothing (as stat_entry).  A file whose side entry is
  // missing (no daemon made it) reads as type 0, and so does one whose side
  // entry is damaged (see read_side).
  int attribute_type(const std::string &path, uint8_t *type);

  // Makes the node at path: 0, or EEXIST when any entry has the name (the
  // caller tells a node from an attribute), ENOENT when the parent is no
  // node (missing, a link, a path through an attribute), or an errno.
  int make_node(const std::string &path);
  // Makes the attribute entry in the node dir, holding exactly length bytes
  // of data, with its type: the side entry first, then the file linked in
  // whole.  0; EEXIST when any entry has the name; ENOENT when dir is no node
  // (as make_node); or an errno, with nothing made.
  int create_attribute(const std::string &dir, const std::string &entry,
                       const void *data, size_t length, uint8_t type);
  // Replaces the value of the attribute at path with a finished file
  // renamed over it; its side entry stays.  0 with its type in *type, or as
  // attribute_type, or an errno.
  int write_attribute(const std::string &path, const void *data,
                      size_t length, uint8_t *type);
  // Makes or rewrites a published built-in: its side entry, then its value.
  int put_builtin(const std::string &dir, const std::string &entry,
                  const void *data, size_t length, uint8_t type);
  // Removes the entry at path: an attribute (its file, then its side
  // entry), or an empty node.  0; ENOENT for nothing there (as
  // stat_entry); ENOTEMPTY; or an errno.
  int remove(const std::string &path);
  // mkdir -p of path, mode 0755, refusing links: 0 or an errno (ENOTDIR
  // for an attribute on the way, ELOOP for a link).
  int make_dirs(const std::string &path);

  // At start, before serving: walks the whole tree (zemdbd_scan_tree) and
  // tidies what it found.  The daemon leaves this to the read index's
  // build, whose walk finds the same (ZemdbdIndex::start_build).
  void clean();
  // Acts on what a walk found, rechecking each against the tree as it is
  // now (the walk may have run while the tree changed): removes the
  // temporaries a killed daemon left and side entries without their
  // attribute (a creation or removal cut short); gives an attribute of an
  // older daemon its side entry from its extended attribute; names in the
  // log each entry no daemon makes (a link, FIFO, socket or device), which
  // every read passes by, and each damaged side entry (once).  An attribute
  // without a side entry is left as it is (read as type_at says).
  void tidy(const ZemdbdScanFindings &found);

  // The type code of the attribute entry (full path path) in the directory
  // dirfd, from its side entry, not remembered: for a walk of the whole
  // tree.  file_fd is the attribute's file when open (-1: opened here if
  // needed).  A side entry that is damaged (not a link or regular file
  // with a code from 0 to 255) gives type 0 and is named in the log the
  // first time; none gives the code of the extended attribute an older
  // daemon kept, which then gets its side entry, or else 0.
  void type_at(int dirfd, const std::string &path, const std::string &entry,
               int file_fd, uint8_t *type);

  // The side entry of attribute entry, in the same directory.
  static std::string side_name(const std::string &entry);

  // Closes the kept directories (see open_dir), at each of the loop's
  // sweeps: a daemon at rest holds the descriptors it started with.
  void close_kept_dirs() { forget_dirs(); }

 private:
  // The directory at dir ("" for the tree itself), resolved as above:
  // 0 with *fd (to close when *owned), or ENOENT / ENOTDIR / ELOOP / errno.
  // A directory resolved again soon after (one of the last kKeptDirs
  // resolved) is kept open, with every directory on its way from the tree
  // watched (inotify): it is used without a resolution while none of them
  // has moved, gone or lost an entry since.
  int open_dir(const std::string &dir, int *fd, bool *owned);
  // dir resolved as above, every time: 0 with *fd (to close), or an errno.
  int resolve_dir(const std::string &dir, int *fd);
  // The kept descriptor of dir, or -1.
  int kept_dir(const std::string &dir);
  // Keeps dir open, resolved a step at a time with each step watched and
  // then found still at its name: true with *fd (not to close).
  bool keep_dir(const std::string &dir, int *fd);
  // Watches the directory open as fd, at path under the tree.
  bool watch_dir(int fd, const std::string &path);
  // Whether the watches told of nothing but files removed or renamed away
  // since last read (whose types are then forgotten).
  bool dirs_unchanged();
  // Closes the kept directories and drops their watches; changed: they
  // told of a change (the types known are dropped too).
  void forget_dirs(bool changed = false);
  // Writes a finished file named name into dirfd: replacing what is there,
  // or (replace false) refusing an existing name with EEXIST.
  int put_file(int dirfd, const std::string &name, const void *data,
               size_t length, bool replace);
  // attribute_type of path, whose entry is in dirfd.
  int attribute_at(int dirfd, const std::string &path,
                   const std::string &entry, uint8_t *type);
  // The type of the attribute at path (entry in dirfd): known, or read
  // from its side entry.
  int read_type(int dirfd, const std::string &path, const std::string &entry,
                uint8_t *type);
  int write_type(int dirfd, const std::string &entry, uint8_t type,
                 bool replace);
  // Names path's damaged side entry in the log, the first time.
  void named_damaged(const std::string &path, const char *problem);

  int fd_ = -1;
  bool openat2_ = true;          // until the kernel refuses it
  bool tmpfile_ = true;          // creations use O_TMPFILE (until refused)
  bool link_empty_path_ = true;  // linkat AT_EMPTY_PATH (until refused)
  unsigned long temp_counter_ = 0;
  struct KeptDir {
    std::string path;
    int fd;
  };
  std::vector<KeptDir> kept_;
  std::string resolved_[kKeptDirs];  // the latest directories resolved
  size_t next_resolved_ = 0;
  int watch_fd_ = -1;  // inotify: the watches of the kept directories
  std::unordered_map<int, std::string> watched_;  // by watch, its path
  bool watching_ = true;  // until inotify or /proc/self/fd fails
  // The type codes read or written, by path: only this daemon changes the
  // tree, and a side entry changes only with its attribute's creation.
  ZemdbdKnownTypes types_;
  // The side entries named in the log as read as type 0.
  std::unordered_set<std::string> bad_sides_;
};

// The path of a directory and an entry under the tree: dir "" is the tree.
void zemdbd_split_path(const std::string &path, std::string *dir,
                       std::string *entry);

#endif  // ZEMDBD_TREE_H
