// timing.h: the clock and the median that the benchmarks' own programs
// (not those under Google Benchmark) share.
#ifndef ZEMDB_BENCH_TIMING_H
#define ZEMDB_BENCH_TIMING_H

#include <time.h>

#include <algorithm>
#include <vector>

namespace zemdb_bench {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process.
inline double now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The middle figure (of an even count, the upper of the two); -1 of none.
inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zemdb_bench

#endif  // ZEMDB_BENCH_TIMING_H
