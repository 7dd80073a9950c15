// index.cc: the published read index: built from the tree at start, changed
// in place under each entry's sequence number, replaced whole when it is
// full, retired whenever it stops answering for the tree.
#include "index.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "db.h"
#include "log.h"
#include "standin/layout.h"

namespace {

constexpr uint64_t kAlign = 8;
constexpr uint32_t kMinCapacity = 1024;
// Heap room a new file gets beyond what its entries use: enough for any
// one change (a value of kZemdbdWriteMax and a name).
constexpr uint64_t kHeapSlack = 1u << 20;
// Written bytes after which the daemon drops the mapping's pages from its
// resident set.
constexpr size_t kTouchedMax = 2u << 20;
constexpr size_t kPage = 4096;
// The heap offsets are 32 bits.
constexpr uint64_t kHeapMax = 0xffffffffu;

uint64_t align_up(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Slots for capacity names: at most three quarters of them used, so that
// a probe mostly ends in the cache line it starts in.
uint32_t slots_for(uint32_t capacity) {
  uint32_t n = 1;
  while (3 * uint64_t{n} < 4 * uint64_t{capacity}) n <<= 1;
  return n;
}

bool slots_full(const zemdb_index_header *h) {
  return 4 * (uint64_t{h->slots_used} + 1) > 3 * uint64_t{h->slot_count};
}

// Opens the entry for writing: readers that see the odd number, or a
// different one after their copy, try again.
void begin_write(zemdb_index_entry *e) {
  uint32_t s = __atomic_load_n(&e->sequence, __ATOMIC_RELAXED);
  __atomic_store_n(&e->sequence, s + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

void end_write(zemdb_index_entry *e) {
  uint32_t s = __atomic_load_n(&e->sequence, __ATOMIC_RELAXED);
  __atomic_store_n(&e->sequence, s + 1, __ATOMIC_RELEASE);
}

// A generation no index of this root had before: the clock, and past the
// one it replaces.
uint64_t next_generation(uint64_t previous) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t g = static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
               static_cast<uint64_t>(ts.tv_nsec);
  if (g <= previous) g = previous + 1;
  return g == 0 ? 1 : g;
}

// Sets a mapped header's generation to 0.
void retire(zemdb_index_header *h) {
  __atomic_store_n(&h->generation, 0, __ATOMIC_RELEASE);
}

}  // namespace

zemdb_index_entry *ZemdbdIndex::File::slots() const {
  return reinterpret_cast<zemdb_index_entry *>(base + header()->slots_offset);
}
unsigned char *ZemdbdIndex::File::heap() const {
  return base + header()->heap_offset;
}

void ZemdbdIndex::retire_left(int root_fd) {
  int fd = openat(root_fd, ZEMDBD_INDEX_PATH,
                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_warn("%s", ZEMDBD_INDEX_PATH);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= sizeof(zemdb_index_header)) {
    void *p = mmap(nullptr, sizeof(zemdb_index_header),
                   PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      retire(static_cast<zemdb_index_header *>(p));
      munmap(p, sizeof(zemdb_index_header));
    } else {
      log_warn("cannot retire the index %s", ZEMDBD_INDEX_PATH);
    }
  }
  close(fd);
  // Whatever it was, it is no index of this daemon's.
  if (unlinkat(root_fd, ZEMDBD_INDEX_PATH, 0) != 0 && errno != ENOENT)
    log_warn("%s", ZEMDBD_INDEX_PATH);
}

ZemdbdIndex::~ZemdbdIndex() { close_file(&file_); }

uint32_t ZemdbdIndex::slots_used() const {
  return published() ? file_.header()->slots_used : 0;
}

void ZemdbdIndex::close_file(File *f) {
  if (f->base != nullptr) munmap(f->base, f->size);
  if (f->fd >= 0) close(f->fd);
  *f = File();
}

bool ZemdbdIndex::create(File *f, uint32_t capacity, uint64_t heap_size) {
  const uint32_t slots = slots_for(capacity);
  const uint64_t slots_offset = sizeof(zemdb_index_header);
  const uint64_t heap_offset =
      slots_offset + uint64_t{slots} * sizeof(zemdb_index_entry);
  heap_size = align_up(heap_size);
  if (heap_size > kHeapMax) {
    errno = EFBIG;
    return false;
  }
  const uint64_t size = heap_offset + heap_size;
  f->fd = openat(root_fd_, ZEMDBD_INDEX_TEMP,
                 O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f->fd < 0) return false;
  // Every page has its room before anything is written through the
  // mapping: a full file system is an error here, not a SIGBUS later.
  int rc = ftruncate(f->fd, static_cast<off_t>(size));
  if (rc == 0) rc = posix_fallocate(f->fd, 0, static_cast<off_t>(size));
  else rc = errno;
  if (rc != 0) {
    close_file(f);
    unlinkat(root_fd_, ZEMDBD_INDEX_TEMP, 0);  // no file without its room
    errno = rc;
    return false;
  }
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
  if (p == MAP_FAILED) {
    int error = errno;
    close_file(f);
    unlinkat(root_fd_, ZEMDBD_INDEX_TEMP, 0);
    errno = error;
    return false;
  }
  f->base = static_cast<unsigned char *>(p);
  f->size = size;
  zemdb_index_header *h = f->header();
  memset(h, 0, sizeof(*h));
  h->magic = ZEMDB_INDEX_MAGIC;
  h->version = ZEMDB_INDEX_VERSION;
  h->file_size = size;
  h->slots_offset = slots_offset;
  h->heap_offset = heap_offset;
  h->heap_size = heap_size;
  h->slot_count = slots;
  struct stat st;
  if (fstat(root_fd_, &st) == 0) {
    h->system_device = st.st_dev;
    h->system_inode = st.st_ino;
  }
  touched(f, sizeof(*h));
  return true;
}

// Only for a file not yet published: the heap is its last part, so it
// grows with the file.
bool ZemdbdIndex::grow_heap(File *f, uint64_t need) {
  zemdb_index_header *h = f->header();
  uint64_t heap_size = h->heap_size;
  while (heap_size - h->heap_used < need) heap_size *= 2;
  heap_size = align_up(heap_size);
  if (heap_size > kHeapMax) {
    errno = EFBIG;
    return false;
  }
  const uint64_t size = h->heap_offset + heap_size;
  int rc = ftruncate(f->fd, static_cast<off_t>(size));
  if (rc == 0) rc = posix_fallocate(f->fd, 0, static_cast<off_t>(size));
  else rc = errno;
  if (rc != 0) {
    errno = rc;
    return false;
  }
  void *p = mremap(f->base, f->size, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  f->base = static_cast<unsigned char *>(p);
  f->size = size;
  h = f->header();
  h->heap_size = heap_size;
  h->file_size = size;
  return true;
}

long ZemdbdIndex::find(File &f, const std::string &name, uint32_t hash) {
  // A look-up maps in a page of slots and one of the heap, or so: counted,
  // so that the look-ups of many changes do not keep the whole file
  // resident either.
  touched(&f, 2 * kPage);
  const uint32_t mask = f.header()->slot_count - 1;
  const zemdb_index_entry *slots = f.slots();
  const unsigned char *heap = f.heap();
  for (uint32_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const zemdb_index_entry &e = slots[slot];
    if (e.name_length == 0) return -1;
    if (e.hash == hash && e.name_length == name.size() &&
        memcmp(heap + e.name_offset, name.data(), name.size()) == 0)
      return slot;
  }
}

bool ZemdbdIndex::apply(File *f, const Want &w, bool growable) {
  zemdb_index_header *h = f->header();
  const uint32_t hash = zemdb_index_hash(w.name.data(), w.name.size());
  const long at = find(*f, w.name, hash);
  const size_t length = w.kind == ZEMDB_INDEX_ATTRIBUTE ? w.length : 0;
  if (at >= 0) {
    zemdb_index_entry *e = &f->slots()[at];
    uint32_t offset = e->value_offset, capacity = e->value_capacity;
    if (length > 0) {
      // A value is never rewritten in place: the new one goes to new room,
      // filled before the entry points at it, so that a reader copying the
      // old one (after checking the entry) copies it whole.
      const uint64_t need = align_up(length);
      if (h->heap_size - h->heap_used < need &&
          (!growable || !grow_heap(f, need)))
        return false;
      h = f->header();
      e = &f->slots()[at];
      h->heap_garbage += capacity;
      offset = static_cast<uint32_t>(h->heap_used);
      capacity = static_cast<uint32_t>(need);
      h->heap_used += need;
      memcpy(f->heap() + offset, w.value, length);
      touched(f, length);
    }
    begin_write(e);
    if (w.kind == ZEMDB_INDEX_NONE) h->heap_garbage += capacity;
    e->kind = w.kind;
    e->type = w.type;
    e->value_offset = offset;
    e->value_capacity = capacity;
    e->value_length = static_cast<uint32_t>(length);
    end_write(e);
    touched(f, sizeof(*e));
    return true;
  }
  if (w.kind == ZEMDB_INDEX_NONE) return true;  // nothing to remove
  const uint64_t need = align_up(w.name.size()) + align_up(length);
  if (slots_full(h)) return false;
  if (h->heap_size - h->heap_used < need) {
    if (!growable || !grow_heap(f, need)) return false;
    h = f->header();
  }
  const uint32_t mask = h->slot_count - 1;
  zemdb_index_entry *slots = f->slots();
  uint32_t slot = hash & mask;
  while (slots[slot].name_length != 0) slot = (slot + 1) & mask;
  zemdb_index_entry *e = &slots[slot];
  unsigned char *heap = f->heap();
  e->sequence = 0;
  e->hash = hash;
  e->kind = w.kind;
  e->type = w.type;
  e->name_offset = static_cast<uint32_t>(h->heap_used);
  memcpy(heap + e->name_offset, w.name.data(), w.name.size());
  e->value_offset =
      static_cast<uint32_t>(h->heap_used + align_up(w.name.size()));
  e->value_capacity = static_cast<uint32_t>(align_up(length));
  e->value_length = static_cast<uint32_t>(length);
  if (length > 0) memcpy(heap + e->value_offset, w.value, length);
  h->heap_used += need;
  h->slots_used++;
  // The entry is whole before a reader's probe can take it for its name.
  __atomic_store_n(&e->name_length, static_cast<uint16_t>(w.name.size()),
                   __ATOMIC_RELEASE);
  touched(f, sizeof(*e) + need);
  return true;
}

void ZemdbdIndex::touched(File *f, size_t bytes) {
  touched_ += bytes;
  if (touched_ < kTouchedMax) return;
  touched_ = 0;
  // For a shared file mapping this only unmaps: the pages stay the file's.
  for (File *m : {f, &file_, building_})
    if (m != nullptr && m->base != nullptr)
      madvise(m->base, m->size, MADV_DONTNEED);
}

bool ZemdbdIndex::build(ZemdbdDb &db) {
  failed_ = false;
  uint64_t count = 0, names = 0;
  int rc = db.walk(false, [&](const ZemdbdEntry &e) {
    count++;
    names += align_up(e.name.size());
  });
  if (rc != 0) {
    errno = rc;
    fail("cannot read the tree");
    return false;
  }
  const uint64_t capacity = count + count / 4 + kMinCapacity;
  if (capacity > 0x7fffffffu) {
    errno = EFBIG;
    fail("too many entries");
    return false;
  }
  File f;
  building_ = &f;
  struct Done {
    File *&building;
    ~Done() { building = nullptr; }
  } done{building_};
  // Most attributes hold a record's 256-byte value area.
  if (!create(&f, static_cast<uint32_t>(capacity),
              names + count * 256 + kHeapSlack)) {
    fail("cannot make the index");
    return false;
  }
  bool ok = true;
  rc = db.walk(true, [&](const ZemdbdEntry &e) {
    if (!ok) return;
    const Want w{e.name,
                 static_cast<uint8_t>(e.node ? ZEMDB_INDEX_NODE
                                             : ZEMDB_INDEX_ATTRIBUTE),
                 e.type, e.value != nullptr ? e.value->data() : nullptr,
                 e.value != nullptr ? e.value->size() : 0};
    ok = apply(&f, w, true);
  });
  if (rc != 0 || !ok) {
    errno = rc != 0 ? rc : errno;
    close_file(&f);
    unlinkat(root_fd_, ZEMDBD_INDEX_TEMP, 0);
    fail("cannot index the tree");
    return false;
  }
  // Room for the changes to come without a new file at once.
  if (f.header()->heap_size - f.header()->heap_used < kHeapSlack &&
      !grow_heap(&f, kHeapSlack)) {
    close_file(&f);
    unlinkat(root_fd_, ZEMDBD_INDEX_TEMP, 0);
    fail("cannot make the index");
    return false;
  }
  if (!publish(&f)) return false;
  log_debug("index: %u names, %zu bytes", slots_used(), file_.size);
  return true;
}

bool ZemdbdIndex::rebuild(const Want *pending) {
  const zemdb_index_header *old = file_.header();
  const zemdb_index_entry *slots = file_.slots();
  const unsigned char *heap = file_.heap();
  uint64_t live = 0, bytes = 0;
  for (uint32_t i = 0; i < old->slot_count; i++) {
    // What is read of the old file counts too: its pages go as well.
    touched(&file_, sizeof(slots[i]));
    if (slots[i].name_length == 0 || slots[i].kind == ZEMDB_INDEX_NONE)
      continue;
    live++;
    bytes += align_up(slots[i].name_length) + align_up(slots[i].value_length);
  }
  // Half again the room of what is live, so that growing by rebuilding
  // costs a constant share of each change.
  const uint64_t capacity = live + live / 2 + kMinCapacity;
  if (capacity > 0x7fffffffu) {
    errno = EFBIG;
    fail("too many entries");
    return false;
  }
  File f;
  building_ = &f;
  struct Done {
    File *&building;
    ~Done() { building = nullptr; }
  } done{building_};
  if (!create(&f, static_cast<uint32_t>(capacity),
              bytes + bytes / 2 + kHeapSlack)) {
    fail("cannot make a larger index");
    return false;
  }
  for (uint32_t i = 0; i < old->slot_count; i++) {
    const zemdb_index_entry &e = slots[i];
    touched(&file_, sizeof(e));
    if (e.name_length == 0 || e.kind == ZEMDB_INDEX_NONE) continue;
    touched(&file_, e.name_length + e.value_length);
    const std::string name(reinterpret_cast<const char *>(heap) + e.name_offset,
                           e.name_length);
    const Want w{name, e.kind, e.type, heap + e.value_offset, e.value_length};
    if (!apply(&f, w, true)) {
      close_file(&f);
      unlinkat(root_fd_, ZEMDBD_INDEX_TEMP, 0);
      fail("cannot copy the index");
      return false;
    }
  }
  if (pending != nullptr && !apply(&f, *pending, true)) {
    close_file(&f);
    unlinkat(root_fd_, ZEMDBD_INDEX_TEMP, 0);
    fail("cannot place a change in a new index");
    return false;
  }
  return publish(&f);
}

bool ZemdbdIndex::publish(File *f) {
  generation_ = next_generation(generation_);
  __atomic_store_n(&f->header()->generation, generation_, __ATOMIC_RELEASE);
  // The old one stops answering before the new one can be found: a reader
  // in between reads the tree.
  if (file_.base != nullptr) retire(file_.header());
  if (renameat(root_fd_, ZEMDBD_INDEX_TEMP, root_fd_, ZEMDBD_INDEX_PATH) !=
      0) {
    close_file(f);
    unlinkat(root_fd_, ZEMDBD_INDEX_TEMP, 0);
    fail("cannot publish the index");
    return false;
  }
  close_file(&file_);
  file_ = *f;
  *f = File();
  return true;
}

void ZemdbdIndex::changed(const ZemdbdChange &c) {
  if (failed_ || !published()) return;
  uint8_t kind;
  switch (c.kind) {
    case ZemdbdChange::kNodeMade:
      kind = ZEMDB_INDEX_NODE;
      break;
    case ZemdbdChange::kAttributeMade:
    case ZemdbdChange::kValueChanged:
      kind = ZEMDB_INDEX_ATTRIBUTE;
      break;
    case ZemdbdChange::kRemoved:
      kind = ZEMDB_INDEX_NONE;
      break;
    default:
      return;  // a root chosen changes no entry
  }
  if (c.name.size() > 255 ||
      (kind == ZEMDB_INDEX_ATTRIBUTE && c.length > kHeapSlack / 2)) {
    errno = EINVAL;
    fail("a change the index cannot hold");
    return;
  }
  if (c.kind == ZemdbdChange::kValueChanged) {
    // A value changes only on an attribute the index knows.
    const long at = find(file_, c.name,
                         zemdb_index_hash(c.name.data(), c.name.size()));
    if (at < 0 || file_.slots()[at].kind != ZEMDB_INDEX_ATTRIBUTE) {
      errno = ENOENT;
      fail("the index is out of step with the tree");
      return;
    }
  }
  const Want w{c.name, kind, c.type, c.value, c.length};
  if (!apply(&file_, w, false)) rebuild(&w);
}

void ZemdbdIndex::changing() {
  if (failed_ || !published()) return;
  uint64_t *c = &file_.header()->changing;
  __atomic_store_n(c, (__atomic_load_n(c, __ATOMIC_RELAXED) | 1) + 2,
                   __ATOMIC_RELAXED);
  // Seen odd by every reader before the tree changes.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  window_ = file_.base;
}

void ZemdbdIndex::settled() {
  // A file made meanwhile (a rebuild) was made whole, its window closed;
  // the one it replaced is retired.
  if (window_ != nullptr && window_ == file_.base) {
    uint64_t *c = &file_.header()->changing;
    __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELEASE);
  }
  window_ = nullptr;
}

void ZemdbdIndex::withdraw() {
  if (file_.base == nullptr) return;
  retire(file_.header());
  if (unlinkat(root_fd_, ZEMDBD_INDEX_PATH, 0) != 0 && errno != ENOENT)
    log_warn("%s", ZEMDBD_INDEX_PATH);
  close_file(&file_);
}

void ZemdbdIndex::fail(const char *what) {
  log_warn("index: %s; reads go through the tree", what);
  failed_ = true;
  withdraw();
}
