// load_test.cc: zemdb load as a settings file loader, and set --create,
// against real stand-ins: a saved list loads back without a change and a
// second load changes nothing, a line sets a value keeping its type, what
// --replace cannot make again is never lost without a word, files of any
// size, the longest names, a directory of files.
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zemdb.h>

#include "tool_run.h"
#include "zemdb_standin.h"

namespace {

using namespace std::string_literals;
using namespace zemdb_tool_test;

constexpr char kRoot[] = "hw.product.zem.config";

// Typed, binary and area values, as a configuration holds them.
int fill_typed() {
  int rc = 0;
  rc |= make("net.mtu", "9000", 7);
  rc |= make("net.mac", "\x00\x11\x22\x33\x44\x55"s, 6);
  if (zemdb_add_attribute("net.name", "eth0", 4, 5) != ZEMDB_OK) rc |= 4;
  rc |= make("sys.empty", "", 2);
  rc |= make("sys.text", "a = b # c", 0);
  return rc;
}

// From here on the daemon refuses every change: a load that changes
// nothing still succeeds, one that would change something fails.
void refuse_changes(const Standin &standin) {
  const Result r =
      run_tool(standin, {"fault", "add", "create,remove,write * EROFS"});
  ASSERT_EQ(r.code, 0) << r.err;
}

TEST(LoadSettings, ASavedListLoadsBackWithoutAChange) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(standin.run(fill_typed), 0);
  const Result list = run_tool(standin, {"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  const Result dump = run_tool(standin, {"dump"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  spit(standin.path("saved.conf"), list.out);
  spit(standin.path("saved.dump"), dump.out);
  const zemdb_test::TreeSnapshot before = zemdb_test::snapshot_tree(standin.tree());
  ASSERT_NO_FATAL_FAILURE(refuse_changes(standin));
  for (const char *file : {"saved.conf", "saved.dump"}) {
    const Result r = run_tool(standin, {"load", standin.path(file)});
    EXPECT_EQ(r.code, 0) << file << ": " << r.err;
    EXPECT_EQ(r.err, "") << file;
  }
  EXPECT_EQ(zemdb_test::snapshot_tree(standin.tree()), before);
}

TEST(LoadSettings, ALineSetsTheValueKeepingTheTypeAndCreatesWhatIsMissing) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(standin.run(fill_typed), 0);
  const std::string file = "net.mtu = 1500\nnet.mac = 001122334455\nnet.new = x\n";
  spit(standin.path("new.conf"), file);
  Result r = run_tool(standin, {"load", standin.path("new.conf")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run_tool(standin, {"list", "-t", "net"}).out,
            "net (node)\nnet.mac (type 6) = 001122334455\nnet.mtu (type 7) = 1500\n"
            "net.name (type 5) = eth0\nnet.new (type 0) = x\n");
  // The values are exactly the text: no creation area left over.
  EXPECT_EQ(run_tool(standin, {"get", "--raw", "net.mtu"}).out, "1500");
  EXPECT_EQ(run_tool(standin, {"get", "--raw", "net.new"}).out, "x");
  EXPECT_EQ(run_tool(standin, {"get", "-x", "net.mac"}).out, "001122334455\n");
  // A second load of the same file changes nothing.
  const zemdb_test::TreeSnapshot after = zemdb_test::snapshot_tree(standin.tree());
  ASSERT_NO_FATAL_FAILURE(refuse_changes(standin));
  r = run_tool(standin, {"load", standin.path("new.conf")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(zemdb_test::snapshot_tree(standin.tree()), after);
}

TEST(LoadSettings, NoCreateRefusesAMissingKeyAndChangesNothing) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(standin.run(fill_typed), 0);
  const zemdb_test::TreeSnapshot before = zemdb_test::snapshot_tree(standin.tree());
  const Result r = run_tool(standin, {"load", "--no-create"}, Privilege::kCaller,
                            "net.mtu = 1500\nnet.other = y\n");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "zemdb: (stdin):2: net.other: no such attribute\n");
  EXPECT_EQ(zemdb_test::snapshot_tree(standin.tree()), before);
}

// Three attributes replaced, the second of which the daemon cannot write:
// the first is changed, the second keeps its old value, the third is not
// reached.
TEST(LoadReplace, AFailedWriteKeepsTheOldValue) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  for (const char *key : {"a.x", "a.y", "a.z"})
    ASSERT_EQ(run_tool(standin, {"add", "-t", "4", key, "old"}).code, 0);
  ASSERT_EQ(run_tool(standin, {"fault", "add", "write *.a.y ENOSPC"}).code, 0);
  const Result r = run_tool(standin, {"load", "--replace"}, Privilege::kCaller,
                            "attr a.x 4 1 \"1\"\nattr a.y 4 1 \"2\"\nattr a.z 4 1 \"3\"\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "zemdb: (stdin):2: a.y: cannot set its value: No space left on device; the "
            "entries of the lines before it are loaded\n");
  EXPECT_EQ(run_tool(standin, {"list", "-t", "a"}).out,
            "a (node)\na.x (type 4) = 1\na.y (type 4) = old\na.z (type 4) = old\n");
}

// A new type cannot be given in place: the old attribute is removed
// first, and when the new one cannot be made the message says so.
TEST(LoadReplace, AnEntryRemovedAndNotMadeAgainIsNamed) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  for (const char *key : {"a.x", "a.y", "a.z"})
    ASSERT_EQ(run_tool(standin, {"add", key, "old"}).code, 0);
  ASSERT_EQ(run_tool(standin, {"fault", "add", "attribute *.a.y ENOSPC"}).code, 0);
  const Result r = run_tool(standin, {"load", "--replace"}, Privilege::kCaller,
                            "attr a.x 4 1 \"1\"\nattr a.y 4 1 \"2\"\nattr a.z 4 1 \"3\"\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "zemdb: (stdin):2: a.y: removed, and not made again: No space left on device "
            "(it was: attr a.y 0 256 \"old\"); the entries of the lines before it are "
            "loaded\n");
  EXPECT_EQ(run_tool(standin, {"list", "-t", "a"}).out,
            "a (node)\na.x (type 4) = 1\na.z (type 0) = old\n");
}

// The tool's own dump of 150 values of 64 KiB is a file of more than 16 MiB.
TEST(LoadFiles, ADumpOfAnySizeLoadsBack) {
  Standin first;
  ASSERT_TRUE(first.start()) << first.last_error();
  ASSERT_EQ(first.run([] {
    std::string big(65536, '\0');
    for (int n = 0; n < 150; ++n) {
      for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7 + n + i / 256) | 1);
      if (make("big.v" + std::to_string(n), big, 2) != 0) return 1;
    }
    return 0;
  }), 0);
  const std::string dump_path = first.path("big.dump");
  spit(dump_path, "");
  const Result dump = run_tool(first, {"dump"}, Privilege::kCaller, "", dump_path);
  ASSERT_EQ(dump.code, 0) << dump.err;
  struct stat st;
  ASSERT_EQ(stat(dump_path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 16 << 20);

  Standin second;
  ASSERT_TRUE(second.start()) << second.last_error();
  const Result load = run_tool(second, {"load", dump_path});
  ASSERT_EQ(load.code, 0) << load.err;
  EXPECT_EQ(zemdb_test::snapshot_tree(second.tree()),
            zemdb_test::snapshot_tree(first.tree()));
}

// A node may be as long as a name with one more component of one
// character: 253 characters with its root.
TEST(LoadFiles, TheLongestNodesLoad) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  const std::string node = "n." + std::string(253 - strlen(kRoot) - 3, 'x');
  ASSERT_EQ(strlen(kRoot) + 1 + node.size(), 253u);
  const std::string under = "m." + std::string(253 - strlen(kRoot) - 3, 'y');
  const std::string file = "node " + node + "\nnode " + under + "\nattr " + under +
                           ".z 0 1 \"v\"\n";
  const Result r = run_tool(standin, {"load"}, Privilege::kCaller, file);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run_tool(standin, {"dump"}).out,
            "node m\n" "node " + under + "\nattr " + under + ".z 0 1 \"v\"\n" +
                "node n\nnode " + node + "\n");
  // No longer: nothing of 254 characters can be made into a node.
  const Result longer = run_tool(standin, {"load"}, Privilege::kCaller,
                                 "node " + node + "x\n");
  EXPECT_EQ(longer.code, 1);
  EXPECT_EQ(longer.err, "zemdb: (stdin):1: " + node +
                            "x: a node of 254 characters cannot be made (at most 253 "
                            "with the root node " + kRoot + ")\n");
}

TEST(LoadFiles, ADirectoryLoadsItsConfFilesInNameOrder) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  const std::string dir = standin.path("conf.d");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  spit(dir + "/20-later.conf", "k.v = 2\nk.b = b\n");
  spit(dir + "/10-first.conf", "k.v = 1\nk.a = a\n");
  spit(dir + "/30-other.txt", "k.w = 1\n");
  const Result r = run_tool(standin, {"load", dir});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run_tool(standin, {"list", "k"}).out, "k.a = a\nk.b = b\nk.v = 2\n");
  const Result missing = run_tool(standin, {"load", standin.path("nothing.conf")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "zemdb: " + standin.path("nothing.conf") + ": No such file or directory\n");
}

// The library sends a request for each node of a key it creates: attributes
// that share the nodes above them are made under a root node closer to
// them, one node request each instead of two, with the same full names.
TEST(LoadFiles, ARunOfAttributesUnderOneNodeSendsShortChains) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  std::string file;
  for (int i = 0; i < 20; ++i)
    file += "attr a.b.k" + std::to_string(i) + " 0 1 \"" + std::to_string(i % 10) + "\"\n";
  const Result r = run_tool(standin, {"load"}, Privilege::kCaller, file);
  ASSERT_EQ(r.code, 0) << r.err;
  size_t nodes = 0, roots = 0;
  for (const std::string &line : standin.trace_lines()) {
    if (line.find("\"op\":\"record\"") == std::string::npos) continue;
    if (line.find("\"anchor\":2") != std::string::npos)
      ++roots;
    else if (line.find("\"type\":9") != std::string::npos)
      ++nodes;
  }
  // a and b for the first, b alone for the 19 others; the closer root
  // chosen once, and the first one again at the end.
  EXPECT_EQ(nodes, 21u);
  EXPECT_EQ(roots, 2u);
  EXPECT_EQ(run_tool(standin, {"dump"}).out, "node a\nnode a.b\n" + file);
}

TEST(SetCreate, SetsOrCreatesKeepingTheType) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "-t", "7", "a.typed", "old"}).code, 0);
  Result r = run_tool(standin, {"set", "--create", "a.typed", "new"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run_tool(standin, {"set", "--create", "a.made", "v"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run_tool(standin, {"set", "--create", "b.one=1", "b.two=2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run_tool(standin, {"list", "-t"}).out,
            "a (node)\na.made (type 0) = v\na.typed (type 7) = new\n"
            "b (node)\nb.one (type 0) = 1\nb.two (type 0) = 2\n");
  EXPECT_EQ(run_tool(standin, {"get", "--raw", "a.made"}).out, "v");
  // Without --create a missing key is still an error.
  r = run_tool(standin, {"set", "a.none", "v"});
  EXPECT_EQ(r.code, 3);
}

}  // namespace
