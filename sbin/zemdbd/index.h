// index.h: the read index zemdbd publishes beside the tree: every node and
// attribute by full name, for the library's reads to map and probe.
#ifndef ZEMDBD_INDEX_H
#define ZEMDBD_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "observer.h"
#include "standin/index.h"

class ZemdbdDb;

// The index file of the system root (ZEMDBD_INDEX_PATH; its format is
// standin/index.h's).  Built from the tree at start, then told of every
// change through the database's observer, so that it holds what the tree
// holds before each answer goes out.  Whatever goes wrong with it (no room,
// a change it cannot place) withdraws it for the rest of the run, logged:
// readers then read the tree, which is always right.
class ZemdbdIndex : public ZemdbdObserver {
 public:
  // Retires the index a daemon before this one left under the root, so
  // that no reader answers from it any more.  Call holding the pid-file
  // lock, before the tree changes.
  static void retire_left(int root_fd);

  explicit ZemdbdIndex(int root_fd) : root_fd_(root_fd) {}
  // Unmaps; the file stays as it is (live, for a daemon that dies).
  ~ZemdbdIndex();
  ZemdbdIndex(const ZemdbdIndex &) = delete;
  ZemdbdIndex &operator=(const ZemdbdIndex &) = delete;

  // Builds the index of the whole tree of db and publishes it.  false
  // (logged) when it could not be.
  bool build(ZemdbdDb &db);
  void changed(const ZemdbdChange &change) override;
  // The change window readers see (zemdb_index_header::changing).
  void changing() override;
  void settled() override;
  // For a clean stop: retires and removes the index.
  void withdraw();

  bool published() const { return file_.base != nullptr; }
  // The published file's size in bytes, and its slots in use.
  uint64_t file_size() const { return file_.size; }
  uint32_t slots_used() const;

 private:
  struct File {
    int fd = -1;
    unsigned char *base = nullptr;
    size_t size = 0;
    zemdb_index_header *header() const {
      return reinterpret_cast<zemdb_index_header *>(base);
    }
    zemdb_index_entry *slots() const;
    unsigned char *heap() const;
  };
  // What a change needs made of an entry.
  struct Want {
    const std::string &name;
    uint8_t kind;
    uint8_t type;
    const void *value;
    size_t length;
  };

  // A new unpublished file with room for capacity names.
  bool create(File *f, uint32_t capacity, uint64_t heap_size);
  void close_file(File *f);
  bool grow_heap(File *f, uint64_t need);
  // The slot of name, or -1.
  long find(File &f, const std::string &name, uint32_t hash);
  // Makes name's entry what w says, in place under its sequence number or
  // as a new entry.  false when the file has no room for it.
  bool apply(File *f, const Want &w, bool growable);
  // A new file of the live entries of file_, with room for more, in place
  // of it.
  bool rebuild(const Want *pending);
  bool publish(File *f);
  void fail(const char *what);
  // Drops the mapping's pages from this process's resident set once many
  // were written: they stay in the file, and the daemon's own memory does
  // not grow with the database.
  void touched(File *f, size_t bytes);

  int root_fd_;
  File file_;
  uint64_t generation_ = 0;
  size_t touched_ = 0;
  File *building_ = nullptr;  // the file a build is filling
  unsigned char *window_ = nullptr;  // the file whose window is open
  bool failed_ = false;
};

#endif  // ZEMDBD_INDEX_H
