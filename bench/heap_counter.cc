// heap_counter.cc: the interposed malloc family.  Defined in the executable,
// these win over the C library's for every object of the process, the C
// library itself included, and hand the work to glibc's own allocator.
#include "heap_counter.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// The benchmark binary runs library calls on one thread only; the counter
// is read and reset there too.
bool counting = false;
zemdb_bench::HeapCalls calls;

int in_syslog = 0;

inline void count_allocation() {
  if (!counting) return;
  ++calls.allocations;
  if (in_syslog > 0) ++calls.in_syslog;
}

using VsyslogChk = void (*)(int, int, const char *, va_list);
using Vsyslog = void (*)(int, const char *, va_list);
VsyslogChk next_vsyslog_chk;
Vsyslog next_vsyslog;

// Looked up before main, so that the lookup's own allocations are never
// counted.
__attribute__((constructor)) void find_syslog() {
  next_vsyslog_chk =
      reinterpret_cast<VsyslogChk>(dlsym(RTLD_NEXT, "__vsyslog_chk"));
  next_vsyslog = reinterpret_cast<Vsyslog>(dlsym(RTLD_NEXT, "vsyslog"));
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
  count_allocation();
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size) {
  count_allocation();
  return __libc_realloc(ptr, size);
}

void *reallocarray(void *ptr, size_t count, size_t size) {
  count_allocation();
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(ptr, bytes);
}

void free(void *ptr) {
  if (counting && ptr != nullptr) ++calls.frees;
  __libc_free(ptr);
}

void *memalign(size_t alignment, size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  count_allocation();
  if (alignment % sizeof(void *) != 0 ||
      (alignment & (alignment - 1)) != 0)
    return EINVAL;
  void *p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

// The library logs through vsyslog(3), or its fortified form; both pass
// through here on their way to the C library's.
void __vsyslog_chk(int priority, int flag, const char *format, va_list ap) {
  ++in_syslog;
  next_vsyslog_chk(priority, flag, format, ap);
  --in_syslog;
}

void vsyslog(int priority, const char *format, va_list ap) {
  ++in_syslog;
  next_vsyslog(priority, format, ap);
  --in_syslog;
}

}  // extern "C"

namespace zemdb_bench {

HeapCount::HeapCount() { counting = true; }
HeapCount::~HeapCount() { counting = false; }

HeapCalls heap_calls() { return calls; }
void reset_heap_calls() { calls = HeapCalls(); }

bool heap_counter_works() {
  reset_heap_calls();
  char *copy;
  {
    HeapCount count;
    // Called through a volatile pointer so that the compiler cannot turn
    // the call into its own allocation: the point is the C library's.
    char *(*volatile dup)(const char *) = strdup;
    copy = dup("heap counter self-test");
    free(copy);
  }
  HeapCalls seen = heap_calls();
  reset_heap_calls();
  return copy != nullptr && seen.allocations == 1 && seen.frees == 1;
}

}  // namespace zemdb_bench
