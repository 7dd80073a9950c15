// heap_counter.h: counts the heap calls made while library calls run, through
// a malloc family that this benchmark binary interposes on the C library's.
#ifndef ZEMDB_BENCH_HEAP_COUNTER_H
#define ZEMDB_BENCH_HEAP_COUNTER_H

#include <stdint.h>

namespace zemdb_bench {

// Calls of malloc, calloc, realloc, reallocarray, free (of a non-null
// pointer) and the aligned allocators, counted only while a HeapCount is alive.
struct HeapCalls {
  uint64_t allocations = 0;  // every allocating call of the family
  uint64_t frees = 0;
  // Of the allocations, those made inside the C library's syslog(3) (which
  // the library calls to log, and which is interposed too, to tell them
  // apart from the library's own).
  uint64_t in_syslog = 0;
};

// Counts while alive; not nestable.  Only code run between construction and
// destruction is counted, so wrap exactly the library call.
class HeapCount {
 public:
  HeapCount();
  ~HeapCount();
  HeapCount(const HeapCount &) = delete;
  HeapCount &operator=(const HeapCount &) = delete;
};

// Everything counted since the last reset.
HeapCalls heap_calls();
void reset_heap_calls();

// Whether the interposition reaches allocations made inside a shared
// object (the C library's own strdup): false means the counts above would
// read zero whatever the library does, so no figure may be reported.
bool heap_counter_works();

}  // namespace zemdb_bench

#endif  // ZEMDB_BENCH_HEAP_COUNTER_H
