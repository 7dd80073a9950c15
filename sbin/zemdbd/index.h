// index.h: the read index zemdbd hands to the library's readers: every node
// and attribute by full name, in a sealed memfd for them to map and probe.
#ifndef ZEMDBD_INDEX_H
#define ZEMDBD_INDEX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "observer.h"
#include "standin/index.h"
#include "server.h"

class ZemdbdDb;

// Called by a build after each attribute it read or reused, with its name,
// on the build's thread (tests).
using ZemdbdIndexBuildHook = std::function<void(const std::string &name)>;

// The index of the system root (its format is standin/index.h's).  Built
// from the tree at start, on a thread of its own while the daemon serves
// (readers read the tree meanwhile, which is always right): every change
// told meanwhile is kept, the last of each name, and applied on top of what
// the build read before the index is handed out, so that nothing the build
// read before a change is kept.  From then on told of every change through
// the database's observer, so that it holds what the tree holds before each
// answer goes out.  Handed to every connection of its socket (ZEMDBD_INDEX_SOCK).  The
// bytes no live entry holds are cleared ZEMDB_INDEX_GRACE_MS after they
// were given up, by a timer of the server's loop (and at the next change);
// a retired memfd is cleared whole.  Whatever goes wrong with it (no
// memory, a change it cannot place) withdraws it for the rest of the run,
// logged: readers then read the tree, which is always right.
class ZemdbdIndex : public ZemdbdObserver, public ZemdbdPollHandler {
 public:
  // Retires and removes the index file an earlier daemon kept under the
  // root (ZEMDBD_LEFT_INDEX_PATH), so that no reader answers from it any
  // more.  Call holding the pid-file lock, before the tree changes.
  static void retire_left(int root_fd);
  // Removes the socket file.
  static void unlink_socket(int root_fd);

  explicit ZemdbdIndex(int root_fd);
  // Retires the index (its daemon goes) and frees everything.
  ~ZemdbdIndex() override;
  ZemdbdIndex(const ZemdbdIndex &) = delete;
  ZemdbdIndex &operator=(const ZemdbdIndex &) = delete;

  // Listens on the index socket; exits through fatal() on failure.
  void listen();
  // Takes the summary a clean stop left (ZEMDBD_SUMMARY_PATH, summary.h):
  // its descriptor, or -1, the file unlinked so that no later start finds
  // it; removes a summary.new a stop cut short left.  Call holding the
  // pid-file lock, before the tree changes.
  static int take_summary(int root_fd);
  // Starts the build of the index of db's tree on a thread of its own,
  // which only reads the tree (through descriptors of its own) and reuses
  // of summary_fd (taken; -1 for none) every entry whose tree entry is
  // unchanged.  The server's loop then tidies what its walk found
  // (ZemdbdDb::tidy: the clean-up of a start), applies the changes told
  // meanwhile and hands the index out.  Call once db observes this index,
  // before the tree changes.
  void start_build(ZemdbdDb &db, int summary_fd,
                   ZemdbdIndexBuildHook hook = nullptr);
  // Waits for the build started and ends it as the loop would (tests).
  void wait_build();
  // Stops a build that runs, and keeps nothing of it (a stop).
  void stop_build();
  bool building() const { return build_ != nullptr; }
  // Builds the index of the whole tree of db in the caller's thread (with
  // what summary_fd holds).  false (logged) when it could not be.
  bool build(ZemdbdDb &db, int summary_fd = -1);
  // For a clean stop, once nothing changes the tree any more and before
  // withdraw(): writes the summary of the tree tree_fd, with what the live
  // index holds of each entry, to ZEMDBD_SUMMARY_TEMP.  false (logged) when there is none to
  // write (no index handed out, one out of step with the tree) or it could
  // not be written.
  bool write_summary(int tree_fd);
  // Once the tree is stopped: renames the summary written in place (keep),
  // or removes it.
  static void keep_summary(int root_fd, bool keep);
  // Makes the index live and hands it out: takes its owner lock (in the
  // process that serves: after the daemon detached) and joins the server's
  // loop with the socket and the timer.
  void serve();
  void changed(const ZemdbdChange &change) override;
  // The change window readers see (zemdb_index_header::changing).
  void changing() override;
  void settled() override;
  void ready(int fd, uint32_t events) override;
  // For a clean stop: retires the index, so that every reader reads the
  // tree from its next read on.
  void withdraw();

  bool published() const { return file_.base != nullptr; }
  // The live memfd (-1 for none), its size in bytes, its slots in use.
  int fd() const { return file_.fd; }
  uint64_t file_size() const { return file_.size; }
  uint32_t slots_used() const;

 private:
  struct File {
    int fd = -1;
    unsigned char *base = nullptr;
    size_t size = 0;
    pid_t owner = 0;  // the thread holding its owner lock, 0: none
    // A bit for each page of the mapping that this process made resident
    // (touch) since it last dropped them, and their count; the first page,
    // the header's, stays.
    std::vector<uint64_t> resident;
    size_t populated = 0;
    bool is_resident(size_t page) const {
      return (resident[page / 64] >> (page % 64) & 1) != 0;
    }
    uint64_t live = 0;  // entries of a node or an attribute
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
  // Heap bytes given up at a moment, cleared once due; slot >= 0 for a
  // removed name's, cleared only while that slot still is the removed
  // entry (a name made again takes its slot back).
  struct Given {
    long long due;
    uint32_t offset;
    uint32_t length;
    long slot;
  };
  struct Retired {
    File file;
    long long due;
  };

  // A new memfd, not yet sealed, with slots slots and heap_size bytes of
  // heap.
  bool create(File *f, uint32_t slots, uint64_t heap_size);
  void close_file(File *f);
  // Only for a memfd not yet sealed: the heap is its last part, so it
  // grows (or shrinks) with the file.
  bool resize_heap(File *f, uint64_t heap_size);
  // The slot of name, or -1.
  long find(File *f, const std::string &name, uint32_t hash);
  // Makes name's entry what w says, in place under its sequence number or
  // as a new entry.  false when the file has no room for it.  at is the
  // slot of the name when it was just looked up (find), kNotLooked
  // otherwise.
  static constexpr long kNotLooked = -2;
  bool apply(File *f, const Want &w, bool growable, long at = kNotLooked);
  void give_up(uint32_t offset, uint32_t length, long slot);
  // Puts a copy of entry e in the first free slot of its probe in f (a
  // rebuild: f is not handed out yet).
  void place(File *f, const zemdb_index_entry &e);
  // A new memfd of the live entries of file_ and pending, in place of it.
  bool rebuild(const Want *pending);
  bool publish(File *f);
  // Sets the generation to 0 and releases the owner lock.
  void retire(File *f);
  void lock_owner(File *f);
  // Clears what is due; arms the timer for what is not yet.
  void reclaim();
  void hand_out();
  void fail(const char *what);
  // The daemon's resident pages of its mappings of the index, bounded:
  // touch makes the pages of f's bytes [at, at + n) resident before they
  // are read or written (MADV_POPULATE_WRITE: a page at a time, none
  // around it, no fault), counting those that were not; bound, between
  // two steps that hold no page, drops every page but the headers' once
  // more than kResidentMax (8 MiB) are resident.  The pages stay in the
  // memfd: the daemon's own memory does not grow with the database, and a
  // read or write of the index costs a page fault only where its page is
  // not resident.
  void touch(File *f, size_t at, size_t n);
  void touch(File *f, const void *p, size_t n) {
    touch(f, static_cast<size_t>(static_cast<const unsigned char *>(p) -
                                 f->base),
          n);
  }
  void bound(File *also = nullptr);
  void drop(File *f);
  // Zeros f's bytes [at, at + n), dropping the whole pages among them.
  void zero(File *f, size_t at, size_t n);
  // Page page of f's mapping is no longer resident (dropped, or past its
  // end): no longer counted.
  void forget(File *f, size_t page);
  // A build: run on its thread (or the caller's), then ended on the
  // serving thread.
  struct Build;
  struct Summary;
  struct Probe;
  Build *new_build(ZemdbdDb &db, int summary_fd, ZemdbdIndexBuildHook hook);
  void run_build(Build *b);
  static void *build_main(void *build);
  void end_build();
  // A change told while a build runs, kept for its end.
  void keep(const ZemdbdChange &c);
  bool open_summary(Build *b, Summary *s);

  int root_fd_;
  File file_;
  uint64_t generation_ = 0;
  size_t resident_ = 0;   // pages, of every mapping (File::populated)
  bool populate_ = true;  // until the kernel refuses MADV_POPULATE_WRITE
  int64_t built_from_ns_ = 0;  // when the last build began (CLOCK_REALTIME)
  File *building_ = nullptr;  // the file a build is filling
  unsigned char *window_ = nullptr;  // the file whose window is open
  bool failed_ = false;
  bool serving_ = false;
  int listener_ = -1;
  int timer_ = -1;
  long long armed_ = 0;  // when the timer fires, 0: disarmed
  std::deque<Given> given_;        // of file_, in the order given up
  std::deque<Retired> retired_;    // in the order retired
  // While a build runs, its thread alone uses the members above but for
  // the listener and the timer (nothing is handed out, no change is
  // applied); the serving thread keeps what changes in pending_.
  ZemdbdDb *db_ = nullptr;
  std::unique_ptr<Build> build_;
  struct Pending {
    uint8_t kind;  // ZEMDB_INDEX_*
    uint8_t type;
    std::string value;
  };
  std::unordered_map<std::string, Pending> pending_;
  size_t pending_bytes_ = 0;
};

#endif  // ZEMDBD_INDEX_H
