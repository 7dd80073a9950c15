// own_process.cc: the system tests' main.  Runs the tests it is asked for as
// GoogleTest does, except that each test of a suite declared with
// ZEMDB_OWN_PROCESS_SUITE runs in a fresh process of this program when more
// than one test is to run (a lone test, as CTest runs each, stays here).
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "own_process.h"

namespace {

// Set in the environment of a test's own process.
constexpr const char kChild[] = "ZEMDB_TEST_OWN_PROCESS";

std::set<std::string> &own_suites() {
  static std::set<std::string> suites;
  return suites;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool matches_any(const std::vector<std::string> &patterns,
                 const std::string &name) {
  for (const std::string &p : patterns)
    if (!p.empty() && fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

// Whether GoogleTest's filter (POSITIVE[-NEGATIVE], ':'-separated globs)
// selects the test.
bool selected(const std::string &filter, const testing::TestInfo &t) {
  const std::string name =
      std::string(t.test_suite_name()) + "." + t.name();
  const size_t dash = filter.find('-');
  std::vector<std::string> positive = split(filter.substr(0, dash), ':');
  if (dash == 0 || filter.empty()) positive = {"*"};
  if (!matches_any(positive, name)) return false;
  if (dash != std::string::npos &&
      matches_any(split(filter.substr(dash + 1), ':'), name))
    return false;
  const bool disabled = strncmp(t.test_suite_name(), "DISABLED_", 9) == 0 ||
                        strncmp(t.name(), "DISABLED_", 9) == 0;
  return !disabled || GTEST_FLAG_GET(also_run_disabled_tests);
}

// A test suite's name without the prefix of a parameterised instance
// ("Table/SystemRootWay": "SystemRootWay").
std::string base_suite(const char *suite) {
  const char *slash = strrchr(suite, '/');
  return slash ? slash + 1 : suite;
}

// Runs the one test in a fresh process of this program: whether it passed.
bool run_alone(const std::string &name) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kChild, name.c_str(), 1);
    const std::string filter = "--gtest_filter=" + name;
    const char *disabled = GTEST_FLAG_GET(also_run_disabled_tests)
                               ? "--gtest_also_run_disabled_tests"
                               : nullptr;
    execl("/proc/self/exe", "zemdb_system_tests", filter.c_str(), disabled,
          static_cast<char *>(nullptr));
    perror("exec /proc/self/exe");
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

namespace zemdb_test {

OwnProcessSuite::OwnProcessSuite(const char *suite) {
  own_suites().insert(suite);
}

}  // namespace zemdb_test

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (getenv(kChild) != nullptr || GTEST_FLAG_GET(list_tests) ||
      getenv("GTEST_TOTAL_SHARDS") != nullptr || GTEST_FLAG_GET(repeat) != 1)
    return RUN_ALL_TESTS();

  const std::string filter = GTEST_FLAG_GET(filter);
  testing::UnitTest &unit = *testing::UnitTest::GetInstance();
  std::vector<std::string> alone;
  int count = 0;
  for (int i = 0; i < unit.total_test_suite_count(); i++) {
    const testing::TestSuite &suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); j++) {
      const testing::TestInfo &t = *suite.GetTestInfo(j);
      if (!selected(filter, t)) continue;
      count++;
      if (own_suites().count(base_suite(t.test_suite_name())) != 0)
        alone.push_back(std::string(t.test_suite_name()) + "." + t.name());
    }
  }
  if (count <= 1 || alone.empty()) return RUN_ALL_TESTS();

  int rc = 0;
  if (static_cast<size_t>(count) > alone.size()) {
    // The others here, as asked.
    std::string rest = filter;
    rest += filter.find('-') == std::string::npos ? "-" : ":";
    for (const std::string &suite : own_suites())
      rest += suite + ".*:*/" + suite + ".*:";
    GTEST_FLAG_SET(filter, rest);
    rc = RUN_ALL_TESTS();
  }
  std::vector<std::string> failed;
  for (const std::string &name : alone)
    if (!run_alone(name)) failed.push_back(name);
  printf("[ own process ] %zu tests, each in a process of its own: %zu passed\n",
         alone.size(), alone.size() - failed.size());
  for (const std::string &name : failed)
    printf("[ own process ] FAILED %s\n", name.c_str());
  return rc != 0 || !failed.empty() ? 1 : 0;
}
