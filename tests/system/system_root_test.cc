// system_root_test.cc: the system root a process's library calls reach:
// fixed at its first call, and used only when no other user can change
// where it leads.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zemdb_standin.h"

namespace {

using zemdb_test::exists;
using zemdb_test::read_file;
using zemdb_test::Standin;

constexpr uid_t kNobody = 65534;

struct ProgramRun {
  int code;
  std::string err;  // the library's log lines (LOG_PERROR)
};

// Runs the system_root program with args, ZEMDB_ROOT=zemdb_root.
ProgramRun run_program(const Standin &st, const std::string &zemdb_root,
                const std::vector<std::string> &args) {
  const std::string err = st.path("system_root.err");
  ProgramRun r;
  r.code = st.run([&] {
    setenv("ZEMDB_ROOT", zemdb_root.c_str(), 1);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) return 125;
    std::vector<char *> argv = {const_cast<char *>(ZEMDB_SYSTEM_ROOT_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
  r.err = read_file(err);
  return r;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    n++;
  return n;
}

TEST(SystemRoot, ChangingZemdbRootLaterKeepsTheFirstRoot) {
  Standin first, second;
  ASSERT_TRUE(first.start()) << first.last_error();
  ASSERT_TRUE(second.start()) << second.last_error();
  const ProgramRun r = run_program(first, first.root(), {"switch", second.root()});
  EXPECT_EQ(r.code, 0) << r.err;
  // Creations (device), the write (sysctl socket) and the lock: the first's.
  EXPECT_EQ(read_file(first.tree_path("hw.product.zem.config.second.k")), "22");
  EXPECT_FALSE(exists(first.tree_path("hw.product.zem.config.third.k")));
  EXPECT_FALSE(exists(second.tree_path("hw.product.zem.config.second")));
  EXPECT_TRUE(exists(first.path("var/run/zemdb")));
  EXPECT_FALSE(exists(second.path("var/run/zemdb")));
  for (const std::string &line : second.trace_lines())
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).contains("name"))
        << line;
}

// Paths to a served root through directories and links made for each case
// under a directory of root's: whether the library may use it.
struct Way {
  const char *name;
  // Directories from the base down (mode, owner), then a link to the
  // served root (owner) as the last component.
  std::vector<std::pair<mode_t, uid_t>> dirs;
  uid_t link_owner;
  bool trusted;
};

void PrintTo(const Way &w, std::ostream *os) { *os << w.name; }

class SystemRootWay : public testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    ASSERT_TRUE(st_.start()) << st_.last_error();
    char base[] = "/tmp/zemdb-way.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    ASSERT_EQ(chmod(base, 0755), 0);
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) remove(it->c_str());
    if (!base_.empty()) rmdir(base_.c_str());
  }
  // The way's path, made.
  std::string make(const Way &w) {
    std::string path = base_;
    for (size_t i = 0; i < w.dirs.size(); i++) {
      path += "/d" + std::to_string(i);
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
      made_.push_back(path);
      EXPECT_EQ(chown(path.c_str(), w.dirs[i].second, w.dirs[i].second), 0);
      EXPECT_EQ(chmod(path.c_str(), w.dirs[i].first), 0);
    }
    path += "/root";
    EXPECT_EQ(symlink(st_.root().c_str(), path.c_str()), 0);
    made_.push_back(path);
    EXPECT_EQ(lchown(path.c_str(), w.link_owner, w.link_owner), 0);
    return path;
  }
  Standin st_;
  std::string base_;
  std::vector<std::string> made_;
};

TEST_P(SystemRootWay, UsedOnlyWhenNoOtherUserCanRedirectIt) {
  const Way &w = GetParam();
  const std::string root = make(w);
  if (w.trusted) {
    const ProgramRun r = run_program(st_, root, {"switch", "/nonexistent"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.second.k")), "22");
    EXPECT_EQ(r.err.find("not trusted"), std::string::npos) << r.err;
  } else {
    const ProgramRun r = run_program(st_, root, {"absent"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Said once, with the path to blame, however many calls found nothing.
    EXPECT_EQ(count(r.err, "is not trusted"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "Creating /var/run/zemdb"), 0u) << r.err;
    EXPECT_EQ(st_.trace_lines().size(), 0u);
    EXPECT_FALSE(exists(st_.path("var/run/zemdb")));
  }
}

const Way kWays[] = {
    {"RootsLinkInRootsDirectory", {{0755, 0}}, 0, true},
    {"RootsLinkInAStickyDirectory", {{01777, 0}}, 0, true},
    {"NobodysLink", {{0755, 0}}, kNobody, false},
    {"NobodysLinkInAStickyDirectory", {{01777, 0}}, kNobody, false},
    {"RootsLinkInNobodysDirectory", {{0755, kNobody}}, 0, false},
    {"NobodysDirectoryHigherUp", {{0755, kNobody}, {0755, 0}}, 0, false},
    {"DirectoryAnyoneMayWrite", {{0777, 0}}, 0, false},
    {"DirectoryItsGroupMayWrite", {{0775, 0}}, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Table, SystemRootWay, testing::ValuesIn(kWays),
                         [](const testing::TestParamInfo<Way> &info) {
                           return std::string(info.param.name);
                         });

TEST(SystemRootOwn, RootOthersMayWriteIsNotUsed) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  ASSERT_EQ(chmod(st.root().c_str(), 0757), 0);
  const ProgramRun r = run_program(st, st.root(), {"absent"});
  chmod(st.root().c_str(), 0755);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "is not trusted"), 1u) << r.err;
}

}  // namespace
