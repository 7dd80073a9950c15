// system_root_test.cc: the system root a process's library calls reach:
// fixed at its first call, and used only when no other user can change
// where it leads.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "zemdb_standin.h"

namespace {

using zemdb_test::exists;
using zemdb_test::read_file;
using zemdb_test::Standin;

constexpr uid_t kNobody = 65534;

using zemdb_test::count;
using zemdb_test::ProgramRun;

// Runs the system_root program with args, ZEMDB_ROOT=zemdb_root; with
// gone_cwd, in a working directory of that name (under st's root) that is
// removed before the program starts.
ProgramRun run_program(const Standin &st, const std::string &zemdb_root,
                       const std::vector<std::string> &args,
                       const std::string &gone_cwd = "") {
  return zemdb_test::run_program(
      st, ZEMDB_SYSTEM_ROOT_PATH, zemdb_root, args, [&] {
        if (gone_cwd.empty()) return true;
        const std::string dir = st.path(gone_cwd);
        return mkdir(dir.c_str(), 0755) == 0 && chdir(dir.c_str()) == 0 &&
               rmdir(dir.c_str()) == 0;
      });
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
    // The reason stands for the lock file's failure: not a line of its own.
    EXPECT_EQ(count(r.err, "Unable to create /var/run/zemdb"), 0u) << r.err;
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

// A system root that does not exist, and a relative one whose working
// directory cannot be read: no database, and one line that says why in place
// of every failure it causes.
TEST(SystemRootOwn, MissingRootIsSaidOnce) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  const std::string missing = st.path("no/such/root");
  const ProgramRun r = run_program(st, missing, {"absent"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "zemdb: system root " + missing +
                             " does not exist, no database"),
            1u)
      << r.err;
  EXPECT_EQ(count(r.err, "Unable to create /var/run/zemdb"), 0u) << r.err;
  EXPECT_EQ(count(r.err, "Creating /var/run/zemdb"), 0u) << r.err;
}

TEST(SystemRootOwn, RelativeRootInAWorkingDirectoryGoneIsSaidOnce) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  const ProgramRun r = run_program(st, "relative/root", {"absent"}, "gone");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "zemdb: system root relative/root: the working "
                         "directory cannot be read (" +
                             std::string(strerror(ENOENT)) + "), no database"),
            1u)
      << r.err;
  EXPECT_EQ(count(r.err, "Unable to create /var/run/zemdb"), 0u) << r.err;
}

// ---------------------------------------------------------------------------
// zemdbd's --root: the same rule at start, and a missing root made.

struct Started {
  int status = -1;
  std::string err;
};

// Runs `zemdbd --root root` (it detaches once it serves) and stops the
// daemon again when it started.
Started start_and_stop(const std::string &root) {
  char err_name[] = "/tmp/zemdbd-err.XXXXXX";
  int err = mkstemp(err_name);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err, 2);
    alarm(30);
    execl(zemdb_test::zemdbd_path(), zemdb_test::zemdbd_path(), "--root",
          root.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  Started s;
  s.status = Standin::wait(pid);
  s.err = read_file(err_name);
  close(err);
  unlink(err_name);
  if (s.status == 0) {
    const pid_t daemon = atoi(read_file(root + "/var/run/zemdbd.pid").c_str());
    // A clean stop empties the pid file.
    if (daemon > 0 && kill(daemon, SIGTERM) == 0)
      for (int i = 0; i < 500 && !read_file(root + "/var/run/zemdbd.pid").empty();
           i++)
        usleep(10000);
  }
  return s;
}

// A directory under a fresh one of root's, removed with all it holds.
class DaemonRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    char base[] = "/tmp/zemdb-daemon-root.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    ASSERT_EQ(chmod(base, 0755), 0);
  }
  void TearDown() override {
    if (!base_.empty()) {
      EXPECT_EQ(system(("rm -rf '" + base_ + "'").c_str()), 0);
    }
  }
  std::string dir(const std::string &name, mode_t mode, uid_t owner) {
    const std::string path = base_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string link(const std::string &name, const std::string &to, uid_t owner) {
    const std::string path = base_ + "/" + name;
    EXPECT_EQ(symlink(to.c_str(), path.c_str()), 0);
    EXPECT_EQ(lchown(path.c_str(), owner, owner), 0);
    return path;
  }
  std::string base_;
};

TEST_F(DaemonRoot, RefusedWhenAnotherUserCanRedirectIt) {
  const std::string target = dir("target", 0755, 0);
  const std::string served = dir("served", 0755, 0);
  dir("nob", 0755, kNobody);
  dir("open", 0777, 0);
  dir("sticky", 01777, 0);
  dir("nob/r", 0755, 0);
  dir("open/r", 0755, 0);
  dir("sticky/r", 0755, 0);
  const struct {
    std::string root;
    const char *blame;  // null: serves
  } cases[] = {
      {link("nobodys", target, kNobody), "/nobodys: belongs to another user"},
      {link("nob/link", target, kNobody), "/nob: belongs to another user"},
      {link("nob/rootlink", target, 0), "/nob: belongs to another user"},
      {base_ + "/nob/r", "/nob: belongs to another user"},
      {base_ + "/open/r", "/open: others may write there"},
      {link("sticky/nobodys", target, kNobody),
       "/sticky/nobodys: belongs to another user"},
      {base_ + "/sticky/r", nullptr},
      {link("sticky/roots", served, 0), nullptr},
      {link("roots", base_ + "/nob/r", 0), "/nob: belongs to another user"},
  };
  for (const auto &c : cases) {
    const Started s = start_and_stop(c.root);
    if (c.blame == nullptr) {
      EXPECT_EQ(s.status, 0) << c.root << ": " << s.err;
    } else {
      EXPECT_EQ(s.status, 1) << c.root;
      EXPECT_NE(s.err.find(base_ + c.blame), std::string::npos)
          << c.root << ": " << s.err;
    }
  }
  // Nothing was made where it was refused.
  for (const char *r : {"nob/r/var", "open/r/var", "target/var"}) {
    EXPECT_FALSE(exists(base_ + "/" + r)) << r;
  }
}

TEST_F(DaemonRoot, MissingRootIsMadeUnderATrustedParent) {
  const std::string root = base_ + "/made/deeper";
  const Started s = start_and_stop(root);
  EXPECT_EQ(s.status, 0) << s.err;
  for (const std::string &d : {base_ + "/made", root}) {
    struct stat st;
    ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(st.st_uid, geteuid()) << d;
  }
  // Under another user's directory nothing is made.
  dir("nob", 0755, kNobody);
  const Started refused = start_and_stop(base_ + "/nob/none");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(base_ + "/nob: belongs to another user"),
            std::string::npos) << refused.err;
  EXPECT_FALSE(exists(base_ + "/nob/none"));
}

}  // namespace
