// standin/index.h: the format of the read index zemdbd publishes beside
// the tree, as the daemon writes it and the Linux host's sysctl read maps
// it (host_linux_index_read.h).  Not installed.
#ifndef ZEMDB_STANDIN_INDEX_H
#define ZEMDB_STANDIN_INDEX_H

#include <stddef.h>
#include <stdint.h>

// The file (ZEMDBD_INDEX_PATH under the system root, standin/layout.h), host byte order:
//
//   header | slots | heap
//
// - slots: slot_count (a power of two) entries, an open-addressing hash
//   table: a name's probe starts at its hash masked and walks on by one
//   until an empty slot (name_length 0).  At most three quarters of the
//   slots are used, so a probe mostly ends in the line it starts in.  A
//   slot, once used, keeps its name in one file: a removed name keeps its
//   entry (kind none), and a name made again takes it back.
// - heap: name bytes and value bytes, so that a long value does not make
//   every entry long.
//
// Heap bytes, once an entry points at them, never change in one file: a new
// value goes to new heap room, and the entry is switched to it under its
// sequence number (odd while the daemon rewrites the entry, even and higher
// by two afterwards).  A reader that reads the same even number before and
// after reading the entry has the entry of one moment, and copies a value
// that no write touches.  A change that does not fit (no free slot, no heap
// room) makes a new file, which replaces this one by rename(2) after this
// one was retired.
//
// changing brackets every change of the tree (see the header): the index is
// never behind the tree at a moment a reader answers from it.
//
// generation is nonzero while the file answers for the tree, and set to 0
// once it no longer does: when the daemon replaces it, stops cleanly, or a
// new daemon starts (which retires whatever index it finds first).  A
// reader compares it with the value it mapped on every read.
//
// A process uses the indexes of one system only, the one it mapped first
// (system_device, system_inode): where a link on the way to its system root
// is pointed at another system while it runs, its reads go to the files.
//
// Everything in the file is untrusted to a reader: every offset and length
// is checked against the mapping before it is used.
#define ZEMDB_INDEX_MAGIC 0x5a494458u  // "XDIZ" as bytes on little-endian
#define ZEMDB_INDEX_VERSION 1u

struct zemdb_index_header {
  uint32_t magic;          // ZEMDB_INDEX_MAGIC
  uint32_t version;        // ZEMDB_INDEX_VERSION
  uint64_t generation;     // nonzero while live; 0: retired
  uint64_t file_size;      // the file's size as made
  uint64_t slots_offset;   // from the start of the file, 8-aligned
  uint64_t heap_offset;
  uint64_t heap_size;      // bytes of the heap
  uint32_t slot_count;     // a power of two
  // The daemon's own bookkeeping; readers do not use it.
  uint32_t slots_used;     // removed names too; at most 3/4 slot_count
  uint64_t heap_used;
  uint64_t heap_garbage;   // heap bytes no entry uses any more
  // The daemon's system root directory (st_dev, st_ino): the same in every
  // index of one system, another in another system's.
  uint64_t system_device;
  uint64_t system_inode;
  // Odd from just before the daemon changes the tree until this index holds
  // the change (or the change failed): a reader that sees it odd, or other
  // after its look-up than before, reads the file instead.  A daemon killed
  // in between leaves it odd, and every read of that index goes to the tree
  // until the next start retires it.
  uint64_t changing;
  uint8_t reserved[32];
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

static_assert(sizeof(struct zemdb_index_header) == 128, "index header size");
static_assert(sizeof(struct zemdb_index_entry) == 32, "index entry size");
static_assert(offsetof(struct zemdb_index_entry, kind) == 8, "entry layout");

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
