// fixture.h: the fixture every unit test uses: a fresh process (library
// state as at load time) and a reset test host, plus matchers' shorthands.
#ifndef ZEMDB_UNIT_FIXTURE_H
#define ZEMDB_UNIT_FIXTURE_H

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "test_host.h"
#include "zemdb.h"
#include "zemdb_private.h"

namespace zemdb_test {

constexpr const char *kRoot = ZEMDB_DEFAULT_ROOT;  // the kernel's default

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  Host &h() { return host(); }
  const std::vector<LogLine> &logs() { return host().logs; }
  const std::vector<Record> &records() { return host().records; }
  static std::string full(const std::string &key) {
    return std::string(kRoot) + "." + key;
  }
  // Bounds-checked access, so that a test whose expectation fails goes on
  // to report the rest instead of reading past the end.
  const LogLine &log_at(size_t i) {
    static const LogLine missing{-1, "<no such log line>"};
    return i < logs().size() ? logs()[i] : missing;
  }
  const Record &record_at(size_t i) {
    static const Record missing = make_record("<no such record>", 0xff, 0xff, 0xff);
    return i < records().size() ? records()[i] : missing;
  }
  std::string trace_at(size_t i) {
    return i < h().trace.size() ? h().trace[i] : "<no such call>";
  }
  const SysctlCall &sysctl_at(size_t i) {
    static const SysctlCall missing = [] {
      SysctlCall call;
      call.name = "<no such call>";
      return call;
    }();
    return i < h().sysctls.size() ? h().sysctls[i] : missing;
  }
  const SysctlCall &last_sysctl() { return sysctl_at(h().sysctls.size() - 1); }
  std::string last_read() {
    std::vector<std::string> reads = sysctl_reads();
    return reads.empty() ? "<no read>" : reads.back();
  }
  std::string last_trace() { return trace_at(h().trace.size() - 1); }

  // Device writes and closes, lock opens and flocks: whatever the library
  // did to the outside world apart from sysctl reads and logs.
  static std::vector<std::string> changes() {
    return trace_of({"device", "lock open", "flock", "sysctl write"});
  }
};

// A name of exactly n characters made of 'x', for length limits.
// Names of parameter rows, so that a test's name says its case.
// An errno by its symbol ("EIO"); a number as "n256" or "n_minus_1".
inline std::string errno_row_name(const ::testing::TestParamInfo<int> &info) {
  switch (info.param) {
    case EACCES: return "EACCES";
    case EINVAL: return "EINVAL";
    case EIO: return "EIO";
    case EISDIR: return "EISDIR";
    case ENOENT: return "ENOENT";
    case ENOMEM: return "ENOMEM";
    case ENOSPC: return "ENOSPC";
    case ENOTDIR: return "ENOTDIR";
    case EPERM: return "EPERM";
    default: return "errno" + std::to_string(info.param);
  }
}
template <typename Number>
std::string number_row_name(const ::testing::TestParamInfo<Number> &info) {
  const long long n = static_cast<long long>(info.param);
  return n < 0 ? "n_minus_" + std::to_string(-n) : "n" + std::to_string(n);
}

inline std::string name_of_length(size_t n, const std::string &prefix = "") {
  return prefix + std::string(n - prefix.size(), 'x');
}

}  // namespace zemdb_test

#endif  // ZEMDB_UNIT_FIXTURE_H
