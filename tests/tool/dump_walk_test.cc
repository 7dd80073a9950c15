// dump_walk_test.cc: zemdb dump as it walks a live database: values changed
// meanwhile are dumped whole, old or new; an entry the daemon's index does
// not hold is dumped from its file; with the index withdrawn the files give
// the same bytes.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zemdb.h>

#include "standin/layout.h"
#include "tool_run.h"
#include "zemdb_standin.h"

namespace {

using namespace std::string_literals;
using namespace zemdb_tool_test;

constexpr char kBase[] = "hw.product.zem.config";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr int kChanging = 40;
const std::string kOld = "old";
const std::string kNew = "the new value, longer";

std::string changing_key(int i) { return "w.a" + std::to_string(i); }

// Each attribute's line holds one of the two values, whole, whatever the
// writer did to it while the dump read it.
TEST(DumpWalk, ValuesChangedDuringTheDump_AreEachWholeOldOrNew) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(standin.run([] {
    for (int i = 0; i < kChanging; ++i)
      if (const int rc = make(changing_key(i), kOld, 4); rc != 0) return rc;
    return 0;
  }), 0);
  const std::string started = standin.path("writer.started");
  const pid_t writer = standin.spawn([&] {
    for (int round = 0;; ++round) {
      const std::string &v = round % 2 == 0 ? kNew : kOld;
      for (int i = 0; i < kChanging; ++i)
        if (zemdb_set_value(changing_key(i).c_str(), v.data(), v.size()) != ZEMDB_OK)
          return 1;
      if (round == 1) spit(started, "");
    }
  });
  for (int i = 0; i < 3000 && access(started.c_str(), F_OK) != 0; ++i) usleep(1000);
  ASSERT_EQ(access(started.c_str(), F_OK), 0) << "the writer made no round";

  std::set<std::string> seen;
  for (int dump = 0; dump < 10; ++dump) {
    const Result r = run_tool(standin, {"dump", "w"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kChanging + 1)) << r.out;
    EXPECT_EQ(lines[0], "node w");
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string key = changing_key(static_cast<int>(i - 1));
      const std::string as_old = "attr " + key + " 4 3 \"" + kOld + "\"";
      const std::string as_new = "attr " + key + " 4 21 \"" + kNew + "\"";
      EXPECT_TRUE(lines[i] == as_old || lines[i] == as_new) << lines[i];
      seen.insert(lines[i] == as_new ? kNew : kOld);
    }
  }
  kill(writer, SIGKILL);
  Standin::wait(writer);
  // The dumps ran while the values changed: both were seen.
  EXPECT_EQ(seen.size(), 2u);
}

// Every kind of value, an empty node, and a file put in the tree by hand
// while the daemon runs, which its index does not hold: each dump, the
// index live or withdrawn, root or not, is the same, the file's entry in it.
TEST(DumpWalk, IndexWithdrawn_TheFilesGiveTheSameBytes) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(standin.run([] {
    int rc = make("v.text", "a = b \"q\"\n", 0);
    rc |= make("v.nuls", "\0a\0b\0\0"s, 6);
    rc |= make("v.empty", "", 1);
    std::string big(65536, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 & 0xff);
    rc |= make("v.max", big, 2);
    if (zemdb_add_attribute("v.area", "text", 4, 255) != ZEMDB_OK) rc |= 8;
    if (zemdb_add_attribute("e.inner", "x", 1, 0) != ZEMDB_OK) rc |= 16;
    if (zemdb_delete_attribute("e.inner") != ZEMDB_OK) rc |= 32;
    return rc;
  }), 0);
  spit(standin.tree_path(std::string(kBase) + ".v.byhand"), "by hand");

  const Result live = run_tool(standin, {"dump"});
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_NE(live.out.find("\nattr v.byhand 0 7 \"by hand\"\n"), std::string::npos) << live.out;
  EXPECT_NE(live.out.find("\nattr v.area 255 256 \"text\"\n"), std::string::npos) << live.out;
  EXPECT_NE(live.out.find("node e\n"), std::string::npos) << live.out;
  // Run by another user than root, the dumps above are an unprivileged
  // reader's already; as root, one more as uid 65534.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    const Result unprivileged = run_tool(standin, {"dump"}, Privilege::kUnprivileged);
    EXPECT_EQ(unprivileged.code, 0) << unprivileged.err;
    EXPECT_EQ(unprivileged.out, live.out);
  }

  // A write to the file the index does not hold puts the index out of step
  // with the tree: the daemon withdraws it, and reads go to the files.
  ASSERT_EQ(standin.run([] {
    return zemdb_set_value("v.byhand", "by hand", 7) == ZEMDB_OK ? 0 : 1;
  }), 0);
  const std::string log = zemdb_test::read_file(standin.log_path());
  ASSERT_NE(log.find("reads go through the tree"), std::string::npos) << log;
  const Result withdrawn = run_tool(standin, {"dump"});
  ASSERT_EQ(withdrawn.code, 0) << withdrawn.err;
  EXPECT_EQ(withdrawn.out, live.out);
  if (as_root) {
    EXPECT_EQ(run_tool(standin, {"dump"}, Privilege::kUnprivileged).out, live.out);
  }
}

// A file of a tree an earlier daemon wrote keeps its type code in an
// extended attribute, not in a side entry: dumped from the file (the index
// does not hold one put there by hand), it has that code, as the daemon
// serves it; a file with neither is type 0.
TEST(DumpWalk, AFileWithTheCodeOfAnEarlierDaemon_IsDumpedWithThatCode) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(standin.run([] { return make("v.made", "made", 4); }), 0);
  const std::string old_file = standin.tree_path(std::string(kBase) + ".v.old");
  spit(old_file, "old");
  const uint8_t code = 7;
  if (setxattr(old_file.c_str(), kZemdbdTypeXattr, &code, 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  spit(standin.tree_path(std::string(kBase) + ".v.plain"), "plain");

  const Result r = run_tool(standin, {"dump", "v"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "node v\n"
            "attr v.made 4 4 \"made\"\n"
            "attr v.old 7 3 \"old\"\n"
            "attr v.plain 0 5 \"plain\"\n");
}

}  // namespace
