// host_linux_index.cc: the Linux host's sysctl read from zemdbd's published
// index: a hash probe and a copy from a read-only mapping, no system call.
#include "host_linux_index_read.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin/index.h"
#include "standin/layout.h"
#include "standin/name.h"

namespace {

// A process's first reads go through the file: a one-shot command of
// zemdb(1) on one key reads at most this many names (the support flag, the
// root's name, a presence test, the value...) and pays nothing for a
// mapping; a process that reads more maps the index at its next read.
// Mapping costs about as much as four file reads (zemdb_bench's first-call
// rows), so a process that reads one name more than this pays at most
// about 1.3 times what the file reads alone would have cost, and every
// later read costs a few dozen times less.  The same count of file reads
// passes between two tries to map when there is no index to map.
constexpr unsigned kFileReadsFirst = 8;
// Tries of an entry that is being rewritten (a few stores of the daemon)
// before the file read answers.
constexpr int kTries = 100;
constexpr size_t kPathMax = 4096;

// The mapping and what was checked of it when it was made.  The library is
// used from one thread at a time, so plain data does.
struct Mapping {
  const unsigned char *base = nullptr;
  size_t size = 0;
  uint64_t generation = 0;
  const char *root = nullptr;  // the root it was mapped for (pointer, length)
  size_t root_length = 0;
  bool any_root = false;       // mapped by path (tests)
  const zemdb_index_entry *slots = nullptr;
  uint32_t slot_mask = 0;
  const unsigned char *heap = nullptr;
  uint64_t heap_size = 0;
};
Mapping mapping;
unsigned file_reads;  // reads through the file since the last try to map
// The system of the first index this process mapped.
bool system_known;
uint64_t system_device, system_inode;

const zemdb_index_header *header() {
  return reinterpret_cast<const zemdb_index_header *>(mapping.base);
}

// Whether [offset, offset + count * size) lies in a file of file_size.
bool inside(uint64_t offset, uint64_t count, uint64_t size,
            uint64_t file_size) {
  if (offset > file_size) return false;
  return count <= (file_size - offset) / size;
}

void unmap() {
  if (mapping.base != nullptr)
    munmap(const_cast<unsigned char *>(mapping.base), mapping.size);
  mapping = Mapping();
}

// Maps the index at path and checks its geometry against the mapping.
bool map(const char *path) {
  unmap();
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  void *p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= sizeof(zemdb_index_header))
    p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED,
             fd, 0);
  // The mapping keeps no descriptor; a child keeps it across fork(2), and
  // exec(2) drops it.
  close(fd);
  if (p == MAP_FAILED) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  mapping.base = static_cast<const unsigned char *>(p);
  mapping.size = static_cast<size_t>(size);
  const zemdb_index_header *h = header();
  const uint64_t generation = __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE);
  const uint32_t slots = h->slot_count;
  const uint64_t slots_offset = h->slots_offset;
  const uint64_t heap_offset = h->heap_offset;
  const uint64_t heap_size = h->heap_size;
  if (h->magic != ZEMDB_INDEX_MAGIC || h->version != ZEMDB_INDEX_VERSION ||
      generation == 0 || slots == 0 || (slots & (slots - 1)) != 0 ||
      slots_offset % alignof(zemdb_index_entry) != 0 ||
      !inside(slots_offset, slots, sizeof(zemdb_index_entry), size) ||
      !inside(heap_offset, heap_size, 1, size)) {
    unmap();
    return false;
  }
  const uint64_t device = h->system_device, inode = h->system_inode;
  if (system_known && (device != system_device || inode != system_inode)) {
    unmap();  // another system's
    return false;
  }
  system_known = true;
  system_device = device;
  system_inode = inode;
  mapping.generation = generation;
  mapping.slots = reinterpret_cast<const zemdb_index_entry *>(mapping.base +
                                                              slots_offset);
  mapping.slot_mask = slots - 1;
  mapping.heap = mapping.base + heap_offset;
  mapping.heap_size = heap_size;
  return true;
}

bool live() {
  return __atomic_load_n(&header()->generation, __ATOMIC_ACQUIRE) ==
         mapping.generation;
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// What the index held for a name at one moment: an attribute's value, a
// node, or nothing.
struct Found {
  uint8_t kind;
  uint32_t offset, length;
};

// The probe on a live mapping for a possible name of length bytes and hash:
// 0 with *found, ENOENT, or -1 when the file read must answer; without
// regard to a change of the tree in progress.
int lookup_entry(const char *name, size_t length, uint32_t hash, Found *found) {
  const Mapping &m = mapping;
  const zemdb_index_entry *e = nullptr;
  uint32_t slot = hash & m.slot_mask;
  for (uint32_t probes = 0;; probes++, slot = (slot + 1) & m.slot_mask) {
    // A damaged index whose slots are all taken: the file read answers.
    if (probes > m.slot_mask) return -1;
    const zemdb_index_entry *c = &m.slots[slot];
    // The slot's other fields are whole once its name length shows.
    const uint16_t nlen = __atomic_load_n(&c->name_length, __ATOMIC_ACQUIRE);
    if (nlen == 0) break;
    if (nlen != length || __atomic_load_n(&c->hash, __ATOMIC_RELAXED) != hash)
      continue;
    const uint32_t offset = __atomic_load_n(&c->name_offset, __ATOMIC_RELAXED);
    if (!inside(offset, length, 1, m.heap_size)) return -1;
    if (memcmp(m.heap + offset, name, length) == 0) {
      e = c;
      break;
    }
  }
  // Not in the index: not in the tree, as long as the index still answers.
  if (e == nullptr) return live() ? ENOENT : -1;

  for (int t = 0; t < kTries; t++) {
    const uint32_t s1 = __atomic_load_n(&e->sequence, __ATOMIC_ACQUIRE);
    if ((s1 & 1) != 0) {
      pause();
      continue;
    }
    found->kind = __atomic_load_n(&e->kind, __ATOMIC_RELAXED);
    found->offset = __atomic_load_n(&e->value_offset, __ATOMIC_RELAXED);
    found->length = __atomic_load_n(&e->value_length, __ATOMIC_RELAXED);
    // The entry is read before the second look at the number.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&e->sequence, __ATOMIC_RELAXED) != s1) {
      pause();
      continue;
    }
    if (!live()) return -1;
    return 0;
  }
  return -1;
}

// The look-up, answered only when no change of the tree was in progress
// while the entry was found: otherwise the tree may be ahead of the index,
// and the file read answers, with the caller's buffer and *oldlenp as the
// caller gave them.  The copy comes after that check, so that a read given
// back to the file leaves nothing of an older value in the buffer.
int lookup(const char *name, void *oldp, size_t *oldlenp) {
  // A name that cannot exist is ENOENT whatever the tree holds, as the
  // file read answers it.
  const size_t length = zemdb_linux_name_length(name);
  if (length == 0) return ENOENT;
  const uint32_t hash = zemdb_index_hash(name, length);
  const uint64_t *changing = &header()->changing;
  const uint64_t before = __atomic_load_n(changing, __ATOMIC_ACQUIRE);
  if ((before & 1) != 0) return -1;
  Found found;
  const int rc = lookup_entry(name, length, hash, &found);
  // What the look-up read is read before the second look at the count.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (rc == -1 || __atomic_load_n(changing, __ATOMIC_RELAXED) != before)
    return -1;
  if (rc != 0) return rc;
  // The entry of one moment at which the index held the tree's state.  The
  // bytes it points at are never written again in this file, so the copy
  // is of that moment's value, whatever the daemon does meanwhile.
  if (found.kind == ZEMDB_INDEX_NODE) return EISDIR;
  if (found.kind != ZEMDB_INDEX_ATTRIBUTE) return ENOENT;
  const Mapping &m = mapping;
  if (!inside(found.offset, found.length, 1, m.heap_size)) return -1;
  if (oldp == nullptr) {
    *oldlenp = found.length;
    return 0;
  }
  const size_t want = *oldlenp;
  const size_t got = found.length < want ? found.length : want;
  memcpy(oldp, m.heap + found.offset, got);
  *oldlenp = got;
  // Like sysctl: a value longer than the buffer is copied in part.
  return found.length > want ? ENOMEM : 0;
}

// Maps the index of the system root root[0..root_length).
bool map_root(const char *root, size_t root_length) {
  static constexpr char kIndex[] = "/" ZEMDBD_INDEX_PATH;
  char path[kPathMax];
  if (root_length + sizeof(kIndex) > sizeof(path)) return false;
  memcpy(path, root, root_length);
  memcpy(path + root_length, kIndex, sizeof(kIndex));
  if (!map(path)) return false;
  mapping.root = root;
  mapping.root_length = root_length;
  return true;
}

}  // namespace

extern "C" {

int zemdb_linux_index_read(const char *root, size_t root_length,
                           const char *name, void *oldp, size_t *oldlenp) {
  if (mapping.base != nullptr && !mapping.any_root &&
      (root != mapping.root || root_length != mapping.root_length))
    unmap();  // ZEMDB_ROOT names another system now
  if (mapping.base == nullptr) {
    if (++file_reads <= kFileReadsFirst) return -1;
    file_reads = 0;
    if (!map_root(root, root_length)) return -1;
  } else if (!live()) {
    // Replaced or withdrawn: the one at the path now, if any, at once.
    const bool any_root = mapping.any_root;
    unmap();
    if (any_root || !map_root(root, root_length)) return -1;
  }
  return lookup(name, oldp, oldlenp);
}

bool zemdb_linux_index_map_path(const char *path) {
  if (!map(path)) return false;
  mapping.any_root = true;
  return true;
}

void zemdb_linux_index_unmap(void) {
  unmap();
  file_reads = 0;
  system_known = false;
}

}  // extern "C"
