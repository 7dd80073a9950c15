// scan.h: a walk of the tree that only reads it, through descriptors of its
// own: the clean-up at start and the read index's build, which runs on a
// thread of its own while the daemon serves and changes the tree.
#ifndef ZEMDBD_SCAN_H
#define ZEMDBD_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// What a walk found that the daemon acts on (ZemdbdTree::tidy): it changes
// nothing and logs nothing itself.  Paths are under the tree.  Each list
// holds at most kZemdbdScanFindingsMax; the next start finds the rest.
inline constexpr size_t kZemdbdScanFindingsMax = 65536;
struct ZemdbdScanFindings {
  // What a killed daemon left: temporaries, and side entries without their
  // attribute (a regular file of that name), a creation or removal cut
  // short.
  std::vector<std::string> leftovers;
  // Entries no daemon makes (a link, FIFO, socket or device), which every
  // read passes by: path and what it is.
  struct Foreign {
    std::string path;
    const char *what;
  };
  std::vector<Foreign> foreign;
  // Attributes whose side entry is damaged (read as type 0).
  struct Damaged {
    std::string path;
    const char *problem;  // a static text
  };
  std::vector<Damaged> damaged;
  // Attributes of a tree of an older daemon, whose type code is in an
  // extended attribute of the file (its inode) and not yet in a side entry.
  struct Legacy {
    std::string path;
    dev_t dev;
    ino_t ino;
    uint8_t type;
  };
  std::vector<Legacy> legacy;
  // Directories (paths under the tree, "" for its own) holding a side entry
  // that is a regular file (an earlier daemon's, or one whose kind the file
  // system does not tell): its text can change in place, with no change to
  // the directory.  full: there were more than the list holds.
  std::vector<std::string> file_sides;
  bool file_sides_full = false;
};

// A node or an attribute as the walk meets it.
struct ZemdbdScanEntry {
  const std::string &name;  // the full sysctl name
  const std::string &path;  // under the tree
  const char *entry;        // its name in its directory
  int dirfd;                // its directory, open for the walk
  int depth;                // 0: in the tree's own directory
  bool node;
};

// Walks the tree tree_fd (not owned), each directory in one pass as
// getdents64 gives it, every look-up relative to its descriptor, a node
// visited and then walked as it comes: one open directory per level, and 16
// bytes an entry of the directory being read.  Names with a dot, and full
// names over 255 characters, are no part of the database and not visited
// (temporaries and side entries among them, which go to findings when it is
// not null).  visit returns false to stop the walk, which then returns
// ECANCELED; otherwise 0, or the errno of a directory that could not be
// read.
int zemdbd_scan_tree(int tree_fd,
                     const std::function<bool(const ZemdbdScanEntry &)> &visit,
                     ZemdbdScanFindings *findings);

// The type code of the attribute entry (at path) in dirfd, from its side
// entry: a damaged one gives 0 and goes to findings; none gives the code of
// the extended attribute an older daemon kept on the file (file_fd when
// open, -1: opened here), which goes to findings as a legacy one, or else 0.
void zemdbd_scan_type(int dirfd, const std::string &path, const char *entry,
                      int file_fd, uint8_t *type, ZemdbdScanFindings *findings);

// Reads the value and type of the attribute entry (at path) in dirfd: 0;
// ENOENT when it is gone or no regular file (a walk passes it by); or an
// errno.
int zemdbd_scan_attribute(int dirfd, const std::string &path,
                          const char *entry, std::string *value, uint8_t *type,
                          ZemdbdScanFindings *findings);

#endif  // ZEMDBD_SCAN_H
