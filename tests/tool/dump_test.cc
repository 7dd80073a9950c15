// dump_test.cc: zemdb dump and load against real stand-ins: a round trip of
// a database with every kind of entry is byte-identical, a wrong file
// changes nothing; and the writers' lock as the tool waits for it.
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zemdb.h>

#include "tool_run.h"
#include "zemdb_standin.h"

namespace {

using namespace std::string_literals;
using namespace zemdb_tool_test;

constexpr char kAlt[] = "hw.product.zem.alt";

zemdb_test::DaemonOptions with_alt() {
  zemdb_test::DaemonOptions options;
  options.args = {"--node", kAlt};
  return options;
}

int make_empty_node(const std::string &key) {
  const std::string inner = key + ".gone";
  if (zemdb_add_attribute(inner.c_str(), "x", 1, 0) != ZEMDB_OK) return 3;
  return zemdb_delete_attribute(inner.c_str()) == ZEMDB_OK ? 0 : 4;
}

// Deep keys, empty nodes, NULs, 0- and 65536-byte values, every type code
// but 3, 8 and 9, odd characters in names, and keys under two roots.
int fill() {
  int rc = 0;
  rc |= make("deep.a.b.c.d.e.f.g.h.i.j.k.l.m.n", "bottom", 0);
  rc |= make_empty_node("empty.one");
  rc |= make_empty_node("empty.two.three");
  rc |= make("bin.mac", "\x00\x11\x22\x33\x44\x55"s, 6);
  rc |= make("bin.nuls", "\0a\0b\0\0"s, 0);
  rc |= make("bin.zeros", std::string(7, '\0'), 0);
  rc |= make("len.zero", "", 1);
  std::string big(65536, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  rc |= make("len.max", big, 2);
  if (zemdb_add_attribute("len.area", "text", 4, 5) != ZEMDB_OK) rc |= 8;
  if (zemdb_add_attribute("len.novalue", nullptr, 0, 0) != ZEMDB_OK) rc |= 8;
  rc |= make("text.tricky", "a = b \"q\" \\ \n\tend # not a comment", 0);
  rc |= make("text.utf8", "gr\xc3\xbc\xc3\x9f" "e", 0);
  rc |= make("text.tail", "ab\0"s, 0);
  rc |= make("odd.sp ace", "1", 0);
  rc |= make("odd.eq=ual", "2", 0);
  rc |= make("odd.\xc3\xbc", "3", 0);
  rc |= make("odd.back\\slash", "4", 0);
  for (int type = 0; type < 256; ++type) {
    if (type == 3 || type == 8 || type == 9) continue;
    rc |= make("types.t" + std::to_string(type), std::string(1, static_cast<char>(type)), type);
  }
  if (zemdb_set_rootnode(kAlt) != ZEMDB_OK) return 16;
  rc |= make("x.y", "alt value", 77);
  rc |= make_empty_node("alt.empty");
  return rc;
}

// Both roots' dumps, one after the other.
std::string dump_both(const Standin &standin) {
  const Result a = run_tool(standin, {"dump"});
  const Result b = run_tool(standin, {"-r", kAlt, "dump"});
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  return a.out + b.out;
}

TEST(DumpLoad, RoundTripIsByteIdentical) {
  Standin first;
  ASSERT_TRUE(first.start(with_alt())) << first.last_error();
  ASSERT_EQ(first.run(fill), 0);
  const std::string dumped = dump_both(first);
  // A second dump of the same database is the same.
  EXPECT_EQ(dump_both(first), dumped);
  spit(first.path("seed.txt"), dumped);

  Standin second;
  ASSERT_TRUE(second.start(with_alt())) << second.last_error();
  const Result load = run_tool(second, {"load", first.path("seed.txt")});
  ASSERT_EQ(load.code, 0) << load.err;
  EXPECT_EQ(load.err, "");
  EXPECT_EQ(dump_both(second), dumped);
  // What the daemons keep is the same too: every file's bytes and type,
  // every directory.
  EXPECT_EQ(zemdb_test::snapshot_tree(second.tree()),
            zemdb_test::snapshot_tree(first.tree()));
  // Spot checks of the format itself.
  EXPECT_NE(dumped.find("\nnode empty.one\n"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("\nattr bin.mac 6 6 0x001122334455\n"), std::string::npos);
  EXPECT_NE(dumped.find("\nattr len.area 5 256 \"text\"\n"), std::string::npos);
  EXPECT_NE(dumped.find("\nattr len.zero 1 0 \"\"\n"), std::string::npos);
  EXPECT_NE(dumped.find("\nattr odd.sp\\x20ace 0 1 \"1\"\n"), std::string::npos);
  EXPECT_NE(dumped.find("\nroot hw.product.zem.alt\n"), std::string::npos);
  EXPECT_LT(dumped.find("types.t2 "), dumped.find("types.t10 "));
}

// A dump from a system that does not publish type codes says "unknown";
// load makes such attributes with type 0, their bytes exact.
TEST(DumpLoad, AnUnknownTypeLoadsAsTypeZero) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  const Result r = run_tool(standin, {"load"}, Privilege::kCaller,
                            "node net\nattr net.mac unknown 256 0x0011\n"
                            "attr net.mtu unknown 4 \"9000\"\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_tool(standin, {"dump"}).out,
            "node net\nattr net.mac 0 256 0x0011\nattr net.mtu 0 4 \"9000\"\n");
}

TEST(DumpLoad, PlainLinesAndComments) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  const Result r = run_tool(standin, {"load"}, Privilege::kCaller,
                            "# seed\n; also a comment\n\nnet.mtu = 1500\n"
                            "net.name=a = b\n  net.pad =  x  \n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run_tool(standin, {"get", "--raw", "net.mtu"}).out, "1500");
  EXPECT_EQ(run_tool(standin, {"get", "--raw", "net.name"}).out, "a = b");
  EXPECT_EQ(run_tool(standin, {"get", "--raw", "net.pad"}).out, "x");
}

TEST(DumpLoad, PresentEntriesNeedReplace) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "a.b", "old"}).code, 0);
  const std::string file = "attr a.c 0 1 \"c\"\nattr a.b 7 3 \"new\"\n";
  const zemdb_test::TreeSnapshot before = zemdb_test::snapshot_tree(standin.tree());
  Result r = run_tool(standin, {"load"}, Privilege::kCaller, file);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "zemdb: (stdin):2: a.b: already present\n");
  EXPECT_EQ(zemdb_test::snapshot_tree(standin.tree()), before);
  r = run_tool(standin, {"load", "--replace"}, Privilege::kCaller, file);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run_tool(standin, {"list", "-t"}).out,
            "a (node)\na.b (type 7) = new\na.c (type 0) = c\n");
}

struct Malformed {
  const char *name;
  std::string line;  // after a good first line
  std::string err;   // after "zemdb: (stdin):2: "
};

void PrintTo(const Malformed &c, std::ostream *os) { *os << c.name; }

class LoadRefuses : public testing::TestWithParam<Malformed> {};

TEST_P(LoadRefuses, AndChangesNothing) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "there.x", "v"}).code, 0);
  const zemdb_test::TreeSnapshot before = zemdb_test::snapshot_tree(standin.tree());
  const Result r = run_tool(standin, {"load"}, Privilege::kCaller,
                            "attr ok.first 0 1 \"v\"\n" + GetParam().line + "\n");
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "zemdb: (stdin):2: " + GetParam().err + "\n");
  EXPECT_EQ(zemdb_test::snapshot_tree(standin.tree()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LoadRefuses,
    testing::Values(
        Malformed{"UnknownWord", "frob a.b", "not an entry: 'root', 'node', 'attr' or KEY = VALUE"},
        Malformed{"NoValue", "attr a.b 0 1", "a.b: no value (\"text\" or 0xHEX)"},
        Malformed{"ValueOverLength", "attr a.b 0 3 \"abcd\"",
                  "a.b: value of 4 bytes is longer than its length 3"},
        Malformed{"TypeThree", "attr a.b 3 1 \"a\"",
                  "a.b: bad type '3' (0 to 255, except 3, 8 and 9)"},
        Malformed{"TypeNine", "attr a.b 9 1 \"a\"",
                  "a.b: bad type '9' (0 to 255, except 3, 8 and 9)"},
        Malformed{"TypeOverAByte", "attr a.b 256 1 \"a\"",
                  "a.b: bad type '256' (0 to 255, except 3, 8 and 9)"},
        Malformed{"TypeNotANumber", "attr a.b x 1 \"a\"",
                  "a.b: bad type 'x' (0 to 255, except 3, 8 and 9)"},
        Malformed{"TypeMinusOne", "attr a.b -1 1 \"a\"",
                  "a.b: bad type '-1' (0 to 255, except 3, 8 and 9)"},
        Malformed{"LengthOverTheBound", "attr a.b 0 65537 \"\"",
                  "a.b: bad length '65537' (0 to 65536)"},
        Malformed{"NegativeLength", "attr a.b 0 -1 \"\"", "a.b: bad length '-1' (0 to 65536)"},
        Malformed{"OneComponent", "attr a 0 1 \"a\"", "a: a key needs 2 to 15 components"},
        Malformed{"SixteenComponents", "attr a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p 0 1 \"a\"",
                  "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p: a key needs 2 to 15 components"},
        Malformed{"NodeTooDeep", "node a.b.c.d.e.f.g.h.i.j.k.l.m.n.o",
                  "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o: a node can be at most 14 components deep"},
        Malformed{"EmptyComponent", "node a..b", "a..b: empty component"},
        Malformed{"Slash", "attr a/b.c 0 1 \"a\"", "a/b.c: a '/' cannot be part of a name"},
        Malformed{"PlainSlash", "a/b.c = 1", "a/b.c: a '/' cannot be part of a name"},
        Malformed{"Unterminated", "attr a.b 0 1 \"a", "a.b: unterminated string"},
        Malformed{"BadEscape", "attr a.b 0 1 \"\\q\"",
                  "a.b: bad escape in string (\\\" \\\\ \\n \\t \\xHH)"},
        Malformed{"TextAfterTheQuote", "attr a.b 0 9 \"a\" b", "a.b: text after the closing quote"},
        Malformed{"OddHex", "attr a.b 0 2 0xabc", "a.b: odd number of hex digits"},
        Malformed{"BadHex", "attr a.b 0 2 0xzz", "a.b: not a hex digit in the value"},
        Malformed{"BadNameEscape", "node a\\q", "bad escape in name (\\xHH only)"},
        Malformed{"NodeWithMore", "node a b", "node takes one name"},
        Malformed{"Twice", "attr ok.first 0 1 \"w\"", "ok.first: given twice (first on line 1)"},
        Malformed{"UnderAnAttribute", "attr ok.first.x 0 1 \"w\"",
                  "ok.first.x: under the attribute ok.first of line 1"},
        Malformed{"UnderAnAttributeOfTheDatabase", "attr there.x.y 0 1 \"w\"",
                  "there.x.y: under the attribute there.x of the database"},
        Malformed{"Present", "attr there.x 0 1 \"w\"", "there.x: already present"},
        Malformed{"MissingRoot", "root hw.product.zem.none", "hw.product.zem.none: no such node"},
        Malformed{"NameTooLong", "attr k." + std::string(240, 'x') + " 0 1 \"a\"",
                  "k." + std::string(240, 'x') +
                      ": name too long with the root node hw.product.zem.config (at most 255 "
                      "characters)"}),
    [](const testing::TestParamInfo<Malformed> &info) { return std::string(info.param.name); });

TEST(DumpLoad, DumpOfAPrefixAndOfAnAttribute) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "a.b.c", "v"}).code, 0);
  ASSERT_EQ(run_tool(standin, {"add", "d.e", "w"}).code, 0);
  EXPECT_EQ(run_tool(standin, {"dump", "a"}).out, "node a\nnode a.b\nattr a.b.c 0 256 \"v\"\n");
  EXPECT_EQ(run_tool(standin, {"dump", "d.e"}).out, "attr d.e 0 256 \"w\"\n");
  const Result r = run_tool(standin, {"dump", "no.such"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "zemdb: no.such: no such node or attribute\n");
}

// diff reads a dump of any size, as dump writes it and load reads it: one
// of more than 16 MiB is no "File too large".
TEST(DumpLoad, DiffReadsADumpOfAnySize) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  const std::string comment = "# " + std::string(1021, 'c') + "\n";
  std::string big = "node a\n";
  while (big.size() <= (17u << 20)) big += comment;
  const Result r = run_tool(standin, {"diff", "-", "/dev/null"}, Privilege::kCaller, big);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "rm node hw.product.zem.config.a\n");
  EXPECT_EQ(r.err, "");
}

// Arguments as POSIX reads them: the tool parses its own, so GNU's
// reordering, or its absence, changes nothing.
TEST(ToolOptions, PosixlyCorrectChangesNothing) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "a.b", "v"}).code, 0);
  setenv("POSIXLY_CORRECT", "1", 1);
  const Result get = run_tool(standin, {"get", "-x", "a.b"});
  const Result set = run_tool(standin, {"set", "a.b", "-5"});
  const Result after = run_tool(standin, {"get", "a.b", "-n"});
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "76" + std::string(510, '0') + "\n");
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(after.out, "-5\n");
}

// A process that holds the writers' lock until killed, named "lockholder":
// with LOCK_SH a shared lock, as any user who may read the file can take,
// and as another user when the tests run as root.
pid_t hold_lock(const std::string &path, int mode = LOCK_EX) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    if (mode == LOCK_SH && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
         setresuid(65534, 65534, 65534) != 0))
      _exit(1);
    if (flock(fd, mode) != 0) _exit(1);
    prctl(PR_SET_NAME, "lockholder");
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  const bool ok = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return ok ? child : -1;
}

void end(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A shared lock keeps the library's exclusive one out as surely as an
// exclusive one does: the wait, the notice and `info` see either.
class ToolLockHeld : public ::testing::TestWithParam<int> {};

TEST_P(ToolLockHeld, TimeoutNamesTheHolder) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "a.b", "v"}).code, 0);
  const std::string lock = standin.path("var/run/zemdb");
  const pid_t holder = hold_lock(lock, GetParam());
  ASSERT_GT(holder, 0);
  const std::string who = "held by pid " + std::to_string(holder) + " (lockholder)";
  const Result info = run_tool(standin, {"info"});
  const Result quick = run_tool(standin, {"--timeout", "0.3", "set", "a.b", "w"});
  const Result slow = run_tool(standin, {"add", "--timeout", "2.5", "a.c", "v"});
  end(holder);
  EXPECT_NE(info.out.find("Writers' lock: " + lock + ", " + who + "\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(quick.code, 8);
  EXPECT_EQ(quick.err, "zemdb: gave up after 0.3 s waiting for the writers' lock " + lock +
                           ", " + who + "\n");
  EXPECT_EQ(slow.code, 8);
  EXPECT_EQ(slow.err, "zemdb: waiting for the writers' lock " + lock + ", " + who +
                          "\nzemdb: gave up after 2.5 s waiting for the writers' lock " +
                          lock + ", " + who + "\n");
  // Nothing was changed, and the lock is free again.
  EXPECT_EQ(run_tool(standin, {"get", "--raw", "a.b"}).out, "v" + std::string(255, '\0'));
  EXPECT_EQ(run_tool(standin, {"exists", "a.c"}).code, 1);
  EXPECT_NE(run_tool(standin, {"info"}).out.find("Writers' lock: " + lock + ", free\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, ToolLockHeld, ::testing::Values(LOCK_EX, LOCK_SH),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(info.param == LOCK_EX ? "Exclusive" : "Shared");
                         });

// A daemon that is stopped (SIGSTOP) takes the message and never answers:
// --timeout bounds the whole change, and the change the tool gave up on is
// not made once the daemon runs again.
TEST(ToolLock, TimeoutBoundsTheWaitForAStoppedDaemon_WhichThenChangesNothing) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "a.b", "v"}).code, 0);
  // A bound of 0 waits for no lock, and still lets a serving daemon answer.
  const Result now = run_tool(standin, {"--timeout", "0", "set", "a.b", "v"});
  EXPECT_EQ(now.code, 0) << now.err;
  ASSERT_EQ(kill(standin.pid(), SIGSTOP), 0);
  const Result r = run_tool(standin, {"--timeout", "1", "set", "a.b", "w"});
  kill(standin.pid(), SIGCONT);
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.err, "zemdb: gave up after 1 s waiting for the database service to answer\n");
  // A change after it is answered, so the daemon has read its backlog.
  EXPECT_EQ(run_tool(standin, {"add", "a.c", "x"}).code, 0);
  usleep(200 * 1000);
  EXPECT_EQ(run_tool(standin, {"get", "-n", "a.b"}).out, "v\n");
}

// A daemon that stops in the middle of a load (a restart) is said to be
// not running, as before a load, not as what its going left (ENOENT,
// ECONNRESET).  The daemon holds the creation's answer while it is told to
// stop.
TEST(ToolLoad, DaemonStoppingInTheMiddle_IsNotRunning) {
  Standin standin;
  zemdb_test::DaemonOptions o;
  o.args = {"--fail", "attribute *.a.c delay=2000"};
  ASSERT_TRUE(standin.start(o)) << standin.last_error();
  const pid_t daemon = standin.pid();
  // The delayed creation is on the tree before its answer goes out: then
  // the daemon is told to stop.
  const std::string made = standin.tree_path("hw.product.zem.config.a.c");
  const pid_t stopper = fork();
  if (stopper == 0) {
    for (int i = 0; i < 1000 && access(made.c_str(), F_OK) != 0; i++) usleep(10 * 1000);
    kill(daemon, SIGTERM);
    _exit(0);
  }
  const Result r = run_tool(standin, {"load", "-"}, Privilege::kCaller,
                            "a.b = 1\na.c = 2\na.d = 3\n");
  waitpid(stopper, nullptr, 0);
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_NE(r.err.find("the database service zemdbd is not running"), std::string::npos)
      << r.err;
  // Named as every other command names it: with the system root.
  EXPECT_NE(r.err.find(" (system root " + standin.root()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the entries of the lines before it are loaded"), std::string::npos)
      << r.err;
}

TEST(ToolLock, AWaitThatEndsSaysSoOnceAndChanges) {
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_EQ(run_tool(standin, {"add", "a.b", "v"}).code, 0);
  const std::string lock = standin.path("var/run/zemdb");
  const pid_t holder = hold_lock(lock);
  ASSERT_GT(holder, 0);
  // The holder ends after 2.5 s, while the tool waits.
  const pid_t ender = fork();
  if (ender == 0) {
    usleep(2500 * 1000);
    kill(holder, SIGKILL);
    _exit(0);
  }
  const Result r = run_tool(standin, {"set", "a.b", "w"});
  waitpid(ender, nullptr, 0);
  end(holder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "zemdb: waiting for the writers' lock " + lock + ", held by pid " +
                       std::to_string(holder) + " (lockholder)\n");
  EXPECT_EQ(run_tool(standin, {"get", "a.b"}).out, "w\n");
}

}  // namespace
