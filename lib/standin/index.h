// standin/index.h: the format of the read index zemdbd hands to readers,
// as the daemon writes it and its readers map it (index_read.h: the Linux
// host's sysctl read, the tool's walks of the tree).  Not installed.
#ifndef ZEMDB_STANDIN_INDEX_H
#define ZEMDB_STANDIN_INDEX_H

#include <stddef.h>
#include <stdint.h>

// The index is a sealed memfd of zemdbd's (ZEMDB_INDEX_MEMFD_NAME): no file
// of the tree's file system, so nothing at a path can stand in for it or
// outlive the daemon that keeps it.  A reader asks for it on the index
// socket (ZEMDBD_INDEX_SOCK under the system root,
// standin/layout.h): the daemon
// answers every connection with one message, a zemdb_index_offer carrying
// the memfd (SCM_RIGHTS), and closes it.  The reader takes it only from a
// peer (SO_PEERCRED) that is root or the owner of the daemon's directory
// (var/run/zemdbd), and only with the seals F_SEAL_SHRINK, F_SEAL_GROW and
// F_SEAL_FUTURE_WRITE: then nobody can shrink it under a mapping (no
// SIGBUS), and nobody but the daemon, through the mapping it made before
// sealing, can write it.  Host byte order:
//
//   header | slots | heap
//
// - slots: slot_count entries (any count), an open-addressing hash table:
//   a name's probe starts at zemdb_index_slot(hash, slot_count) and walks
//   on by one (from the last slot to the first) until an empty slot
//   (name_length 0).  At most three quarters of the slots are used.  A
//   slot, once used, keeps its name while it is in the file: a removed name
//   keeps its entry (kind none), and a name made again takes it back until
//   the daemon clears the removed name's bytes (then no probe matches it).
// - heap: name bytes and value bytes, packed, so that a long value does not
//   make every entry long.
//
// An entry is rewritten under its sequence number (odd while the daemon
// rewrites it, even and higher by two afterwards): a new value goes to new
// heap room first, and the entry is switched to it.  The room an entry no
// longer uses (an old value, a removed name's value) keeps its bytes for
// ZEMDB_INDEX_GRACE_MS and is then cleared to zeros, as is a whole index
// ZEMDB_INDEX_GRACE_MS after it was retired: bytes no live entry holds are
// gone within a bounded time.  A reader reads the entry's number before and
// after reading the entry, and again after copying the value: the same even
// number all three times, on a live index, is the value of one moment,
// whole.  A reader that slept past the grace between the first and the
// last look sees the number changed (or the index retired), clears what it
// copied and tries again.  A change that does not fit (no free slot, no
// heap room), or an index grown to more than twice the bytes of its live
// names, values and entries, makes a new memfd, handed out from then on;
// the old one is retired first.
//
// changing brackets every change of the tree (see the header): the index is
// never behind the tree at a moment a reader answers from it.
//
// An index answers for the tree while its generation is the one the reader
// mapped (set to 0 when the daemon retires it: replaced, or a clean stop)
// and its owner word shows a live daemon: the word is the futex word of a
// robust lock the daemon holds while the index is live, its thread id,
// which the kernel marks FUTEX_OWNER_DIED (clearing the id) however the
// daemon dies, SIGKILL too.  A reader checks both on every read (two loads,
// no system call) and asks again when either says no.
//
// system_device and system_inode are the daemon's system root directory
// (st_dev and st_ino): a reader uses the index only of the directory its
// own system root leads to when it maps it, and, as a process keeps one
// system for its life, only of the system of the first index it mapped:
// where a link on the way to its root is pointed at another system while
// it runs, its reads go to the files once the first one's index retires.
//
// Everything in the memfd is untrusted to a reader: every offset and length
// is checked against the mapping before it is used.
#define ZEMDB_INDEX_MAGIC 0x5a494458u  // "XDIZ" as bytes on little-endian
#define ZEMDB_INDEX_VERSION 2u
#define ZEMDB_INDEX_MEMFD_NAME "zemdbd-index"
// The time a value's room, or a retired index, keeps its bytes before the
// daemon clears them.
#define ZEMDB_INDEX_GRACE_MS 1000

struct zemdb_index_header {
  uint32_t magic;          // ZEMDB_INDEX_MAGIC
  uint32_t version;        // ZEMDB_INDEX_VERSION
  uint64_t generation;     // nonzero while live; 0: retired
  // Odd from just before the daemon changes the tree until this index holds
  // the change (or the change failed): a reader that sees it odd, or other
  // after its look-up than before, reads the file instead.
  uint64_t changing;
  uint64_t file_size;      // the memfd's size
  uint64_t slots_offset;   // from the start, 8-aligned
  uint64_t heap_offset;
  uint64_t heap_size;      // bytes of the heap
  uint32_t slot_count;     // at least 1
  uint32_t owner_word;     // offset of the owner word, 4-aligned, in owner
  // The daemon's robust lock (a pthread_mutex_t of its C library), whose
  // futex word is at owner_word.
  unsigned char owner[64];
  // The daemon's own bookkeeping; readers do not use it.
  uint32_t slots_used;     // removed names too; at most 3/4 slot_count
  uint32_t reserved0;
  uint64_t heap_used;
  uint64_t heap_garbage;   // heap bytes no entry uses any more
  uint64_t content;        // live names, values and entries, in bytes
  uint64_t system_device;  // the daemon's directory (see above)
  uint64_t system_inode;
  uint8_t reserved[16];
};

// What the daemon sends with the memfd.
struct zemdb_index_offer {
  uint32_t magic;       // ZEMDB_INDEX_MAGIC
  uint32_t version;     // ZEMDB_INDEX_VERSION
  uint64_t generation;  // the index's, when it was sent
};

enum {
  ZEMDB_INDEX_NONE = 0,       // removed: no such name
  ZEMDB_INDEX_NODE = 1,
  ZEMDB_INDEX_ATTRIBUTE = 2,
};

struct zemdb_index_entry {
  uint32_t sequence;     // even: stable; odd: being written
  uint32_t hash;         // zemdb_index_hash of the name
  uint8_t kind;          // ZEMDB_INDEX_*
  uint8_t type;          // an attribute's type code
  uint16_t name_length;  // the full name, without a trailing dot; 0: a free
                         // slot (set last, when the slot is taken)
  uint32_t name_offset;  // in the heap
  uint32_t value_offset;  // in the heap
  uint32_t value_length;
  uint32_t value_capacity;  // heap bytes at value_offset owned by the entry
  uint32_t reserved;
};

static_assert(sizeof(struct zemdb_index_header) == 192, "index header size");
static_assert(offsetof(struct zemdb_index_header, owner) == 64,
              "the owner lock in a cache line of its own");
static_assert(sizeof(struct zemdb_index_offer) == 16, "index offer size");
static_assert(sizeof(struct zemdb_index_entry) == 32, "index entry size");
static_assert(offsetof(struct zemdb_index_entry, kind) == 8, "entry layout");

// Whether an owner word shows the daemon alive: a thread id, not marked by
// the kernel as of a dead owner (FUTEX_TID_MASK, FUTEX_OWNER_DIED).
static inline bool zemdb_index_owner_live(uint32_t word) {
  return (word & 0x3fffffffu) != 0 && (word & 0x40000000u) == 0;
}

// Where a probe for hash starts among count slots.
static inline uint32_t zemdb_index_slot(uint32_t hash, uint32_t count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(hash) * count) >> 32);
}

// The hash of a name's bytes that both sides probe with: eight bytes at a
// time (host byte order), so that a long name costs few multiplications.
static inline uint32_t zemdb_index_hash(const char *name, size_t length) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ length;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, name + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  for (size_t k = 0; i + k < length; k++)
    w |= static_cast<uint64_t>(static_cast<unsigned char>(name[i + k]))
         << (8 * k);
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

#endif  // ZEMDB_STANDIN_INDEX_H
