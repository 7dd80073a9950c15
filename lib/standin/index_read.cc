// index_read.cc: the read of a name from the index zemdbd hands out, for the
// Linux host's sysctl read and the tool's walks of the tree: a hash probe
// and a copy from a read-only mapping, no system call.
#include "index_read.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin/index.h"
#include "standin/layout.h"
#include "standin/name.h"
#include "standin/pass_fd.h"
#include "standin/root.h"

namespace {

// A process's first reads go through the file: a one-shot command of
// zemdb(1) on one key reads at most this many names (the support flag, the
// root's name, a presence test, the value...) and pays nothing for an
// index; a process that reads more asks the daemon for it at its next
// read.  Asking is a round trip to the daemon, mostly its wake-up (about
// as much as 20 to 30 file reads, zemdb_bench's first-call rows), and
// every later read costs a few dozen times less than a file read.  The
// same count of file reads passes between two tries when no index is
// handed out.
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
  const uint32_t *owner = nullptr;  // the owner word
  const zemdb_index_entry *slots = nullptr;
  uint32_t slot_count = 0;
  const unsigned char *heap = nullptr;
  uint64_t heap_size = 0;
};
Mapping mapping;
unsigned file_reads;  // reads through the file since the last try to map
// The system of the first index this process mapped: it uses no other's.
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

// Maps the index of descriptor fd (closed by the caller) and checks its
// geometry against the mapping; with root non-null, only an index of that
// system root directory (st_dev, st_ino), and of the system of the first
// index this process mapped.
bool map_fd(int fd, const struct stat *root) {
  unmap();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < sizeof(zemdb_index_header))
    return false;
  void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                 MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  // A child keeps the mapping across fork(2), and exec(2) drops it.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  mapping.base = static_cast<const unsigned char *>(p);
  mapping.size = static_cast<size_t>(size);
  const zemdb_index_header *h = header();
  const uint64_t generation = __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE);
  const uint32_t slots = h->slot_count;
  const uint32_t owner = h->owner_word;
  const uint64_t slots_offset = h->slots_offset;
  const uint64_t heap_offset = h->heap_offset;
  const uint64_t heap_size = h->heap_size;
  if (h->magic != ZEMDB_INDEX_MAGIC || h->version != ZEMDB_INDEX_VERSION ||
      generation == 0 || slots == 0 ||
      owner < offsetof(zemdb_index_header, owner) ||
      owner + sizeof(uint32_t) >
          offsetof(zemdb_index_header, owner) + sizeof(h->owner) ||
      owner % alignof(uint32_t) != 0 ||
      slots_offset % alignof(zemdb_index_entry) != 0 ||
      !inside(slots_offset, slots, sizeof(zemdb_index_entry), size) ||
      !inside(heap_offset, heap_size, 1, size) ||
      (root != nullptr &&
       (h->system_device != static_cast<uint64_t>(root->st_dev) ||
        h->system_inode != static_cast<uint64_t>(root->st_ino) ||
        (system_known && (h->system_device != system_device ||
                          h->system_inode != system_inode))))) {
    unmap();
    return false;
  }
  if (root != nullptr && !system_known) {
    system_known = true;
    system_device = h->system_device;
    system_inode = h->system_inode;
  }
  mapping.generation = generation;
  mapping.owner = reinterpret_cast<const uint32_t *>(mapping.base + owner);
  mapping.slots = reinterpret_cast<const zemdb_index_entry *>(mapping.base +
                                                              slots_offset);
  mapping.slot_count = slots;
  mapping.heap = mapping.base + heap_offset;
  mapping.heap_size = heap_size;
  return true;
}

bool live() {
  return __atomic_load_n(&header()->generation, __ATOMIC_ACQUIRE) ==
             mapping.generation &&
         zemdb_index_owner_live(
             __atomic_load_n(mapping.owner, __ATOMIC_ACQUIRE));
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// What the index held for a name at one moment: an attribute's value, a
// node, or nothing.
struct Found {
  const zemdb_index_entry *entry;
  uint32_t sequence;  // the entry's number when it was read
  uint8_t kind;
  uint8_t type;
  uint32_t offset, length;
};

// The probe on a live mapping for a possible name of length bytes and hash:
// 0 with *found, ENOENT, or -1 when the file read must answer; without
// regard to a change of the tree in progress.
int lookup_entry(const char *name, size_t length, uint32_t hash, Found *found) {
  const Mapping &m = mapping;
  const zemdb_index_entry *e = nullptr;
  uint32_t slot = zemdb_index_slot(hash, m.slot_count);
  for (uint32_t probes = 0;; probes++) {
    // A damaged index whose slots are all taken: the file read answers.
    if (probes >= m.slot_count) return -1;
    if (probes > 0 && ++slot == m.slot_count) slot = 0;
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
    found->entry = e;
    found->sequence = s1;
    found->kind = __atomic_load_n(&e->kind, __ATOMIC_RELAXED);
    found->type = __atomic_load_n(&e->type, __ATOMIC_RELAXED);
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
int lookup(const char *name, void *oldp, size_t *oldlenp, uint8_t *type) {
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
  // bytes it points at keep that moment's value for at least the grace
  // after the entry moves on (ZEMDB_INDEX_GRACE_MS).
  if (found.kind == ZEMDB_INDEX_NODE) return EISDIR;
  if (found.kind != ZEMDB_INDEX_ATTRIBUTE) return ENOENT;
  const Mapping &m = mapping;
  if (!inside(found.offset, found.length, 1, m.heap_size)) return -1;
  if (type != nullptr) *type = found.type;
  if (oldp == nullptr) {
    *oldlenp = found.length;
    return 0;
  }
  const size_t want = *oldlenp;
  const size_t got = found.length < want ? found.length : want;
  memcpy(oldp, m.heap + found.offset, got);
  // The copy is read before the last look: the same number, on a live
  // index, means the room was the entry's all along, never cleared.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&found.entry->sequence, __ATOMIC_RELAXED) !=
          found.sequence ||
      !live()) {
    // This reader slept past the grace: the file read answers, and nothing
    // of what it copied stays in the buffer.
    memset(oldp, 0, got);
    return -1;
  }
  *oldlenp = got;
  // Like sysctl: a value longer than the buffer is copied in part.
  return found.length > want ? ENOMEM : 0;
}

// The memfd the daemon's index socket hands out, or -1: only from a peer
// that is root or the owner of the daemon's directory dir_uid, only one
// descriptor, only with the seals that keep it whole under a mapping.
int receive_index(int s, uid_t dir_uid) {
  struct ucred cred;
  socklen_t clen = sizeof(cred);
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 ||
      clen != sizeof(cred) || (cred.uid != 0 && cred.uid != dir_uid))
    return -1;
  zemdb_index_offer offer;
  int fd = zemdb_receive_fd(s, &offer, sizeof(offer));
  const int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;
  int seals;
  if (fd >= 0 && (offer.magic != ZEMDB_INDEX_MAGIC ||
                  offer.version != ZEMDB_INDEX_VERSION ||
                  (seals = fcntl(fd, F_GET_SEALS)) < 0 ||
                  (seals & kSeals) != kSeals)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Asks the daemon of the system root root[0..root_length) for its index and
// maps it.
bool map_root(const char *root, size_t root_length) {
  unmap();
  static constexpr char kState[] = "/" ZEMDBD_STATE_DIR;
  static constexpr char kSocket[] = "/" ZEMDBD_INDEX_SOCK;
  char path[kPathMax];
  if (root_length + sizeof(kSocket) > sizeof(path)) return false;
  memcpy(path, root, root_length);
  memcpy(path + root_length, kState, sizeof(kState));
  // The daemon's directory, not through a link at its name: its owner is
  // the daemon's user, and the index must be of this directory.
  int dir = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st, top;
  bool ok = false;
  int s = -1, fd = -1;
  // The system root as the path leads now, which the file reads follow.
  path[root_length] = '\0';
  const int rc = stat(root_length > 0 ? path : "/", &top);
  memcpy(path + root_length, kSocket, sizeof(kSocket));
  if (rc == 0 && fstat(dir, &st) == 0 &&
      (s = zemdb_linux_connect(path)) >= 0 &&
      (fd = receive_index(s, st.st_uid)) >= 0)
    ok = map_fd(fd, &top);
  if (fd >= 0) close(fd);
  if (s >= 0) close(s);
  close(dir);
  if (!ok) return false;
  mapping.root = root;
  mapping.root_length = root_length;
  return true;
}

}  // namespace

extern "C" {

int zemdb_linux_index_read(const char *root, size_t root_length,
                           const char *name, void *oldp, size_t *oldlenp) {
  return zemdb_linux_index_read_typed(root, root_length, name, oldp, oldlenp,
                                      nullptr);
}

int zemdb_linux_index_read_typed(const char *root, size_t root_length,
                                 const char *name, void *oldp,
                                 size_t *oldlenp, uint8_t *type) {
  if (mapping.base != nullptr && !mapping.any_root &&
      (root != mapping.root || root_length != mapping.root_length))
    unmap();  // ZEMDB_ROOT names another system now
  if (mapping.base == nullptr) {
    if (++file_reads <= kFileReadsFirst) return -1;
    file_reads = 0;
    if (!map_root(root, root_length)) return -1;
  } else if (!live()) {
    // Retired, or its daemon died: the index of the daemon that serves now,
    // if one does, at once.
    const bool any_root = mapping.any_root;
    unmap();
    if (any_root || !map_root(root, root_length)) return -1;
  }
  return lookup(name, oldp, oldlenp, type);
}

void zemdb_linux_index_ask_now(void) {
  if (mapping.base == nullptr) file_reads = kFileReadsFirst;
}

bool zemdb_linux_index_map_path(const char *path) {
  // Followed: a test names a daemon's memfd as /proc/PID/fd/N.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = map_fd(fd, nullptr);
  close(fd);
  if (!ok) return false;
  mapping.any_root = true;
  return live();
}

void zemdb_linux_index_unmap(void) {
  unmap();
  file_reads = 0;
  system_known = false;
}

}  // extern "C"
