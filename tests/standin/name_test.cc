// name_test.cc: the sysctl name rule of the published tree (standin/name.h),
// which the library's Linux host, its index reader, zemdbd and the zemdb
// tool all call, against its documented cases.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "standin/name.h"

namespace {

struct NameCase {
  const char *label;
  std::string name;
  std::string path;  // empty: the name cannot exist (ENOENT)
};

const std::string k255(255, 'a');
// 255 characters in components of 15, with dots or slashes between them.
std::string components_255(char separator) {
  std::string s;
  while (s.size() + 16 <= 255) s += std::string(15, 'c') + separator;
  s += std::string(255 - s.size(), 'd');
  return s;
}

const NameCase kCases[] = {
    {"Plain", "hw.re.zemdb_present", "hw/re/zemdb_present"},
    {"OneComponent", "hw", "hw"},
    {"OneTrailingDotIsDropped", "hw.product.", "hw/product"},
    {"TwoTrailingDots", "hw.product..", ""},
    {"Empty", "", ""},
    {"OnlyADot", ".", ""},
    {"TwoDots", "..", ""},
    {"LeadingDot", ".hw", ""},
    {"EmptyComponent", "hw..re", ""},
    {"Slash", "hw/re", ""},
    {"SlashAfterADot", "hw./", ""},
    {"SlashAsTheLastComponent", "hw.re/", ""},
    {"AnyOtherByte", "a.\xff\x01 x", "a/\xff\x01 x"},
    {"DotDotAsAComponentCannotBeSpelled", "a...b", ""},
    {"Longest", k255, k255},
    {"LongestWithItsTrailingDot", k255 + ".", k255},
    {"LongestOfManyComponents", components_255('.'), components_255('/')},
    {"OneOverTheLongest", k255 + "a", ""},
    {"OneOverTheLongestWithATrailingDot", k255 + "a.", ""},
    {"OneOverTheLongestOfManyComponents", components_255('.') + "d", ""},
    {"FarTooLong", std::string(5000, 'a'), ""},
};

class NameRule : public testing::TestWithParam<NameCase> {};

TEST_P(NameRule, LengthAndPathAsDocumented) {
  const NameCase &c = GetParam();
  const std::string &want = c.path;
  char path[512];
  memset(path, 'X', sizeof(path));
  const int rc = zemdb_linux_name_path(c.name.c_str(), path, sizeof(path));
  if (want.empty()) {
    EXPECT_EQ(zemdb_linux_name_length(c.name.c_str()), 0u);
    EXPECT_EQ(rc, ENOENT);
    EXPECT_EQ(path[0], 'X') << "a refused name wrote its path";
    return;
  }
  EXPECT_EQ(zemdb_linux_name_length(c.name.c_str()), want.size());
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(path), want);
}

// What keeps every path inside the tree and one name per path: relative,
// no empty, "." or ".." component, and the name comes back from it.
TEST_P(NameRule, PathStaysInTheTreeAndGivesTheNameBack) {
  const NameCase &c = GetParam();
  char path[512];
  if (zemdb_linux_name_path(c.name.c_str(), path, sizeof(path)) != 0) return;
  const std::string p = path;
  ASSERT_FALSE(p.empty());
  EXPECT_NE(p.front(), '/');
  size_t start = 0;
  for (;;) {
    const size_t end = p.find('/', start);
    const std::string comp = p.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_TRUE(!comp.empty() && comp != "." && comp != "..") << p;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string back = p;
  for (char &ch : back)
    if (ch == '/') ch = '.';
  std::string stem = c.name;
  if (!stem.empty() && stem.back() == '.') stem.pop_back();
  EXPECT_EQ(back, stem);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameRule, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NameCase> &info) {
                           return std::string(info.param.label);
                         });

TEST(NameRuleBuffer, TooSmallIsENAMETOOLONGAndARefusalComesFirst) {
  char path[8];
  EXPECT_EQ(zemdb_linux_name_path("hw.re", path, 5), ENAMETOOLONG);
  EXPECT_EQ(zemdb_linux_name_path("hw.re.", path, 5), ENAMETOOLONG);
  EXPECT_EQ(zemdb_linux_name_path("hw.re.", path, 6), 0);
  EXPECT_STREQ(path, "hw/re");
  // A name that cannot exist is ENOENT whatever the buffer.
  EXPECT_EQ(zemdb_linux_name_path("hw..re", path, 0), ENOENT);
  EXPECT_EQ(zemdb_linux_name_path("", path, 0), ENOENT);
}

// The rule reads no further than it must to refuse a long name: 257 bytes
// with no NUL, the last before an inaccessible page, are read safely.
TEST(NameRuleBounds, ReadsAtMost257Bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char *base = static_cast<char *>(map);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  char *name = base + page - 257;
  memset(name, 'a', 257);
  EXPECT_EQ(zemdb_linux_name_length(name), 0u);
  // The same at the edge of a trailing dot: 255 characters and a dot, then
  // one more byte that is not a NUL.
  name[255] = '.';
  EXPECT_EQ(zemdb_linux_name_length(name), 0u);
  munmap(map, 2 * page);
}

}  // namespace
