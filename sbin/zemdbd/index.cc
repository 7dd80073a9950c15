// index.cc: the read index: built from the tree at start, changed in place
// under each entry's sequence number, made anew when it is full or too
// large, retired whenever it stops answering for the tree, and cleared of
// every byte no live entry holds within a bounded time.
#include "index.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "db.h"
#include "log.h"
#include "scan.h"
#include "peer.h"
#include "server.h"
#include "summary.h"
#include "standin/layout.h"
#include "standin/pass_fd.h"
#include "standin/retry.h"
#include "standin/wire.h"

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

// The heap offsets are 32 bits.
constexpr uint64_t kHeapMax = 0xffffffffu;
// Heap room a memfd gets beyond its live bytes: half as much again, and at
// least this much, room for a value of the largest size.
constexpr uint64_t kHeapFloor = 64u * 1024u + 256u;
// Retired memfds kept whole for the grace; past that the oldest is cleared
// at once (a reader copying from it sees it retired, and tries again), so
// that a daemon that makes new ones fast keeps few.
constexpr size_t kRetiredMax = 2;
// A memfd larger than twice its live bytes and this is made anew: below
// it, the slack a small database needs is more than its bytes.
constexpr uint64_t kCompactFloor = 256u * 1024u;
// The daemon's resident pages of its mappings of the index, at most (see
// ZemdbdIndex::touch): 8 MiB, so that the whole daemon stays within 16 MiB
// at 100,000 attributes.
constexpr size_t kResidentMax = (8u << 20) / 4096;
// Where the kernel cannot make a page resident alone, a fault maps the
// pages around it too (fault-around, 64 KiB by default): each is counted
// as that many.
constexpr size_t kFaultAround = 16;
constexpr size_t kPage = 4096;
constexpr int kSeals =
    F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

static_assert(sizeof(pthread_mutex_t) <= sizeof(zemdb_index_header::owner),
              "the owner lock fits its room");
#ifdef __GLIBC__
// The futex word of the C library's mutex, which the kernel marks when the
// owner dies.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0,
              "the owner word is the mutex's first");
#endif

size_t page_size() {
  static const size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : kPage;
  }();
  return size;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Slots for live names: half of them used, at most three quarters once half
// as many names more came, so that a probe mostly ends in the cache line it
// starts in.
uint32_t slots_for(uint64_t live) {
  return static_cast<uint32_t>(live * 2 + 16);
}

bool slots_full(const zemdb_index_header *h) {
  return 4 * (uint64_t{h->slots_used} + 1) > 3 * uint64_t{h->slot_count};
}

uint64_t heap_for(uint64_t live_bytes, uint64_t pending) {
  return live_bytes + std::max(live_bytes / 2, kHeapFloor) + 2 * pending;
}

uint64_t entry_bytes(size_t name, size_t value) {
  return name + value + sizeof(zemdb_index_entry);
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

// A generation no index of this daemon had before: the clock, and past the
// one it replaces.
uint64_t next_generation(uint64_t previous) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t g = static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
               static_cast<uint64_t>(ts.tv_nsec);
  if (g <= previous) g = previous + 1;
  return g == 0 ? 1 : g;
}

// What a change makes of its entry: false for one that changes none.
bool entry_kind(ZemdbdChange::Kind change, uint8_t *kind) {
  switch (change) {
    case ZemdbdChange::kNodeMade:
      *kind = ZEMDB_INDEX_NODE;
      return true;
    case ZemdbdChange::kAttributeMade:
    case ZemdbdChange::kValueChanged:
      *kind = ZEMDB_INDEX_ATTRIBUTE;
      return true;
    case ZemdbdChange::kRemoved:
      *kind = ZEMDB_INDEX_NONE;
      return true;
    default:
      return false;
  }
}

// All n bytes of fd at offset at, read into p or (write) written from it.
bool transfer(int fd, char *p, size_t n, uint64_t at, bool write) {
  for (size_t done = 0; done < n;) {
    const off_t where = static_cast<off_t>(at + done);
    const ssize_t r = zemdb_retry([&] {
      return write ? pwrite(fd, p + done, n - done, where)
                   : pread(fd, p + done, n - done, where);
    });
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool read_range(int fd, void *to, size_t n, uint64_t at) {
  return transfer(fd, static_cast<char *>(to), n, at, false);
}

bool write_range(int fd, const void *from, size_t n, uint64_t at) {
  return transfer(fd, const_cast<char *>(static_cast<const char *>(from)), n,
                  at, true);
}

// n bytes of from_fd at offset from to to_fd at offset to, through buf.
bool copy_range(int from_fd, uint64_t from, int to_fd, uint64_t to, uint64_t n,
                std::string *buf) {
  buf->resize(256u << 10);
  for (uint64_t done = 0; done < n;) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(buf->size(), n - done));
    if (!read_range(from_fd, &(*buf)[0], len, from + done) ||
        !write_range(to_fd, buf->data(), len, to + done))
      return false;
    done += len;
  }
  return true;
}

pthread_mutex_t *owner_lock(zemdb_index_header *h) {
  return reinterpret_cast<pthread_mutex_t *>(h->owner);
}

// Clears bytes of a mapping a few pages at a time, dropping them from the
// daemon's resident set as it goes.
void clear(unsigned char *p, size_t n) {
  // After what tells readers the bytes are no longer theirs (an entry's
  // number, a generation): a reader that copies a cleared byte sees that.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  constexpr size_t kChunk = 2u << 20;
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t len = std::min(kChunk, n - at);
    const uintptr_t page = page_size();
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(p + at) + page - 1) & ~(page - 1);
    const uintptr_t end =
        reinterpret_cast<uintptr_t>(p + at + len) & ~(page - 1);
    // Its whole pages made resident at once, rather than one fault each.
    if (end > start)
      madvise(reinterpret_cast<void *>(start), end - start,
              MADV_POPULATE_WRITE);
    memset(p + at, 0, len);
    if (end > start)
      madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
  }
}

}  // namespace

struct ZemdbdIndex::Build {
  ZemdbdIndex *index = nullptr;
  int tree_fd = -1;     // the build's own descriptor of the tree
  int summary_fd = -1;  // kept for a build started over
  int done_fd = -1;     // written by the thread once it is done
  pthread_t thread{};
  bool running = false;  // the thread is to be joined
  std::atomic<bool> cancel{false};
  bool again = false;    // too many changes meanwhile: start over
  ZemdbdIndexBuildHook hook;
  // What it made, for end_build.
  File file;
  ZemdbdScanFindings found;
  int error = 0;
  const char *failure = nullptr;
  const char *summary_note = nullptr;  // why a summary was not used
  uint64_t reused = 0, read = 0;

  ~Build() {
    if (tree_fd >= 0) close(tree_fd);
    if (summary_fd >= 0) close(summary_fd);
    if (done_fd >= 0) close(done_fd);
  }
  void join() {
    if (running) pthread_join(thread, nullptr);
    running = false;
  }
};

// An index in a file, probed with pread(2): the live memfd as a stop reads
// it for the summary, mapping nothing more of it.
struct ZemdbdIndex::Probe {
  int fd = -1;  // not owned
  uint64_t slots_offset = 0, heap_offset = 0;
  uint32_t slot_count = 0;

  bool read_at(void *to, size_t n, uint64_t at) const {
    return zemdb_retry([&] { return pread(fd, to, n, off_t(at)); }) ==
           ssize_t(n);
  }
  // The slot of name (its entry in *e), or -1.
  long find(const std::string &name, zemdb_index_entry *e) const {
    const uint32_t hash = zemdb_index_hash(name.data(), name.size());
    char bytes[256];
    uint32_t slot = zemdb_index_slot(hash, slot_count);
    for (uint32_t n = 0; n < slot_count; n++) {
      if (!read_at(e, sizeof(*e), slots_offset + uint64_t{slot} * sizeof(*e)) ||
          e->name_length == 0)
        return -1;
      if (e->hash == hash && e->name_length == name.size() &&
          name.size() <= sizeof(bytes) &&
          read_at(bytes, name.size(), heap_offset + e->name_offset) &&
          memcmp(bytes, name.data(), name.size()) == 0)
        return long(slot);
      if (++slot == slot_count) slot = 0;
    }
    return -1;
  }
  bool value(const zemdb_index_entry &e, std::string *to) const {
    to->resize(e.value_length);
    return e.value_length == 0 ||
           read_at(&(*to)[0], e.value_length, heap_offset + e.value_offset);
  }
};

// The records of a summary that checked out, read in order as the build's
// walk meets their entries: a buffer of a few of them, no mapping.
struct ZemdbdIndex::Summary {
  // Records looked through for an entry's own, past those of entries
  // removed since.
  static constexpr int kLookahead = 64;
  int fd = -1;  // not owned
  uint64_t next = 0, end = 0;  // the file's bytes not yet in buf
  std::string buf;
  size_t pos = 0;       // buf's first record not yet taken
  bool broken = false;  // one that does not parse: none is reused any more

  // At least n bytes from pos in buf: false when the file has fewer.
  bool have(size_t n) {
    if (buf.size() - pos >= n) return true;
    buf.erase(0, pos);
    pos = 0;
    while (buf.size() < n && next < end) {
      const size_t want = size_t(std::min<uint64_t>(
          std::max<size_t>(n - buf.size(), 1u << 20), end - next));
      const size_t old = buf.size();
      buf.resize(old + want);
      const ssize_t r = zemdb_retry(
          [&] { return pread(fd, &buf[old], want, off_t(next)); });
      buf.resize(old + (r > 0 ? size_t(r) : 0));
      if (r <= 0) break;
      next += uint64_t(r);
    }
    return buf.size() - pos >= n;
  }
  // The record rel bytes past pos: its head in *r, its bytes in *size.
  bool at(size_t rel, ZemdbdSummaryRecord *r, size_t *size) {
    if (broken || !have(rel + sizeof(*r))) return false;
    memcpy(r, buf.data() + pos + rel, sizeof(*r));
    *size = sizeof(*r) + r->name_length + r->value_length;
    if (r->name_length == 0 || r->name_length > ZEMDB_MAX_NAME_LENGTH ||
        r->value_length > kZemdbdWriteMax ||
        (r->kind != ZEMDB_INDEX_NODE && r->kind != ZEMDB_INDEX_ATTRIBUTE) ||
        !have(rel + *size)) {
      broken = true;
      return false;
    }
    return true;
  }
  // The record of name, among the next kLookahead, with its value: those
  // before it are passed by for good.
  bool take(const std::string &name, ZemdbdSummaryRecord *r,
            std::string *value) {
    size_t rel = 0, size = 0;
    for (int k = 0; k < kLookahead && at(rel, r, &size); k++, rel += size) {
      const char *p = buf.data() + pos + rel + sizeof(*r);
      if (r->name_length != name.size() ||
          memcmp(p, name.data(), name.size()) != 0)
        continue;
      value->assign(p + r->name_length, r->value_length);
      pos += rel + size;
      return true;
    }
    return false;
  }
};

zemdb_index_entry *ZemdbdIndex::File::slots() const {
  return reinterpret_cast<zemdb_index_entry *>(base + header()->slots_offset);
}
unsigned char *ZemdbdIndex::File::heap() const {
  return base + header()->heap_offset;
}

void ZemdbdIndex::retire_left(int root_fd) {
  int fd = openat(root_fd, ZEMDBD_LEFT_INDEX_PATH,
                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) >= sizeof(zemdb_index_header)) {
      // Its generation, where the earlier layout has it too.
      uint64_t zero = 0;
      if (pwrite(fd, &zero, sizeof(zero),
                 offsetof(zemdb_index_header, generation)) !=
          static_cast<ssize_t>(sizeof(zero)))
        log_warn("cannot retire the index %s", ZEMDBD_LEFT_INDEX_PATH);
    }
    close(fd);
  } else if (errno != ENOENT) {
    log_warn("%s", ZEMDBD_LEFT_INDEX_PATH);
  }
  for (const char *path : {ZEMDBD_LEFT_INDEX_PATH, ZEMDBD_LEFT_INDEX_TEMP})
    if (unlinkat(root_fd, path, 0) != 0 && errno != ENOENT)
      log_warn("%s", path);
}

void ZemdbdIndex::unlink_socket(int root_fd) {
  unlinkat(root_fd, ZEMDBD_INDEX_SOCK, 0);
}

ZemdbdIndex::ZemdbdIndex(int root_fd) : root_fd_(root_fd) {}

ZemdbdIndex::~ZemdbdIndex() {
  stop_build();
  if (listener_ >= 0) {
    zemdbd_server_remove(listener_);
    close(listener_);
  }
  if (timer_ >= 0) {
    zemdbd_server_remove(timer_);
    close(timer_);
  }
  if (file_.base != nullptr) retire(&file_);
  close_file(&file_);
  for (Retired &r : retired_) close_file(&r.file);
}

uint32_t ZemdbdIndex::slots_used() const {
  return published() ? file_.header()->slots_used : 0;
}

void ZemdbdIndex::close_file(File *f) {
  if (f->base != nullptr) {
    resident_ -= f->populated;
    // Never mapped again: the owner lock leaves the robust list first.
    if (f->owner != 0 && f->owner == gettid())
      pthread_mutex_unlock(owner_lock(f->header()));
    if (f->owner == 0 || f->owner == gettid())
      pthread_mutex_destroy(owner_lock(f->header()));
    munmap(f->base, f->size);
  }
  if (f->fd >= 0) close(f->fd);
  *f = File();
}

void ZemdbdIndex::listen() {
  listener_ =
      zemdbd_service_listen(root_fd_, ZEMDBD_INDEX_SOCK, 0666, false, 0);
}

bool ZemdbdIndex::create(File *f, uint32_t slots, uint64_t heap_size) {
  const uint64_t slots_offset = sizeof(zemdb_index_header);
  const uint64_t heap_offset =
      slots_offset + uint64_t{slots} * sizeof(zemdb_index_entry);
  if (heap_size > kHeapMax) {
    errno = EFBIG;
    return false;
  }
  const uint64_t size = heap_offset + heap_size;
  f->fd = memfd_create(ZEMDB_INDEX_MEMFD_NAME,
                       MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
  if (f->fd < 0 && errno == EINVAL)  // a kernel before MFD_NOEXEC_SEAL
    f->fd = memfd_create(ZEMDB_INDEX_MEMFD_NAME,
                         MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (f->fd < 0) return false;
  // Every page has its memory before anything is written through the
  // mapping: a lack of it is an error here, not a signal later.
  int rc = ftruncate(f->fd, static_cast<off_t>(size));
  if (rc == 0) rc = posix_fallocate(f->fd, 0, static_cast<off_t>(size));
  else rc = errno;
  if (rc != 0) {
    close_file(f);
    errno = rc;
    return false;
  }
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
  if (p == MAP_FAILED) {
    int error = errno;
    close_file(f);
    errno = error;
    return false;
  }
  f->base = static_cast<unsigned char *>(p);
  f->size = size;
  f->resident.assign((size + page_size() - 1) / page_size() / 64 + 1, 0);
  f->populated = 0;
  // Reached at random (a probe, an entry written): a fault maps in its own
  // page, not those around it, which the resident set would count.
  madvise(p, size, MADV_RANDOM);
  // The header's page stays resident (drop).
  touch(f, size_t{0}, sizeof(zemdb_index_header));
  zemdb_index_header *h = f->header();
  memset(h, 0, sizeof(*h));
  h->magic = ZEMDB_INDEX_MAGIC;
  h->version = ZEMDB_INDEX_VERSION;
  h->file_size = size;
  h->slots_offset = slots_offset;
  h->heap_offset = heap_offset;
  h->heap_size = heap_size;
  h->slot_count = slots;
  h->owner_word = offsetof(zemdb_index_header, owner);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(owner_lock(h), &attr);
  pthread_mutexattr_destroy(&attr);
  struct stat st;
  if (fstat(root_fd_, &st) == 0) {
    h->system_device = st.st_dev;
    h->system_inode = st.st_ino;
  }
  return true;
}

bool ZemdbdIndex::resize_heap(File *f, uint64_t heap_size) {
  zemdb_index_header *h = f->header();
  if (heap_size > kHeapMax) {
    errno = EFBIG;
    return false;
  }
  const uint64_t size = h->heap_offset + heap_size;
  const size_t page = page_size();
  if (size < f->size) {
    // The mapping first, so that no page of it lies beyond the file.
    void *p = mremap(f->base, f->size, size, 0);
    if (p == MAP_FAILED) return false;
    // The pages past its end are no longer resident.
    const size_t pages = (size + page - 1) / page;
    for (size_t i = pages; i < f->resident.size() * 64; i++) forget(f, i);
    f->size = size;
    if (ftruncate(f->fd, static_cast<off_t>(size)) != 0) return false;
  } else {
    int rc = ftruncate(f->fd, static_cast<off_t>(size));
    if (rc == 0) rc = posix_fallocate(f->fd, 0, static_cast<off_t>(size));
    else rc = errno;
    if (rc != 0) {
      errno = rc;
      return false;
    }
    void *p = mremap(f->base, f->size, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    // The resident pages move with the mapping; the new ones are not.
    f->base = static_cast<unsigned char *>(p);
    f->size = size;
    f->resident.resize((size + page - 1) / page / 64 + 1, 0);
  }
  h = f->header();
  h->heap_size = heap_size;
  h->file_size = size;
  return true;
}

long ZemdbdIndex::find(File *f, const std::string &name, uint32_t hash) {
  const uint32_t count = f->header()->slot_count;
  const zemdb_index_entry *slots = f->slots();
  const unsigned char *heap = f->heap();
  for (uint32_t slot = zemdb_index_slot(hash, count);;) {
    const zemdb_index_entry &e = slots[slot];
    touch(f, &e, sizeof(e));
    if (e.name_length == 0) return -1;
    if (e.hash == hash && e.name_length == name.size()) {
      touch(f, heap + e.name_offset, name.size());
      if (memcmp(heap + e.name_offset, name.data(), name.size()) == 0)
        return slot;
    }
    if (++slot == count) slot = 0;
  }
}

void ZemdbdIndex::give_up(uint32_t offset, uint32_t length, long slot) {
  if (length == 0) return;
  file_.header()->heap_garbage += length;
  given_.push_back(
      Given{now_ms() + ZEMDB_INDEX_GRACE_MS, offset, length, slot});
  if (armed_ == 0) reclaim();
}

bool ZemdbdIndex::apply(File *f, const Want &w, bool growable, long at) {
  zemdb_index_header *h = f->header();
  const uint32_t hash = zemdb_index_hash(w.name.data(), w.name.size());
  if (at == kNotLooked) at = find(f, w.name, hash);
  const size_t length = w.kind == ZEMDB_INDEX_ATTRIBUTE ? w.length : 0;
  if (at >= 0) {
    zemdb_index_entry *e = &f->slots()[at];
    const uint32_t old_offset = e->value_offset;
    const uint32_t old_capacity = e->value_capacity;
    const bool was_live = e->kind != ZEMDB_INDEX_NONE;
    const uint64_t before =
        was_live ? entry_bytes(e->name_length, e->value_length) : 0;
    // A value is never rewritten in place: the new one goes to new room,
    // filled before the entry points at it, so that a reader copying the
    // old one (after checking the entry) copies it whole.
    if (h->heap_size - h->heap_used < length &&
        (!growable || !resize_heap(f, heap_for(h->heap_used, length))))
      return false;
    h = f->header();
    e = &f->slots()[at];
    const uint32_t offset = static_cast<uint32_t>(h->heap_used);
    if (length > 0) {
      touch(f, f->heap() + offset, length);
      memcpy(f->heap() + offset, w.value, length);
    }
    h->heap_used += length;
    begin_write(e);
    e->kind = w.kind;
    e->type = w.type;
    e->value_offset = offset;
    e->value_capacity = static_cast<uint32_t>(length);
    e->value_length = static_cast<uint32_t>(length);
    end_write(e);
    h->content -= before;
    if (w.kind != ZEMDB_INDEX_NONE)
      h->content += entry_bytes(e->name_length, length);
    f->live += uint64_t{w.kind != ZEMDB_INDEX_NONE} - uint64_t{was_live};
    // Bytes given up count only in the served file; one being built gives
    // nothing up.
    if (f == &file_) {
      give_up(old_offset, old_capacity, -1);
      if (w.kind == ZEMDB_INDEX_NONE)
        give_up(e->name_offset, e->name_length, at);
    }
    return true;
  }
  if (w.kind == ZEMDB_INDEX_NONE) return true;  // nothing to remove
  const uint64_t need = w.name.size() + length;
  if (slots_full(h)) return false;
  if (h->heap_size - h->heap_used < need) {
    if (!growable || !resize_heap(f, heap_for(h->heap_used, need)))
      return false;
    h = f->header();
  }
  const uint32_t count = h->slot_count;
  zemdb_index_entry *slots = f->slots();
  uint32_t slot = zemdb_index_slot(hash, count);
  for (;;) {
    touch(f, &slots[slot], sizeof(slots[slot]));
    if (slots[slot].name_length == 0) break;
    if (++slot == count) slot = 0;
  }
  zemdb_index_entry *e = &slots[slot];
  unsigned char *heap = f->heap();
  touch(f, heap + h->heap_used, need);
  e->sequence = 0;
  e->hash = hash;
  e->kind = w.kind;
  e->type = w.type;
  e->name_offset = static_cast<uint32_t>(h->heap_used);
  memcpy(heap + e->name_offset, w.name.data(), w.name.size());
  e->value_offset = static_cast<uint32_t>(h->heap_used + w.name.size());
  e->value_capacity = static_cast<uint32_t>(length);
  e->value_length = static_cast<uint32_t>(length);
  if (length > 0) memcpy(heap + e->value_offset, w.value, length);
  h->heap_used += need;
  h->slots_used++;
  f->live++;
  h->content += entry_bytes(w.name.size(), length);
  // The entry is whole before a reader's probe can take it for its name.
  __atomic_store_n(&e->name_length, static_cast<uint16_t>(w.name.size()),
                   __ATOMIC_RELEASE);
  return true;
}

void ZemdbdIndex::touch(File *f, size_t at, size_t n) {
  if (n == 0 || f->base == nullptr) return;
  const size_t page = page_size();
  const size_t last = (at + n - 1) / page;
  for (size_t p = at / page; p <= last;) {
    if (f->is_resident(p)) {
      p++;
      continue;
    }
    size_t q = p;
    for (; q <= last && !f->is_resident(q); q++)
      f->resident[q / 64] |= uint64_t{1} << (q % 64);
    // Made resident for writing, its page alone: a read through the
    // mapping would map the pages around it too.  A kernel before Linux
    // 5.14 refuses it: the access maps them, pages around with them.
    if (populate_ && madvise(f->base + p * page, (q - p) * page,
                             MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL)
      populate_ = false;
    const size_t pages = (q - p) * (populate_ ? 1 : kFaultAround);
    f->populated += pages;
    resident_ += pages;
    p = q;
  }
}

void ZemdbdIndex::bound(File *also) {
  if (resident_ <= kResidentMax) return;
  drop(&file_);
  if (building_ != nullptr) drop(building_);
  if (also != nullptr && also != &file_ && also != building_) drop(also);
}

void ZemdbdIndex::drop(File *f) {
  const size_t page = page_size();
  if (f->base == nullptr || f->size <= page) return;
  // For a shared mapping this only unmaps: the pages stay the memfd's.
  madvise(f->base + page, f->size - page, MADV_DONTNEED);
  const size_t header = f->is_resident(0) ? (populate_ ? 1 : kFaultAround) : 0;
  std::fill(f->resident.begin(), f->resident.end(), 0);
  f->resident[0] = header != 0 ? 1 : 0;
  resident_ -= f->populated - header;
  f->populated = header;
}

void ZemdbdIndex::zero(File *f, size_t at, size_t n) {
  if (n == 0) return;
  // The pages at its ends are written; those between are dropped.
  touch(f, at, n);
  clear(f->base + at, n);
  const size_t page = page_size();
  for (size_t p = (at + page - 1) / page; (p + 1) * page <= at + n; p++)
    forget(f, p);
}

void ZemdbdIndex::forget(File *f, size_t page) {
  if (!f->is_resident(page)) return;
  f->resident[page / 64] &= ~(uint64_t{1} << (page % 64));
  const size_t pages = populate_ ? 1 : kFaultAround;
  f->populated -= pages;
  resident_ -= pages;
}

bool ZemdbdIndex::rebuild(const Want *pending) {
  const zemdb_index_header *old = file_.header();
  uint64_t live = file_.live;
  const uint64_t bytes = old->content - live * sizeof(zemdb_index_entry);
  uint64_t more = 0;
  if (pending != nullptr) {
    live++;
    more = pending->name.size() + pending->length;
  }
  if (live > 0x7fffffffu) {
    errno = EFBIG;
    fail("too many entries");
    return false;
  }
  // An index that grows and holds little garbage keeps its heap as it is,
  // each name and value where it was: one copy of its bytes, with what no
  // live entry holds cleared.  Otherwise only the live names and values go
  // over, packed, read one entry at a time.
  const bool whole =
      pending != nullptr && old->heap_garbage <= old->heap_used / 4;
  File f;
  building_ = &f;
  struct Done {
    File *&building;
    ~Done() { building = nullptr; }
  } done{building_};
  if (!create(&f, slots_for(live),
              whole ? heap_for(old->heap_used, more) : heap_for(bytes, more))) {
    fail("cannot make a new index");
    return false;
  }
  // Until it is sealed (publish) the new file takes pwrite(2), which makes
  // none of its pages resident here; the old one is read with pread(2).
  zemdb_index_header *h = f.header();
  const uint64_t from = old->heap_offset, to = h->heap_offset;
  std::string buf;
  bool ok = true;
  if (whole) {
    ok = copy_range(file_.fd, from, f.fd, to, old->heap_used, &buf);
    for (const Given &g : given_) {
      zemdb_index_entry e;
      if (!ok) break;
      // A removed name made again has its slot back, and its bytes.
      if (g.slot >= 0 &&
          (!read_range(file_.fd, &e, sizeof(e),
                       old->slots_offset + uint64_t(g.slot) * sizeof(e)) ||
           e.kind != ZEMDB_INDEX_NONE || e.name_offset != g.offset))
        continue;
      buf.assign(g.length, '\0');
      ok = write_range(f.fd, buf.data(), g.length, to + g.offset);
    }
    h->heap_used = old->heap_used;
    h->heap_garbage = old->heap_garbage;
  }
  // The old slots a chunk at a time; the packed names and values likewise.
  constexpr size_t kChunk = 256u << 10;
  constexpr uint32_t kPer = kChunk / sizeof(zemdb_index_entry);
  std::vector<zemdb_index_entry> chunk(kPer);
  std::string out;
  const auto flush = [&] {
    ok = ok && write_range(f.fd, out.data(), out.size(), to + h->heap_used);
    h->heap_used += out.size();
    out.clear();
  };
  const uint32_t old_count = old->slot_count;
  for (uint32_t first = 0; ok && first < old_count; first += kPer) {
    const uint32_t n = std::min(kPer, old_count - first);
    ok = read_range(file_.fd, chunk.data(), n * sizeof(zemdb_index_entry),
                    old->slots_offset + uint64_t(first) * sizeof(zemdb_index_entry));
    for (uint32_t i = 0; ok && i < n; i++) {
      zemdb_index_entry e = chunk[i];
      if (e.name_length == 0 || e.kind == ZEMDB_INDEX_NONE) continue;
      e.sequence = 0;
      if (!whole) {
        const uint64_t at = h->heap_used + out.size();
        const size_t size = out.size();
        out.resize(size + e.name_length + e.value_length);
        ok = read_range(file_.fd, &out[size], e.name_length,
                        from + e.name_offset) &&
             read_range(file_.fd, &out[size + e.name_length], e.value_length,
                        from + e.value_offset);
        e.name_offset = static_cast<uint32_t>(at);
        e.value_offset = static_cast<uint32_t>(at + e.name_length);
        e.value_capacity = e.value_length;
        if (out.size() >= kChunk) flush();
      }
      bound();
      place(&f, e);
    }
  }
  if (!out.empty()) flush();
  if (ok) {
    h->content = old->content;
    f.live = file_.live;
  }
  bound();
  if (!ok) {
    close_file(&f);
    fail("cannot copy the index");
    return false;
  }
  if (pending != nullptr && !apply(&f, *pending, false)) {
    close_file(&f);
    fail("cannot place a change in a new index");
    return false;
  }
  return publish(&f);
}

void ZemdbdIndex::place(File *f, const zemdb_index_entry &e) {
  zemdb_index_header *h = f->header();
  const uint32_t count = h->slot_count;
  zemdb_index_entry *slots = f->slots();
  uint32_t slot = zemdb_index_slot(e.hash, count);
  for (;;) {
    touch(f, &slots[slot], sizeof(slots[slot]));
    if (slots[slot].name_length == 0) break;
    if (++slot == count) slot = 0;
  }
  slots[slot] = e;
  h->slots_used++;
}

void ZemdbdIndex::lock_owner(File *f) {
  const int rc = pthread_mutex_lock(owner_lock(f->header()));
  if (rc == EOWNERDEAD) pthread_mutex_consistent(owner_lock(f->header()));
  if (rc == 0 || rc == EOWNERDEAD) f->owner = gettid();
}

bool ZemdbdIndex::publish(File *f) {
  if (fcntl(f->fd, F_ADD_SEALS, kSeals) != 0) {
    close_file(f);
    fail("cannot seal the index");
    return false;
  }
  generation_ = next_generation(generation_);
  __atomic_store_n(&f->header()->generation, generation_, __ATOMIC_RELEASE);
  if (serving_) lock_owner(f);
  // The old one stops answering before the new one is handed out: a reader
  // in between reads the tree, then asks again.
  if (file_.base != nullptr) {
    // Nothing of it is read or written here any more but its header.
    drop(&file_);
    retire(&file_);
    retired_.push_back(Retired{file_, now_ms() + ZEMDB_INDEX_GRACE_MS});
    // Its bytes go with it.
    given_.clear();
  }
  file_ = *f;
  *f = File();
  reclaim();
  return true;
}

void ZemdbdIndex::retire(File *f) {
  __atomic_store_n(&f->header()->generation, 0, __ATOMIC_RELEASE);
  if (f->owner != 0 && f->owner == gettid()) {
    pthread_mutex_unlock(owner_lock(f->header()));
    f->owner = 0;
  }
}

void ZemdbdIndex::reclaim() {
  const long long now = now_ms();
  while (!given_.empty() && given_.front().due <= now) {
    const Given g = given_.front();
    given_.pop_front();
    bound();
    const zemdb_index_entry *slots = file_.slots();
    if (g.slot >= 0) touch(&file_, &slots[g.slot], sizeof(slots[g.slot]));
    // A removed name made again has its slot back, and its bytes.
    if (g.slot >= 0 && (slots[g.slot].kind != ZEMDB_INDEX_NONE ||
                        slots[g.slot].name_offset != g.offset))
      continue;
    zero(&file_, file_.header()->heap_offset + g.offset, g.length);
  }
  while (!retired_.empty() &&
         (retired_.front().due <= now || retired_.size() > kRetiredMax)) {
    File &f = retired_.front().file;
    clear(f.base, f.size);
    close_file(&f);
    retired_.pop_front();
  }
  long long next = 0;
  if (!given_.empty()) next = given_.front().due;
  if (!retired_.empty() && (next == 0 || retired_.front().due < next))
    next = retired_.front().due;
  if (timer_ < 0 || next == armed_) return;
  struct itimerspec its;
  memset(&its, 0, sizeof(its));
  if (next != 0) {
    // An absolute time of CLOCK_MONOTONIC, the clock of now_ms().
    its.it_value.tv_sec = next / 1000;
    its.it_value.tv_nsec = (next % 1000) * 1000000;
  }
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr) != 0)
    log_warn("index timer");
  armed_ = next;
}

void ZemdbdIndex::serve() {
  serving_ = true;
  if (file_.base != nullptr) lock_owner(&file_);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0 || !zemdbd_server_add(timer_, false, this))
    fatal("index timer");
  if (listener_ >= 0 && !zemdbd_server_add(listener_, false, this))
    fatal("index socket");
  armed_ = -1;  // whatever it is, set it now
  reclaim();
}

void ZemdbdIndex::ready(int fd, uint32_t) {
  if (fd == timer_) {
    uint64_t expirations;
    if (read(timer_, &expirations, sizeof(expirations)) < 0 &&
        errno != EAGAIN)
      log_warn("index timer");
    armed_ = -1;
    reclaim();
  } else if (fd == listener_) {
    hand_out();
  } else if (build_ != nullptr && fd == build_->done_fd) {
    end_build();
  }
}

void ZemdbdIndex::hand_out() {
  int s = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
        errno != ECONNABORTED)
      log_warn("index socket: accept");
    return;
  }
  // None to hand out (withdrawn): the reader reads the tree.
  if (file_.base != nullptr && file_.owner != 0) {
    zemdb_index_offer offer;
    offer.magic = ZEMDB_INDEX_MAGIC;
    offer.version = ZEMDB_INDEX_VERSION;
    offer.generation = generation_;
    // A reader that is gone or never reads loses its offer, nothing else.
    (void)zemdb_send_fd(s, &offer, sizeof(offer), file_.fd,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  close(s);
}

void ZemdbdIndex::changed(const ZemdbdChange &c) {
  if (failed_) return;
  if (build_ != nullptr) {
    keep(c);
    return;
  }
  if (!published()) return;
  if (armed_ == 0 || (!given_.empty() && given_.front().due <= now_ms()))
    reclaim();
  bound();
  uint8_t kind;
  if (!entry_kind(c.kind, &kind)) return;  // a root chosen changes no entry
  if (c.name.size() > 255 ||
      (kind == ZEMDB_INDEX_ATTRIBUTE && c.length > kZemdbdWriteMax)) {
    errno = EINVAL;
    fail("a change the index cannot hold");
    return;
  }
  long at = kNotLooked;
  if (c.kind == ZemdbdChange::kValueChanged) {
    // A value changes only on an attribute the index knows.
    at = find(&file_, c.name, zemdb_index_hash(c.name.data(), c.name.size()));
    if (at < 0 || file_.slots()[at].kind != ZEMDB_INDEX_ATTRIBUTE) {
      errno = ENOENT;
      fail("the index is out of step with the tree");
      return;
    }
  }
  const Want w{c.name, kind, c.type, c.value, c.length};
  if (!apply(&file_, w, false, at)) {
    rebuild(&w);
    return;
  }
  // Grown to more than twice what it holds (removals, rewritten values):
  // made anew at its size.
  const zemdb_index_header *h = file_.header();
  if (file_.size > 2 * h->content + kCompactFloor) rebuild(nullptr);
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
  retire(&file_);
  // A clean stop: what readers still map is cleared at once.
  clear(file_.base, file_.size);
  close_file(&file_);
  given_.clear();
  for (Retired &r : retired_) {
    clear(r.file.base, r.file.size);
    close_file(&r.file);
  }
  retired_.clear();
}

void ZemdbdIndex::fail(const char *what) {
  log_warn("index: %s; reads go through the tree", what);
  failed_ = true;
  withdraw();
}

// ---------------------------------------------------------------------------
// The build at start, while the daemon serves, and the summary a clean stop
// leaves for it.

namespace {

// Bytes of the changes kept while a build runs (the last of each name);
// past them the build starts over, so that the daemon's memory stays
// bounded under a flood of changes.
constexpr size_t kPendingMax = 8u << 20;
// Entries changed this shortly before a stop are not reused by the next
// start: a change time is coarse (a clock tick, at most 10 ms), and one
// made in place after the stop in the same tick would look unchanged.
constexpr int64_t kRacyNs = 50000000;

int64_t ctime_ns(const struct stat &st) {
  return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// The clock change times are taken from.
int64_t realtime_ns() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool same_file(int fd, uint64_t device, uint64_t inode) {
  struct stat st;
  return fstat(fd, &st) == 0 && uint64_t(st.st_dev) == device &&
         uint64_t(st.st_ino) == inode;
}

}  // namespace

int ZemdbdIndex::take_summary(int root_fd) {
  if (unlinkat(root_fd, ZEMDBD_SUMMARY_TEMP, 0) != 0 && errno != ENOENT)
    log_warn("%s", ZEMDBD_SUMMARY_TEMP);
  const int fd = openat(root_fd, ZEMDBD_SUMMARY_PATH,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_warn("%s", ZEMDBD_SUMMARY_PATH);
    return -1;
  }
  // Read once: a start after a SIGKILL of this one finds none.
  if (unlinkat(root_fd, ZEMDBD_SUMMARY_PATH, 0) != 0) {
    log_warn("cannot remove %s: not used", ZEMDBD_SUMMARY_PATH);
    close(fd);
    return -1;
  }
  return fd;
}

void ZemdbdIndex::keep_summary(int root_fd, bool keep) {
  if (keep && renameat(root_fd, ZEMDBD_SUMMARY_TEMP, root_fd,
                       ZEMDBD_SUMMARY_PATH) == 0)
    return;
  if (keep) log_warn("cannot keep %s", ZEMDBD_SUMMARY_PATH);
  unlinkat(root_fd, ZEMDBD_SUMMARY_TEMP, 0);
}

bool ZemdbdIndex::open_summary(Build *b, Summary *s) {
  const char *&why = b->summary_note;
  s->fd = b->summary_fd;
  struct stat st;
  ZemdbdSummaryHeader h;
  if (fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      pread(s->fd, &h, sizeof(h), 0) != ssize_t(sizeof(h))) {
    why = "not a summary";
    return false;
  }
  const uint64_t size = uint64_t(st.st_size);
  if (h.magic != kZemdbdSummaryMagic || h.version != kZemdbdSummaryVersion ||
      h.file_size != size || size < kZemdbdSummaryRecordsOffset) {
    why = "damaged (its header)";
    return false;
  }
  if (!same_file(root_fd_, h.root_device, h.root_inode) ||
      !same_file(b->tree_fd, h.tree_device, h.tree_inode)) {
    why = "of another tree";
    return false;
  }
  // The checksum, in the chunks it was made in.
  std::string chunk(kZemdbdSummaryChunk, '\0');
  uint64_t sum = kZemdbdSummarySeed;
  for (uint64_t at = kZemdbdSummaryRecordsOffset; at < size;
       at += chunk.size()) {
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), size - at));
    if (zemdb_retry([&] { return pread(s->fd, &chunk[0], n, off_t(at)); }) !=
        ssize_t(n)) {
      why = "cannot be read";
      return false;
    }
    sum = zemdbd_summary_hash(sum, chunk.data(), n);
  }
  ZemdbdSummaryHeader unsummed = h;
  unsummed.checksum = 0;
  if (zemdbd_summary_hash(sum, &unsummed, sizeof(unsummed)) != h.checksum) {
    why = "damaged (its checksum)";
    return false;
  }
  s->next = kZemdbdSummaryRecordsOffset;
  s->end = size;
  return true;
}

void ZemdbdIndex::run_build(Build *b) {
  const auto go = [b] { return !b->cancel.load(std::memory_order_relaxed); };
  uint64_t count = 0, names = 0;
  int rc = zemdbd_scan_tree(
      b->tree_fd,
      [&](const ZemdbdScanEntry &e) {
        count++;
        names += e.name.size();
        return go();
      },
      &b->found);
  if (rc != 0) {
    b->error = rc;
    b->failure = "cannot read the tree";
    return;
  }
  if (count > 0x7fffffffu) {
    b->error = EFBIG;
    b->failure = "too many entries";
    return;
  }
  Summary s;
  const bool reuse = b->summary_fd >= 0 && open_summary(b, &s);
  File &f = b->file;
  building_ = &f;
  struct Done {
    File *&building;
    ~Done() { building = nullptr; }
  } done{building_};
  // The values' lengths are known only once read: the heap grows as they
  // come, and is cut to its size at the end.
  if (!create(&f, slots_for(count), heap_for(names, 0))) {
    b->error = errno;
    b->failure = "cannot make the index";
    return;
  }
  // Whether the directory at each depth is unchanged since the summary
  // was written (so are its side entries, which only a rename replaces;
  // but a side entry that is a regular file changes in place).
  std::vector<bool> same(140, false);
  const std::unordered_set<std::string> file_sides(
      b->found.file_sides.begin(), b->found.file_sides.end());
  const auto types_same = [&](const ZemdbdScanEntry &e) {
    if (size_t(e.depth) >= same.size() || !same[size_t(e.depth)] ||
        b->found.file_sides_full)
      return false;
    const size_t dir = e.path.size() - strlen(e.entry);
    return file_sides.empty() ||
           file_sides.count(e.path.substr(0, dir > 0 ? dir - 1 : 0)) == 0;
  };
  std::string value, kept;
  int error = 0;
  bool ok = true;
  rc = zemdbd_scan_tree(
      b->tree_fd,
      [&](const ZemdbdScanEntry &e) {
        if (!go()) return false;
        struct stat st;
        ZemdbdSummaryRecord r;
        bool known = false;
        if (reuse && fstatat(e.dirfd, e.entry, &st, AT_SYMLINK_NOFOLLOW) == 0)
          known = s.take(e.name, &r, &kept);
        const auto unchanged = [&](uint8_t kind, bool is) {
          return known && is && r.kind == kind &&
                 r.inode == uint64_t(st.st_ino) && r.ctime_ns == ctime_ns(st);
        };
        bound();
        if (e.node) {
          if (size_t(e.depth) + 1 < same.size())
            same[size_t(e.depth) + 1] =
                unchanged(ZEMDB_INDEX_NODE, S_ISDIR(st.st_mode));
          ok = apply(&f, Want{e.name, ZEMDB_INDEX_NODE, 0, nullptr, 0}, true);
          return ok;
        }
        const void *data;
        size_t length;
        uint8_t type = 0;
        if (unchanged(ZEMDB_INDEX_ATTRIBUTE, S_ISREG(st.st_mode))) {
          data = kept.data();
          length = kept.size();
          if (types_same(e))
            type = r.type;
          else
            zemdbd_scan_type(e.dirfd, e.path, e.entry, -1, &type, &b->found);
          b->reused++;
        } else {
          const int r = zemdbd_scan_attribute(e.dirfd, e.path, e.entry, &value,
                                              &type, &b->found);
          if (r == ENOENT) return true;  // removed meanwhile: told
          if (r != 0) {
            error = r;
            return false;
          }
          data = value.data();
          length = value.size();
          b->read++;
        }
        ok = apply(&f,
                   Want{e.name, ZEMDB_INDEX_ATTRIBUTE, type, data, length},
                   true);
        if (ok && b->hook) b->hook(e.name);
        return ok;
      },
      nullptr);
  if (rc == 0 && ok) ok = resize_heap(&f, heap_for(f.header()->heap_used, 0));
  if (rc != 0 || !ok) {
    b->error = error != 0 ? error : rc != 0 && rc != ECANCELED ? rc : errno;
    b->failure = "cannot index the tree";
  }
}

void *ZemdbdIndex::build_main(void *arg) {
  Build *b = static_cast<Build *>(arg);
  // The serving thread goes first: reads are served from the tree
  // meanwhile, and each change costs what it did.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  b->index->run_build(b);
  const uint64_t one = 1;
  if (write(b->done_fd, &one, sizeof(one)) < 0) {
    // The counter cannot overflow from one write: nothing to do.
  }
  return nullptr;
}

ZemdbdIndex::Build *ZemdbdIndex::new_build(ZemdbdDb &db, int summary_fd,
                                           ZemdbdIndexBuildHook hook) {
  db_ = &db;
  failed_ = false;
  built_from_ns_ = realtime_ns();
  build_ = std::make_unique<Build>();
  Build *b = build_.get();
  b->index = this;
  b->summary_fd = summary_fd;
  b->hook = std::move(hook);
  b->tree_fd = openat(db.tree_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (b->tree_fd < 0) {
    b->error = errno;
    b->failure = "cannot read the tree";
  }
  return b;
}

void ZemdbdIndex::start_build(ZemdbdDb &db, int summary_fd,
                              ZemdbdIndexBuildHook hook) {
  Build *b = new_build(db, summary_fd, std::move(hook));
  if (b->failure == nullptr) {
    b->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b->done_fd >= 0 && zemdbd_server_add(b->done_fd, true, this)) {
      b->running = pthread_create(&b->thread, nullptr, build_main, b) == 0;
      if (b->running) return;
      zemdbd_server_remove(b->done_fd);
    }
    // No thread: the build is the start's, as it once was.
    log_warn("index: no thread for the build");
    run_build(b);
  }
  end_build();
}

bool ZemdbdIndex::build(ZemdbdDb &db, int summary_fd) {
  Build *b = new_build(db, summary_fd, nullptr);
  if (b->failure == nullptr) run_build(b);
  end_build();
  return published();
}

void ZemdbdIndex::wait_build() {
  if (build_ != nullptr) end_build();
}

void ZemdbdIndex::stop_build() {
  if (build_ == nullptr) return;
  build_->cancel = true;
  build_->join();
  if (build_->done_fd >= 0) zemdbd_server_remove(build_->done_fd);
  close_file(&build_->file);
  build_.reset();
  pending_.clear();
  pending_bytes_ = 0;
}

void ZemdbdIndex::keep(const ZemdbdChange &c) {
  uint8_t kind;
  if (!entry_kind(c.kind, &kind)) return;  // a root chosen changes no entry
  if (build_->again) return;  // it starts over: all of it is on the tree
  auto [at, made] = pending_.try_emplace(c.name);
  Pending &p = at->second;
  if (made) pending_bytes_ += c.name.size() + sizeof(Pending) + 64;
  pending_bytes_ -= p.value.size();
  p.kind = kind;
  p.type = c.type;
  if (kind == ZEMDB_INDEX_ATTRIBUTE && c.length > 0)
    p.value.assign(static_cast<const char *>(c.value), c.length);
  else
    p.value.clear();
  pending_bytes_ += p.value.size();
  if (pending_bytes_ > kPendingMax) {
    build_->again = true;
    build_->cancel = true;
  }
}

void ZemdbdIndex::end_build() {
  build_->join();
  if (build_->done_fd >= 0) zemdbd_server_remove(build_->done_fd);
  std::unique_ptr<Build> b = std::move(build_);
  // Its walk was the start's clean-up too.
  db_->tidy(b->found);
  if (b->summary_note != nullptr)
    log_info("%s: %s: not used", ZEMDBD_SUMMARY_PATH, b->summary_note);
  if (b->again) {
    pending_.clear();
    pending_bytes_ = 0;
    close_file(&b->file);
    const int summary_fd = b->summary_fd;
    b->summary_fd = -1;
    ZemdbdIndexBuildHook hook = std::move(b->hook);
    b.reset();
    start_build(*db_, summary_fd, std::move(hook));
    return;
  }
  std::unordered_map<std::string, Pending> changes;
  changes.swap(pending_);
  pending_bytes_ = 0;
  if (b->failure != nullptr) {
    close_file(&b->file);
    errno = b->error;
    fail(b->failure);
    return;
  }
  File f = b->file;
  b->file = File();
  if (!publish(&f)) return;
  // Every change made while it was built, on top of what it read, before
  // the loop can hand it out.
  static const ZemdbdSender nobody{};
  for (const auto &[name, p] : changes) {
    const ZemdbdChange::Kind kind =
        p.kind == ZEMDB_INDEX_NODE        ? ZemdbdChange::kNodeMade
        : p.kind == ZEMDB_INDEX_ATTRIBUTE ? ZemdbdChange::kAttributeMade
                                          : ZemdbdChange::kRemoved;
    changed(ZemdbdChange{kind, name, p.type, p.value.data(), p.value.size(),
                         nobody});
    if (failed_) return;
  }
  log_debug("index: %u names, %zu bytes; %llu values reused, %llu read",
            slots_used(), file_.size,
            static_cast<unsigned long long>(b->reused),
            static_cast<unsigned long long>(b->read));
}

bool ZemdbdIndex::write_summary(int tree_fd) {
  if (failed_ || build_ != nullptr || !published()) return false;
  const int64_t racy = realtime_ns() - kRacyNs;
  // What changed before the build began, the build read after the change
  // (or took from a summary that held it): the index holds it.  What
  // changed since may have been changed by hand, which the index was never
  // told of: its file and side entry are read and compared, and an entry
  // that differs is left for the next start to read.
  const int64_t built = built_from_ns_ - kRacyNs;
  const int fd = openat(root_fd_, ZEMDBD_SUMMARY_TEMP,
                        O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) {
    log_warn("%s", ZEMDBD_SUMMARY_TEMP);
    return false;
  }
  const char *problem = nullptr;
  Probe live;
  live.fd = file_.fd;
  live.slots_offset = file_.header()->slots_offset;
  live.heap_offset = file_.header()->heap_offset;
  live.slot_count = file_.header()->slot_count;
  // The records not yet written, written and summed a chunk at a time.
  std::string out;
  uint64_t at = kZemdbdSummaryRecordsOffset, sum = kZemdbdSummarySeed;
  const auto flush = [&](bool all) {
    while (problem == nullptr &&
           (out.size() >= kZemdbdSummaryChunk || (all && !out.empty()))) {
      const size_t n = std::min(out.size(), kZemdbdSummaryChunk);
      sum = zemdbd_summary_hash(sum, out.data(), n);
      for (size_t done = 0; done < n;) {
        const ssize_t w = zemdb_retry([&] {
          return pwrite(fd, out.data() + done, n - done, off_t(at + done));
        });
        if (w <= 0) {
          problem = "cannot be written";
          break;
        }
        done += size_t(w);
      }
      at += n;
      out.erase(0, n);
    }
  };
  uint64_t entries = 0, live_entries = 0;
  bool step = true;
  std::string value, held;
  // Whether the directory at each depth changed since the build began.
  std::vector<bool> dir_changed(140, true);
  int rc = zemdbd_scan_tree(
      tree_fd,
      [&](const ZemdbdScanEntry &e) {
        struct stat st;
        zemdb_index_entry x;
        const uint8_t kind = e.node ? ZEMDB_INDEX_NODE : ZEMDB_INDEX_ATTRIBUTE;
        step = fstatat(e.dirfd, e.entry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               live.find(e.name, &x) >= 0 && x.kind == kind &&
               S_ISDIR(st.st_mode) == e.node &&
               (e.node || live.value(x, &value));
        if (!step) return false;
        const size_t depth = size_t(e.depth);
        bool same = true;  // the tree holds what the index does
        if (e.node) {
          if (depth + 1 < dir_changed.size())
            dir_changed[depth + 1] = ctime_ns(st) >= built;
        } else if (ctime_ns(st) >= built) {
          uint8_t type = 0;
          same = zemdbd_scan_attribute(e.dirfd, e.path, e.entry, &held, &type,
                                       nullptr) == 0 &&
                 held == value && type == x.type;
        } else if (depth >= dir_changed.size() || dir_changed[depth]) {
          uint8_t type = 0;
          zemdbd_scan_type(e.dirfd, e.path, e.entry, -1, &type, nullptr);
          same = type == x.type;
        }
        ZemdbdSummaryRecord r;
        memset(&r, 0, sizeof(r));
        if (same && ctime_ns(st) < racy) {
          r.inode = uint64_t(st.st_ino);
          r.ctime_ns = ctime_ns(st);
        }
        r.value_length = e.node ? 0 : x.value_length;
        r.name_length = static_cast<uint16_t>(e.name.size());
        r.kind = kind;
        r.type = x.type;
        out.append(reinterpret_cast<const char *>(&r), sizeof(r));
        out += e.name;
        if (!e.node) out += value;
        entries++;
        flush(false);
        return problem == nullptr;
      },
      nullptr);
  flush(true);
  const zemdb_index_entry *slots = file_.slots();
  for (uint32_t i = 0; i < live.slot_count; i++) {
    bound();
    touch(&file_, &slots[i], sizeof(slots[i]));
    if (slots[i].name_length != 0 && slots[i].kind != ZEMDB_INDEX_NONE)
      live_entries++;
  }
  if (problem == nullptr && (rc != 0 || !step || entries != live_entries)) {
    errno = rc != 0 ? rc : ESTALE;
    problem = "out of step with the tree";
  }
  if (problem == nullptr) {
    ZemdbdSummaryHeader h;
    memset(&h, 0, sizeof(h));
    h.magic = kZemdbdSummaryMagic;
    h.version = kZemdbdSummaryVersion;
    h.file_size = at;
    h.records = entries;
    struct stat st;
    if (fstat(root_fd_, &st) == 0) {
      h.root_device = st.st_dev;
      h.root_inode = st.st_ino;
    }
    if (fstat(tree_fd, &st) == 0) {
      h.tree_device = st.st_dev;
      h.tree_inode = st.st_ino;
    }
    h.checksum = zemdbd_summary_hash(sum, &h, sizeof(h));
    if (pwrite(fd, &h, sizeof(h), 0) != ssize_t(sizeof(h)) ||
        ftruncate(fd, off_t(at)) != 0)
      problem = "cannot be written";
  }
  if (close(fd) != 0 && problem == nullptr) problem = "cannot be written";
  if (problem != nullptr) {
    log_warn("%s: %s: no summary left", ZEMDBD_SUMMARY_TEMP, problem);
    unlinkat(root_fd_, ZEMDBD_SUMMARY_TEMP, 0);
    return false;
  }
  return true;
}
