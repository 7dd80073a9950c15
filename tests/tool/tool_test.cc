// tool_test.cc: zemdb(1) run as a program against a real stand-in: command
// lines with their exact output and exit codes, usage errors included.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"
#include "zemdb_standin.h"

#ifndef ZEMDB_TOOL_PATH
#error "the build defines ZEMDB_TOOL_PATH"
#endif

namespace {

using namespace std::string_literals;
using namespace zemdb_tool_test;
using zemdb_test::Privilege;
using zemdb_test::Standin;

// A usage error is one line, as every failure.
std::string usage_line(const std::string &message) {
  // For example, usage_line("get: missing operand") gives "zemdb: get: missing operand; try 'zemdb
  // --help'\n". The watch and fault rows of the table write their stderr out in full, because
  // those commands point to their own --help on a second line or give no hint.
  return "zemdb: " + message + "; try 'zemdb --help'\n";
}

// What the daemon is, what is done before the command, and what the
// command must give.  "@ROOT@" in the expected stderr stands for the
// system root.
enum class Daemon { kServing, kAbsent, kStopped, kNoRootnode, kWritersNobody };

// One row of the table. Rows are filled by position, so the order of the fields is part of the
// format. A row that needs the input field has to spell out daemon and privilege before it, even
// when both keep their defaults, as SetFromFile does.
struct Case {
  // Becomes the last part of the gtest name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char *name;
  std::vector<Argv> setup;  // tool command lines that must succeed first
  // The words after the program's name; run_program puts argv[0] in front. An empty list is a
  // valid row: NoCommand uses it.
  Argv args;
  // The tool's exit code. The child itself returns 125 when a redirection fails and 127 when the
  // exec fails, so those two numbers in a failed comparison mean that the tool never ran.
  int code;
  // Compared in full, and as a std::string, so it may hold NUL bytes: the --raw rows expect "hi"
  // followed by 254 of them.
  std::string out;
  // Compared in full after replace_root. An empty string demands that the command stays silent,
  // which is what the -q rows check.
  std::string err;
  Daemon daemon = Daemon::kServing;
  // Applies to the command under test and not to the setup steps. kUnprivileged rows are skipped
  // unless the tests run as root.
  Privilege privilege = Privilege::kCaller;
  // What the command under test finds on stdin, for the rows that name the file "-". Setup steps
  // get an empty stdin.
  std::string input = "";
};

// Keeps gtest from printing a case's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Works on its own copy of the text, so the row in the constant table keeps its mark for the next
// use.
std::string replace_root(std::string s, const std::string &root) {
  const std::string mark = "@ROOT@";
  // The search starts again from the front after each replacement and ends when no mark is left.
  // This relies on the root path not containing the mark itself, or the loop would find it again
  // each time.
  for (size_t at; (at = s.find(mark)) != std::string::npos;)
    s.replace(at, mark.size(), root);
  return s;
}

// gtest builds a new fixture object for each row, so each row has its own Standin and what one row
// adds or removes is not there for the next.
class ToolTest : public testing::TestWithParam<Case> {
 protected:
  // Turns the row's Daemon value into daemon options before the start. kStopped gets no branch
  // here: that daemon has to serve the setup steps first, and Runs stops it afterwards.
  void SetUp() override {
    // A skip in SetUp also keeps gtest from running the test body, so such a row reports neither
    // success nor failure on a machine where the child cannot change its uid.
    if (GetParam().privilege == Privilege::kUnprivileged && geteuid() != 0)
      GTEST_SKIP() << "dropping to uid 65534 needs root";
    // The options are complete before start() is called, since they are passed to it as the
    // daemon's arguments.
    zemdb_test::DaemonOptions options;
    // A second node beside the default root, which the rows with "-r hw.product.zem.alt" need. The
    // rows about a missing root use hw.product.zem.none, which must not be added here.
    options.args = {"--node", "hw.product.zem.alt"};
    if (GetParam().daemon == Daemon::kAbsent) options.args.push_back("--absent");
    if (GetParam().daemon == Daemon::kNoRootnode)
      options.args.push_back("--no-rootnode");
    // The group of the unprivileged children, by number.
    if (GetParam().daemon == Daemon::kWritersNobody) {
      // The option and its argument are two separate words of the daemon's command line, so they
      // have to be pushed in this order.
      options.args.push_back("--writers");
      options.args.push_back("65534");
    }
    // A fatal failure here ends SetUp and keeps the body from running, so a daemon that did not
    // start shows up once with its own error and not as a wrong exit code.
    ASSERT_TRUE(standin_.start(options)) << standin_.last_error();
  }
  Standin standin_;
};

// The order is fixed: setup steps with the daemon up, then the stop if the row asks for one, then
// the single command whose code, stdout and stderr are compared.
TEST_P(ToolTest, Runs) {
  const Case &c = GetParam();
  for (const Argv &step : c.setup) {
    // Run with the default privilege and no input whatever the row says. UnprivilegedGet depends
    // on this: the caller adds a.b, and only the get runs as uid 65534.
    const Result r = run_tool(standin_, step);
    // Ends the row at the first failed step, because the comparisons below would only report
    // consequences of it.
    ASSERT_EQ(r.code, 0) << "setup step failed: " << r.err;
  }
  // Has to follow the setup: StoppedGet first adds a.b, so its exit code 7 shows that a stopped
  // daemon is reported even for a key that was stored.
  if (c.daemon == Daemon::kStopped) standin_.stop();
  const Result r = run_tool(standin_, c.args, c.privilege, c.input);
  // These three checks do not end the test, so one run shows a wrong code together with the output
  // that explains it.
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.out, c.out);
  // Only stderr goes through replace_root, so the mark would be compared literally in a row's
  // stdout.
  EXPECT_EQ(r.err, replace_root(c.err, standin_.root()));
}

// The key has 2 + 231 = 233 characters, and 22 + 233 = 255 is the longest full name accepted. The
// rows that append one "x" therefore reach 256 and are refused. It has to stay above kCases:
// objects of one source file are initialized in order of definition, and the table copies this
// string.
const std::string kLong255Key = [] {
  // "hw.product.zem.config." is 22 characters: 233 more make 255.
  std::string key = "k." + std::string(231, 'x');
  return key;
}();

// The value given to add lands in a 256-byte area padded with zeros, while set stores exactly its
// bytes. So "hello" read with -x is 10 digits plus 502 zeros, 512 digits for 256 bytes, but 680000
// written by set reads back as 3 bytes. In these rows 2 is a usage error, 3 a missing name, 4 no
// database, 5 already present, 6 not permitted, 7 a stopped daemon and 1 other failures. exists
// also answers 1 for absent, and diff answers 1 for differences.
const Case kCases[] = {
    // Reading and writing values.
    {"GetText", {{"add", "a.b", "hello"}}, {"get", "a.b"}, 0, "hello\n", ""},
    {"GetHexOption", {{"add", "a.b", "hello"}}, {"get", "-x", "a.b"}, 0,
     "68656c6c6f" + std::string(502, '0') + "\n", ""},
    {"GetBinaryShowsHexWithoutPadding", {{"add", "-x", "a.b", "00ff10"}},
     {"get", "a.b"}, 0, "00ff10\n", ""},
    {"GetRawWritesTheWholeCreationArea", {{"add", "a.b", "hi"}},
     {"get", "--raw", "a.b"}, 0, "hi" + std::string(254, '\0'), ""},
    {"GetRawKeepsTrailingZerosOfASetValue",
     {{"add", "a.b"}, {"set", "-x", "a.b", "680000"}}, {"get", "--raw", "a.b"},
     0, "h\0\0"s, ""},
    {"GetHexKeepsTrailingZerosOfASetValue",
     {{"add", "a.b"}, {"set", "-x", "a.b", "01000000"}}, {"get", "a.b"}, 0,
     "01000000\n", ""},
    {"GetOfALongValue",
     {{"add", "a.b"}, {"set", "a.b", std::string(10000, 'v')}}, {"get", "a.b"},
     0, std::string(10000, 'v') + "\n", ""},
    {"AddWithoutValueIsEmpty", {{"add", "a.b"}}, {"get", "a.b"}, 0, "\n", ""},
    {"SetReplacesExactly", {{"add", "a.b", "a long first value"}, {"set", "a.b", "2"}},
     {"get", "--raw", "a.b"}, 0, "2", ""},
    {"SetFromFile", {{"add", "a.b"}}, {"set", "-f", "-", "a.b"}, 0, "", "",
     Daemon::kServing, Privilege::kCaller, "from\tstdin"},
    {"SetHexFromFile", {{"add", "a.b"}}, {"set", "-x", "-f", "-", "a.b"}, 0, "",
     "", Daemon::kServing, Privilege::kCaller, "01 02\n03\n"},
    {"AddFromFile", {}, {"add", "-f", "-", "a.b"}, 0, "", "", Daemon::kServing,
     Privilege::kCaller, "filed"},
    {"AddOptionsAfterOperands", {{"add", "a.b", "v", "-t", "7"}},
     {"get", "a.b"}, 0, "v\n", ""},
    {"ExistsAttribute", {{"add", "a.b.c", "v"}}, {"exists", "a.b.c"}, 0, "", ""},
    {"ExistsNode", {{"add", "a.b.c", "v"}}, {"exists", "a.b"}, 0, "", ""},
    {"ExistsAbsent", {}, {"exists", "a.b"}, 1, "", ""},
    {"RmThenAbsent", {{"add", "a.b", "v"}, {"rm", "a.b"}}, {"exists", "a.b"}, 1,
     "", ""},
    {"RmEmptyNode", {{"add", "a.b", "v"}, {"rm", "a.b"}}, {"rm", "a"}, 0, "", ""},
    {"AddAtTheLengthLimit", {{"add", kLong255Key, "v"}}, {"exists", kLong255Key},
     0, "", ""},

    // Every byte, with -x.
    {"GetHexShowsEveryByteOfTheArea", {{"add", "-x", "a.b", "0100"}},
     {"get", "-x", "a.b"}, 0, "0100" + std::string(508, '0') + "\n", ""},
    {"GetHexOfAZeroArea", {{"add", "-x", "a.b", "00"}}, {"get", "-x", "a.b"}, 0,
     std::string(512, '0') + "\n", ""},

    // As sysctl(8) has them.
    {"GetSeveral", {{"add", "a.b", "1"}, {"add", "c.d", "2"}},
     {"get", "a.b", "c.d"}, 0, "a.b = 1\nc.d = 2\n", ""},
    {"GetSeveralWithAMissingOne", {{"add", "a.b", "1"}},
     {"get", "x.y", "a.b"}, 3, "a.b = 1\n", "zemdb: x.y: no such attribute\n"},
    {"GetValuesOnly", {{"add", "a.b", "1"}, {"add", "c.d", "2"}},
     {"get", "-n", "a.b", "c.d"}, 0, "1\n2\n", ""},
    {"GetNamesOnly", {{"add", "a.b", "1"}}, {"get", "-N", "a.b"}, 0, "a.b\n", ""},
    {"GetQuiet", {}, {"get", "-q", "a.b"}, 3, "", ""},
    {"SetNameValue", {{"add", "a.b"}, {"add", "c.d"}, {"set", "a.b=1", "c.d=x=y"}},
     {"get", "a.b", "c.d"}, 0, "a.b = 1\nc.d = x=y\n", ""},
    {"SetNegativeValue", {{"add", "a.b"}, {"set", "a.b", "-5"}}, {"get", "a.b"}, 0,
     "-5\n", ""},
    {"AddNegativeValue", {{"add", "a.b", "-1.5"}}, {"get", "a.b"}, 0, "-1.5\n", ""},
    {"SetNameValueNotAPair", {{"add", "a.b"}}, {"set", "a.b=1", "c.d"}, 2, "",
     usage_line("set: 'c.d' is not KEY=VALUE")},
    {"RmSeveral", {{"add", "a.b", "1"}, {"add", "c.d", "2"}, {"rm", "a.b", "c.d"}},
     {"exists", "a.b"}, 1, "", ""},
    {"RmRecursive",
     {{"add", "a.b.c", "1"}, {"add", "a.d", "2"}, {"add", "e.f", "3"},
      {"rm", "-r", "a"}},
     {"list", "-N"}, 0, "e\ne.f\n", ""},
    {"RmRecursiveAfterTheKey", {{"add", "a.b.c", "1"}, {"rm", "a", "-r"}},
     {"exists", "a"}, 1, "", ""},
    {"RmWithoutRecursiveKeepsTheNode", {{"add", "a.b.c", "1"}}, {"rm", "a"}, 1, "",
     "zemdb: a: node not empty\n"},
    {"RmRecursiveIsNoRootNode", {{"-r", "hw.product.zem.alt", "add", "a.b", "alt"},
                                  {"add", "a.b", "default"}},
     {"rm", "-r", "hw.product.zem.alt", "a.b"}, 2, "",
     usage_line("rm: hw.product.zem.alt is a node's full name, not a key; after rm, -r "
                "means --recursive: choose the root node before the command")},
    {"RmRecursiveMissing", {}, {"rm", "-r", "a.b"}, 3, "",
     "zemdb: a.b: no such attribute\n"},
    {"ListTypes", {{"add", "-t", "7", "a.b.c", "v"}, {"add", "a.d", "w"}},
     {"list", "-t"}, 0,
     "a (node)\na.b (node)\na.b.c (type 7) = v\na.d (type 0) = w\n", ""},
    {"ListNamesWithNodes", {{"add", "a.b.c", "v"}}, {"list", "-N"}, 0,
     "a\na.b\na.b.c\n", ""},
    {"ListValuesOnly", {{"add", "a.b", "v"}, {"add", "a.c", "w"}}, {"list", "-n"}, 0,
     "v\nw\n", ""},
    {"ListShowsEmptyNodesWithTypes", {{"add", "a.b.c", "v"}, {"rm", "a.b.c"}},
     {"list", "-t"}, 0, "a (node)\na.b (node)\n", ""},
    {"TreeTypes", {{"add", "-t", "42", "a.b", "v"}}, {"tree", "-t"}, 0,
     "hw.product.zem.config\n`-- a\n    `-- b (type 42) = v\n\n1 node, 1 attribute\n",
     ""},
    {"NaturalOrder",
     {{"add", "n.eth10", "a"}, {"add", "n.eth2", "b"}, {"add", "n.eth1", "c"},
      {"add", "n.eth02x", "d"}},
     {"list"}, 0, "n.eth1 = c\nn.eth2 = b\nn.eth02x = d\nn.eth10 = a\n", ""},
    {"NaturalOrderInTheTree", {{"add", "n.b10", "a"}, {"add", "n.b9", "b"}},
     {"tree", "n"}, 0,
     "hw.product.zem.config.n\n|-- b9 = b\n`-- b10 = a\n\n0 nodes, 2 attributes\n",
     ""},
    {"KeyWithAnEmptyComponent", {}, {"add", "a..b", "v"}, 2, "",
     "zemdb: a..b: invalid key: empty component\n"},
    {"KeyWithALeadingDot", {}, {"get", ".a.b"}, 2, "",
     "zemdb: .a.b: invalid key: empty component\n"},
    {"KeyWithASlash", {}, {"set", "a/b", "v"}, 2, "",
     "zemdb: a/b: invalid key: a '/' cannot be part of a name\n"},
    {"NodeNameWithASlash", {}, {"-r", "hw/x", "get", "a.b"}, 2, "",
     "zemdb: hw/x: invalid node name: a '/' cannot be part of a name\n"},
    {"BadTimeout", {}, {"--timeout", "soon", "add", "a.b"}, 2, "",
     usage_line("invalid timeout: soon (seconds, 0 or more)")},
    {"TimeoutOfAReader", {}, {"get", "--timeout", "1", "a.b"}, 2, "",
     usage_line("option --timeout does not apply to get")},
    {"ValuesAndNames", {}, {"list", "-n", "-N"}, 2, "",
     usage_line("-n and -N exclude each other")},
    {"EndOfOptions", {{"add", "a.b"}, {"set", "a.b", "--", "-x"}}, {"get", "a.b"}, 0,
     "-x\n", ""},

    // Errors of the database.
    {"GetMissing", {}, {"get", "a.b"}, 3, "", "zemdb: a.b: no such attribute\n"},
    {"GetNode", {{"add", "a.b", "v"}}, {"get", "a"}, 1, "",
     "zemdb: a: a node, not an attribute\n"},
    {"SetMissing", {}, {"set", "a.b", "v"}, 3, "",
     "zemdb: a.b: no such attribute\n"},
    {"SetNode", {{"add", "a.b", "v"}}, {"set", "a", "v"}, 1, "",
     "zemdb: a: a node, not an attribute\n"},
    {"AddPresent", {{"add", "a.b", "v"}}, {"add", "a.b", "w"}, 5, "",
     "zemdb: a.b: already present\n"},
    {"AddPresentNode", {{"add", "a.b", "v"}}, {"add", "a", "w"}, 5, "",
     "zemdb: a: already present\n"},
    {"AddUnderAnAttribute", {{"add", "a.b", "v"}}, {"add", "a.b.c", "w"}, 1, "",
     "zemdb: a.b.c: a node of the key is an attribute\n"},
    {"AddOneComponent", {}, {"add", "a", "v"}, 1, "",
     "zemdb: a: a key to create needs 2 to 15 components, not 1\n"},
    {"AddSixteenComponents", {}, {"add", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p"}, 1,
     "",
     "zemdb: a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p: a key to create needs 2 to 15 "
     "components, not 16\n"},
    {"AddTooLong", {}, {"add", kLong255Key + "x"}, 1, "",
     "zemdb: " + kLong255Key +
         "x: name too long (256 characters with the root node, at most 255)\n"},
    // A name over the bound is named as too long, though the tree's rule
    // answers it as any name that cannot exist.
    {"ListTooLong", {}, {"list", kLong255Key + "x"}, 1, "",
     "zemdb: " + kLong255Key + "x: name too long (at most 255 characters)\n"},
    {"TreeTooLong", {}, {"tree", kLong255Key + "x"}, 1, "",
     "zemdb: " + kLong255Key + "x: name too long (at most 255 characters)\n"},
    {"ListAtTheLengthLimitIsMissing", {}, {"list", kLong255Key}, 3, "",
     "zemdb: " + kLong255Key + ": no such node or attribute\n"},
    {"AddTypeThree", {}, {"add", "-t", "3", "a.b"}, 1, "",
     "zemdb: a.b: invalid attribute type 3 (0 to 255, except 3, 8 and 9)\n"},
    {"AddTypeNine", {}, {"add", "-t", "9", "a.b"}, 1, "",
     "zemdb: a.b: invalid attribute type 9 (0 to 255, except 3, 8 and 9)\n"},
    {"AddTypeOverAByte", {}, {"add", "-t", "0x103", "a.b"}, 1, "",
     "zemdb: a.b: invalid attribute type 259 (0 to 255, except 3, 8 and 9)\n"},
    {"AddRefusedTypeCreatesNoAttribute", {}, {"add", "-t", "8", "a.b"}, 1, "",
     "zemdb: a.b: invalid attribute type 8 (0 to 255, except 3, 8 and 9)\n"},
    {"AddValueOverTheCreationArea", {}, {"add", "a.b", std::string(257, 'v')}, 1,
     "",
     "zemdb: a.b: initial value too long (257 bytes, at most 256); add the "
     "attribute, then set it\n"},
    {"SetOverTheDaemonsBound", {{"add", "a.b"}}, {"set", "-f", "-", "a.b"}, 1, "",
     "zemdb: a.b: value refused (65537 bytes): Invalid argument\n",
     Daemon::kServing, Privilege::kCaller, std::string(65537, 'v')},
    {"SetABuiltInName", {}, {"-r", "hw.product", "set", "zem.zemdb_rootnode", "x"},
     6, "", "zemdb: zem.zemdb_rootnode: not permitted\n"},
    {"RmARootNode", {}, {"-r", "hw.product", "rm", "zem.config"}, 6, "",
     "zemdb: zem.config: not permitted\n"},
    {"GetABuiltInName", {}, {"-r", "hw", "get", "product.zem.zemdb_rootnode"}, 0,
     "hw.product.zem.config\n", ""},
    {"RmMissing", {}, {"rm", "a.b"}, 3, "", "zemdb: a.b: no such attribute\n"},
    {"RmNodeWithChildren", {{"add", "a.b", "v"}}, {"rm", "a"}, 1, "",
     "zemdb: a: node not empty\n"},
    // The lock file is new in a fresh system root: its creation is logged
    // at LOG_INFO, and -v shows every priority.
    {"VerboseShowsTheLibraryLog", {}, {"-v", "rm", "a.b"}, 3, "",
     "zemdb: Creating /var/run/zemdb\n"
     "zemdb: zemdb_delete_attribute: Key 'a.b' is not present, cannot delete\n"
     "zemdb: a.b: no such attribute\n"},
    {"VerboseShowsTheRootFallback", {}, {"-v", "get", "a.b"}, 3, "",
     "zemdb: zemdb_get_root_node: Error(2) retrieving rootnode value\n"
     "zemdb: a.b: no such attribute\n",
     Daemon::kNoRootnode},
    {"QuietWithoutVerbose", {}, {"get", "a.b"}, 3, "",
     "zemdb: a.b: no such attribute\n", Daemon::kNoRootnode},

    // Root selection.
    {"RootNodeSelectsTheSubtree", {{"-r", "hw.product.zem.alt", "add", "a.b", "alt"}},
     {"-r", "hw.product.zem.alt", "get", "a.b"}, 0, "alt\n", ""},
    {"RootNodeLeavesTheDefaultAlone",
     {{"-r", "hw.product.zem.alt", "add", "a.b", "alt"}}, {"get", "a.b"}, 3, "",
     "zemdb: a.b: no such attribute\n"},
    {"RootNodeMissing", {}, {"-r", "hw.product.zem.none", "get", "a.b"}, 3, "",
     "zemdb: hw.product.zem.none: no such node\n"},
    {"RootNodeIsAnAttribute", {{"add", "a.b", "v"}},
     {"-r", "hw.product.zem.config.a.b", "get", "x.y"}, 1, "",
     "zemdb: hw.product.zem.config.a.b: not a node: an attribute\n"},

    // Listing.
    {"Tree",
     {{"add", "net.eth0.mtu", "1500"},
      {"add", "-x", "net.eth0.mac", "0002b3c4d5e6"},
      {"add", "net.lo.mtu", "65536"},
      {"add", "sys.name", "box"}},
     {"tree"}, 0,
     "hw.product.zem.config\n"
     "|-- net\n"
     "|   |-- eth0\n"
     "|   |   |-- mac = 0002b3c4d5e6\n"
     "|   |   `-- mtu = 1500\n"
     "|   `-- lo\n"
     "|       `-- mtu = 65536\n"
     "`-- sys\n"
     "    `-- name = box\n"
     "\n"
     "4 nodes, 4 attributes\n",
     ""},
    {"TreePrefix", {{"add", "net.eth0.mtu", "1500"}, {"add", "sys.name", "box"}},
     {"tree", "net"}, 0,
     "hw.product.zem.config.net\n"
     "`-- eth0\n"
     "    `-- mtu = 1500\n"
     "\n"
     "1 node, 1 attribute\n",
     ""},
    {"TreeOfAnAttribute", {{"add", "sys.name", "box"}}, {"tree", "sys.name"}, 0,
     "hw.product.zem.config.sys.name = box\n\n0 nodes, 1 attribute\n", ""},
    {"TreeHex", {{"add", "sys.name", "box"}}, {"tree", "-x", "sys"}, 0,
     "hw.product.zem.config.sys\n`-- name = 626f78" + std::string(506, '0') +
         "\n\n0 nodes, 1 attribute\n",
     ""},
    {"List",
     {{"add", "net.eth0.mtu", "1500"}, {"add", "net.eth0.up"},
      {"add", "-x", "sys.id", "0001"}, {"add", "sys.empty.node.leaf", "x"},
      {"rm", "sys.empty.node.leaf"}},
     {"list"}, 0,
     "net.eth0.mtu = 1500\n"
     "net.eth0.up = \n"
     "sys.id = 0001\n",
     ""},
    {"ListPrefix", {{"add", "net.eth0.mtu", "1500"}, {"add", "sys.name", "box"}},
     {"list", "sys"}, 0, "sys.name = box\n", ""},
    {"ListUnderAnotherRoot",
     {{"-r", "hw.product.zem.alt", "add", "a.b", "alt"}, {"add", "c.d", "def"}},
     {"-r", "hw.product.zem.alt", "list"}, 0, "a.b = alt\n", ""},
    {"ListMissingPrefix", {}, {"list", "no.such"}, 3, "",
     "zemdb: no.such: no such node or attribute\n"},
    {"ListMissingRoot", {}, {"-r", "hw.product.zem.none", "list"}, 3, "",
     "zemdb: hw.product.zem.none: no such node\n"},
    {"ListEmptyComponent", {{"add", "a.b", "v"}}, {"list", "a..b"}, 2, "",
     "zemdb: a..b: invalid key: empty component\n"},

    // No database, no daemon.
    {"AbsentGet", {}, {"get", "a.b"}, 4, "",
     "zemdb: a.b: no database on this system\n", Daemon::kAbsent},
    {"AbsentAdd", {}, {"add", "a.b", "v"}, 4, "",
     "zemdb: a.b: no database on this system\n", Daemon::kAbsent},
    {"AbsentRootNode", {}, {"-r", "hw.product.zem.alt", "get", "a.b"}, 4, "",
     "zemdb: hw.product.zem.alt: no database on this system\n", Daemon::kAbsent},
    {"AbsentList", {}, {"list"}, 4, "",
     "zemdb: hw.product.zem.config: no database on this system\n",
     Daemon::kAbsent},
    {"AbsentExists", {}, {"exists", "a.b"}, 1, "", "", Daemon::kAbsent},
    {"StoppedGet", {{"add", "a.b", "v"}}, {"get", "a.b"}, 7, "",
     "zemdb: a.b: the database service zemdbd is not running (system root "
     "@ROOT@)\n",
     Daemon::kStopped},
    {"StoppedAdd", {}, {"add", "a.b", "v"}, 7, "",
     "zemdb: a.b: the database service zemdbd is not running (system root "
     "@ROOT@)\n",
     Daemon::kStopped},
    {"StoppedRm", {{"add", "a.b", "v"}}, {"rm", "a.b"}, 7, "",
     "zemdb: a.b: the database service zemdbd is not running (system root "
     "@ROOT@)\n",
     Daemon::kStopped},
    {"StoppedTree", {}, {"tree"}, 7, "",
     "zemdb: hw.product.zem.config: the database service zemdbd is not "
     "running (system root @ROOT@)\n",
     Daemon::kStopped},
    {"StoppedExists", {{"add", "a.b", "v"}}, {"exists", "a.b"}, 1, "",
     "zemdb: a.b: the database service zemdbd is not running (system root "
     "@ROOT@)\n",
     Daemon::kStopped},

    // A caller who may read but not change the database.
    {"UnprivilegedGet", {{"add", "a.b", "v"}}, {"get", "a.b"}, 0, "v\n", "",
     Daemon::kServing, Privilege::kUnprivileged},
    {"UnprivilegedList", {{"add", "a.b", "v"}}, {"list"}, 0, "a.b = v\n", "",
     Daemon::kServing, Privilege::kUnprivileged},
    {"UnprivilegedAdd", {}, {"add", "a.b", "v"}, 6, "",
     "zemdb: a.b: not permitted\n", Daemon::kServing, Privilege::kUnprivileged},
    {"UnprivilegedSet", {{"add", "a.b", "v"}}, {"set", "a.b", "w"}, 6, "",
     "zemdb: a.b: not permitted\n", Daemon::kServing, Privilege::kUnprivileged},
    {"UnprivilegedRm", {{"add", "a.b", "v"}}, {"rm", "a.b"}, 6, "",
     "zemdb: a.b: not permitted\n", Daemon::kServing, Privilege::kUnprivileged},
    // Anyone may read under any node: choosing a root changes nothing.
    {"UnprivilegedRootNode",
     {{"-r", "hw.product.zem.alt", "add", "a.b", "alt"}, {"add", "a.b", "def"}},
     {"-r", "hw.product.zem.alt", "get", "a.b"}, 0, "alt\n", "", Daemon::kServing,
     Privilege::kUnprivileged},
    {"UnprivilegedRootNodeMissing", {}, {"-r", "hw.product.zem.none", "get", "a.b"},
     3, "", "zemdb: hw.product.zem.none: no such node\n", Daemon::kServing,
     Privilege::kUnprivileged},
    {"UnprivilegedRootNodeThenAdd", {}, {"-r", "hw.product.zem.alt", "add", "a.b", "v"},
     6, "", "zemdb: a.b: not permitted\n", Daemon::kServing,
     Privilege::kUnprivileged},
    // The lock file exists once a first change was made.
    {"WritersGroupMayAdd", {{"add", "x.y"}}, {"add", "a.b", "v"}, 0, "", "",
     Daemon::kWritersNobody, Privilege::kUnprivileged},
    {"WritersGroupMaySet", {{"add", "a.b", "v"}}, {"set", "a.b", "w"}, 0, "", "",
     Daemon::kWritersNobody, Privilege::kUnprivileged},
    {"WritersGroupMayRm", {{"add", "a.b", "v"}}, {"rm", "a.b"}, 0, "", "",
     Daemon::kWritersNobody, Privilege::kUnprivileged},

    // Usage.
    {"NoCommand", {}, {}, 2, "", usage_line("no command given")},
    {"UnknownCommand", {}, {"frob"}, 2, "",
     usage_line("unknown command 'frob'")},
    {"UnknownOption", {}, {"-Q", "get", "a.b"}, 2, "",
     usage_line("unknown option -Q")},
    {"UnknownLongOption", {}, {"--frob", "get", "a.b"}, 2, "",
     usage_line("unknown option --frob")},
    {"MissingOptionArgument", {}, {"get", "a.b", "-r"}, 2, "",
     usage_line("option -r needs an argument")},
    {"EmptyRootNode", {}, {"-r", "", "get", "a.b"}, 2, "",
     usage_line("-r needs a node name")},
    {"MissingOperand", {}, {"get"}, 2, "",
     usage_line("get: missing operand")},
    {"TooManyOperands", {}, {"add", "a.b", "v", "w"}, 2, "",
     usage_line("add: too many operands")},
    {"OptionOfAnotherCommand", {}, {"get", "-t", "1", "a.b"}, 2, "",
     usage_line("option -t does not apply to get")},
    {"HexAndRaw", {}, {"get", "-x", "--raw", "a.b"}, 2, "",
     usage_line("-x and --raw exclude each other")},
    {"BadHex", {}, {"add", "-x", "a.b", "012"}, 2, "",
     usage_line("invalid hex value: odd number of hex digits")},
    {"BadType", {}, {"add", "-t", "two", "a.b"}, 2, "",
     usage_line("invalid type: two")},
    {"SetWithoutValue", {}, {"set", "a.b"}, 2, "",
     usage_line("set needs a VALUE or -f FILE")},
    {"SetValueAndFile", {}, {"set", "-f", "x", "a.b", "v"}, 2, "",
     usage_line("set takes a VALUE or -f FILE, not both")},
    {"AddValueAndFile", {}, {"add", "-f", "x", "a.b", "v"}, 2, "",
     usage_line("add takes a VALUE or -f FILE, not both")},
    {"MissingFile", {}, {"add", "-f", "/nonexistent/file", "a.b"}, 1, "",
     "zemdb: /nonexistent/file: No such file or directory\n"},
    {"EndlessFile", {{"add", "a.b"}}, {"set", "-f", "/dev/zero", "a.b"}, 1, "",
     "zemdb: /dev/zero: File too large\n"},
    {"LongOptionTakesNoArgument", {}, {"get", "--quiet=1", "a.b"}, 2, "",
     usage_line("option --quiet takes no argument")},
    {"UnknownLongOptionWithAValue", {}, {"--frob=1", "get", "a.b"}, 2, "",
     usage_line("unknown option --frob")},
    {"MissingLongOptionArgument", {}, {"get", "a.b", "--root-node"}, 2, "",
     usage_line("option --root-node needs an argument")},
    {"LongOptionArgumentAfterAnEqualsSign",
     {{"-r", "hw.product.zem.alt", "add", "a.b", "alt"}},
     {"--root-node=hw.product.zem.alt", "get", "a.b"}, 0, "alt\n", ""},
    {"OptionArgumentInTheSameWord",
     {{"-r", "hw.product.zem.alt", "add", "a.b", "alt"}},
     {"get", "-rhw.product.zem.alt", "a.b"}, 0, "alt\n", ""},
    {"GroupedLetters", {}, {"get", "-xq", "a.b"}, 3, "", ""},
    {"OptionBeforeTheCommandThatDoesNotApply", {}, {"-x", "info"}, 2, "",
     usage_line("option -x does not apply to info")},
    {"NegativeFractionIsAValue", {{"add", "a.b"}, {"set", "a.b", "-.5"}},
     {"get", "a.b"}, 0, "-.5\n", ""},
    {"OptionsStopAtTheCommand", {}, {"-q", "get", "a.b"}, 3, "", ""},

    // The daemon's own commands: their arguments are their own.
    {"WatchUnknownOption", {}, {"watch", "--bogus"}, 2, "",
     "zemdb: watch: unknown option --bogus\nTry 'zemdb watch --help'.\n"},
    // A bad letter inside a group is named, not the word before the group.
    {"WatchUnknownLetterInAGroup", {}, {"watch", "-xh"}, 2, "",
     "zemdb: watch: unknown option -x\nTry 'zemdb watch --help'.\n"},
    {"WatchUnknownLetterAfterAnOption", {}, {"watch", "--json", "-xh"}, 2, "",
     "zemdb: watch: unknown option -x\nTry 'zemdb watch --help'.\n"},
    {"WatchOptionGivenAnArgument", {}, {"watch", "--json=1"}, 2, "",
     "zemdb: watch: unknown option --json=1\nTry 'zemdb watch --help'.\n"},
    {"WatchNegativeNumberIsAnOption", {}, {"watch", "-5"}, 2, "",
     "zemdb: watch: unknown option -5\nTry 'zemdb watch --help'.\n"},
    {"WatchTooManyOperands", {}, {"watch", "a", "b"}, 2, "",
     "zemdb: watch: too many operands\n"},
    {"WatchOptionsEndAtThePrefix", {}, {"watch", "a", "--json"}, 2, "",
     "zemdb: watch: too many operands\n"},
    {"WatchPrefixOverTheLimit", {}, {"watch", std::string(256, 'p')}, 2, "",
     "zemdb: watch: the prefix is longer than 255 characters\n"},
    {"FaultWithoutSubcommand", {}, {"fault"}, 2, "",
     "zemdb: fault: no subcommand given\nTry 'zemdb fault --help'.\n"},
    {"FaultUnknownSubcommand", {}, {"fault", "bogus"}, 2, "",
     "zemdb: fault: unknown subcommand 'bogus'\nTry 'zemdb fault --help'.\n"},
    {"FaultUnknownOption", {}, {"fault", "-x", "list"}, 2, "",
     "zemdb: fault: unknown subcommand '-x'\nTry 'zemdb fault --help'.\n"},
    {"FaultAddWithoutRule", {}, {"fault", "add"}, 2, "",
     "zemdb: fault: add: missing rule\nTry 'zemdb fault --help'.\n"},
    {"FaultListTooManyOperands", {}, {"fault", "list", "1"}, 2, "",
     "zemdb: fault: list: too many operands\nTry 'zemdb fault --help'.\n"},
    {"FaultClearTooManyOperands", {}, {"fault", "clear", "1", "2"}, 2, "",
     "zemdb: fault: clear: too many operands\nTry 'zemdb fault --help'.\n"},
    {"FaultRuleOverTheLimit", {}, {"fault", "add", std::string(4096, 'r')}, 2, "",
     "zemdb: fault: the rule is too long\nTry 'zemdb fault --help'.\n"},
    {"FaultRuleWordsMayLookLikeOptions", {},
     {"fault", "add", "node", "-x", "EIO"}, 0, "1 node -x EIO\n", ""},
    // diff: two dumps, as changes; no database needed.
    {"DiffSameIsNothing", {}, {"diff", "-", "-"}, 2, "",
     "zemdb: diff: only one of the files may be '-'\n"},
    {"DiffAddsFromNothing", {}, {"diff", "/dev/null", "-"}, 1,
     "add node hw.product.zem.config.a\nadd attr hw.product.zem.config.a.b 0 1 \"v\"\n", "",
     Daemon::kServing, Privilege::kCaller, "a.b = v\n"},
    {"DiffRemovesUnderTheRootNode", {}, {"-r", "hw.product.zem.alt", "diff", "-", "/dev/null"}, 1,
     "rm node hw.product.zem.alt.a\n", "", Daemon::kStopped, Privilege::kCaller, "node a\n"},
    {"DiffOfEqualDumps", {}, {"diff", "-", "/dev/null"}, 0, "", "", Daemon::kStopped,
     Privilege::kCaller, "# nothing\n"},
    {"DiffOfNoDump", {}, {"diff", "-", "/dev/null"}, 2, "",
     "zemdb: (stdin):1: not an entry: 'root', 'node', 'attr' or KEY = VALUE\n",
     Daemon::kServing, Privilege::kCaller, "what\n"},
    {"DiffOfAMissingFile", {}, {"diff", "/nonexistent", "/dev/null"}, 2, "",
     "zemdb: /nonexistent: No such file or directory\n"},
    {"DiffTakesTwoFiles", {}, {"diff", "/dev/null"}, 2, "", usage_line("diff: missing operand")},
    {"FaultListWithoutRules", {}, {"fault", "list"}, 0, "", ""},
    {"FaultAfterTheEndOfOptions", {}, {"fault", "--", "list"}, 0, "", ""},
    {"FaultClearUnknownRule", {}, {"fault", "clear", "9"}, 1, "",
     "zemdb: fault: clear: no rule 9\n"},
};

// Makes one test per row, so adding a row to kCases is enough to have it run.
INSTANTIATE_TEST_SUITE_P(Table, ToolTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           // Gives names such as Table/ToolTest.Runs/GetText, which can be picked
                           // with a filter and stay the same when rows are inserted; the default
                           // would be the row's index.
                           return std::string(info.param.name);
                         });

// Values that the table's command lines only produce: the exact bytes the
// daemon stores, and the side effects a refusal must not have.
class ToolEffects : public testing::Test {
 protected:
  // Starts the daemon without extra arguments, so the node hw.product.zem.alt of the table's
  // fixture is not requested here and these tests keep to the default root.
  void SetUp() override {
    ASSERT_TRUE(standin_.start()) << standin_.last_error();
  }
  Standin standin_;
};

// Checks the value twice, once where the daemon keeps it and once through get, so that two
// conversions which cancel each other out could not pass.
TEST_F(ToolEffects, SetFromFileStoresTheFileBytesExactly) {
  // The s suffix keeps the leading NUL, which would end a plain C string at once. The 5 special
  // bytes and 300 letters make 305, more than the 256 that add takes as an initial value, which is
  // why the attribute is added empty and then set.
  const std::string bytes = "\x00\x01\xff\n\r"s + std::string(300, 'z');
  spit(standin_.path("value.bin"), bytes);
  ASSERT_EQ(run_tool(standin_, {"add", "a.b"}).code, 0);
  ASSERT_EQ(run_tool(standin_, {"set", "-f", standin_.path("value.bin"), "a.b"}).code, 0);
  EXPECT_EQ(slurp(standin_.tree_path("hw.product.zem.config.a.b")), bytes);
  // --raw is needed for an exact comparison: the plain get ends its output with a newline and
  // shows binary values as hex.
  const Result r = run_tool(standin_, {"get", "--raw", "a.b"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, bytes);
}

// 300 bytes exceed the 256 of an initial value. The tool has to refuse before it creates anything.
TEST_F(ToolEffects, RefusedInitialValueCreatesNothing) {
  EXPECT_EQ(run_tool(standin_, {"add", "a.b", std::string(300, 'v')}).code, 1);
  // Asks for the node "a" and not for "a.b": an add creates the nodes on the way to its key, so a
  // node left behind would show an add that was refused too late.
  EXPECT_EQ(run_tool(standin_, {"exists", "a"}).code, 1);
}

// Follows the type from the command line to the daemon's own trace: 0x2a is read as hexadecimal
// and has to arrive as 42.
TEST_F(ToolEffects, TypeIsPassedToTheDaemon) {
  ASSERT_EQ(run_tool(standin_, {"add", "-t", "0x2a", "a.b", "v"}).code, 0);
  // Read right after the add and before another command, because the test takes the last line of
  // the trace as the one the add left.
  const std::vector<std::string> lines = standin_.trace_lines();
  // Has to be fatal, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  // The last argument turns off parse exceptions, so a malformed line gives a discarded value
  // instead of a throw from the parser.
  const nlohmann::json last = nlohmann::json::parse(lines.back(), nullptr, false);
  // The default of -1 is no valid type, so a record without the field fails the comparison, and
  // the whole line is printed.
  EXPECT_EQ(last.value("type", -1), 42) << lines.back();
  // The trace names the last component of the key only: "b" for a.b.
  EXPECT_EQ(last.value("name", ""), "b") << lines.back();
}

// A command whose output is lost must not report success, even though the database answered it.
TEST_F(ToolEffects, WriteErrorOnStdoutFails) {
  ASSERT_EQ(run_tool(standin_, {"add", "a.b", "v"}).code, 0);
  // /dev/full can be opened like a file but fails each write with ENOSPC. As stdout goes there,
  // r.out stays empty and only the code and stderr tell the result.
  const Result r = run_tool(standin_, {"get", "a.b"}, Privilege::kCaller, "",
                            "/dev/full");
  EXPECT_EQ(r.code, 1);
  // The reason is the system's text for ENOSPC; run_program sets LC_ALL to C, which keeps it in
  // English.
  EXPECT_EQ(r.err, "zemdb: write error: No space left on device\n");
}

// The daemon's commands check their output as every command does.
TEST_F(ToolEffects, WriteErrorOfAFaultRuleFails) {
  // The output at stake is the line that add prints for the new rule, its number followed by its
  // words, as in the table's "1 node -x EIO".
  const Result r = run_tool(standin_, {"fault", "add", "node", "x.y", "EIO"},
                            Privilege::kCaller, "", "/dev/full");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zemdb: write error: No space left on device\n");
}

// A system root that another user could redirect is no database for the
// tool either: it reads nothing there, and says why.
TEST_F(ToolEffects, UntrustedRoot_IsReadAsNoDatabase) {
  // This add and the list after it have to succeed first, so that the failures below can only come
  // from the change of mode.
  ASSERT_EQ(run_tool(standin_, {"add", "a.b", "v"}).code, 0);
  ASSERT_EQ(run_tool(standin_, {"list"}).code, 0);
  // 0757 differs from 0755 only in the write bit for others, which would let another user replace
  // entries directly under the root.
  ASSERT_EQ(chmod(standin_.root().c_str(), 0757), 0);
  // Both commands run before the mode is put back, and their results are kept for later. No fatal
  // check stands in between, so the mode is restored whatever they return.
  const Result list = run_tool(standin_, {"list"});
  const Result get = run_tool(standin_, {"get", "a.b"});
  chmod(standin_.root().c_str(), 0755);
  // The same code as for a stopped daemon, although the daemon is still running here.
  EXPECT_EQ(list.code, 7) << list.out;
  // No part of the attribute stored above may be printed, not even along with the error.
  EXPECT_EQ(list.out, "");
  // Looks for the reason together with the path of the root, and leaves the rest of the message
  // open.
  EXPECT_NE(list.err.find("another user could redirect it (" + standin_.root()),
            std::string::npos)
      << list.err;
  EXPECT_EQ(get.code, 7) << get.out;
  EXPECT_EQ(get.out, "");
}

// A writer who may change the database but cannot create the library's
// lock file is told why the change is refused.
TEST(ToolLockFile, MissingLockFileIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
  Standin standin;
  zemdb_test::DaemonOptions options;
  // Gives the group of the unprivileged child the right to change the database, so that a refusal
  // cannot come from the daemon's own permission check.
  options.args = {"--writers", "65534"};
  ASSERT_TRUE(standin.start(options)) << standin.last_error();
  // Done after the start and before the command, to be sure the child meets a root without the
  // file. The table's WritersGroupMayAdd is the counterpart: there a setup step has made a first
  // change, and the same add succeeds.
  unlink(standin.path("var/run/zemdb").c_str());
  const Result r = run_tool(standin, {"add", "a.b", "v"}, Privilege::kUnprivileged);
  // The code is that of an ordinary refusal; only the text after "not permitted" tells the two
  // apart.
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.err,
            "zemdb: a.b: not permitted: cannot create the lock file /var/run/zemdb\n");
}

// A system root too long for a socket address: the tool still tells a
// stopped daemon from a missing attribute.
TEST(ToolLongRoot, TellsAStoppedDaemonApart) {
  // An array and not a pointer to a literal, because mkdtemp writes the generated name over the X
  // characters.
  char base[] = "/tmp/zemdb-tool-long.XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string deep = std::string(base) + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  // mkdtemp creates the directory with mode 0700; this lets other users pass through it as well.
  chmod(base, 0755);
  const char *old = getenv("TMPDIR");
  // Copied before setenv, because changing the variable may invalidate the string that getenv
  // returned.
  const std::string saved = old != nullptr ? old : "";
  // Set only while the Standin below is constructed, to make it choose its root under the deep
  // directory.
  setenv("TMPDIR", deep.c_str(), 1);
  {
    // The inner block ends the Standin's life before the directories are removed.
    Standin standin;
    // Restores the variable before a program is started. The old pointer is only compared with
    // null here, which keeps an unset TMPDIR apart from an empty one.
    if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    // Proves that the test has its subject: if the root had not landed in the deep directory, the
    // path would fit and the checks below would show nothing about long roots.
    ASSERT_GT(standin.path("var/run/zemdbd/sysctl.sock").size(), 108u);
    ASSERT_TRUE(standin.start()) << standin.last_error();
    // With the daemon up the missing attribute gives 3. The same command gives 7 after the stop,
    // and the pair shows that the tool tells the two states apart.
    EXPECT_EQ(run_tool(standin, {"get", "a.b"}).code, 3);
    standin.stop();
    const Result r = run_tool(standin, {"get", "a.b"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err, "zemdb: a.b: the database service zemdbd is not running "
                     "(system root " + standin.root() + ")\n");
  }
  // The inner directory goes first, since rmdir removes only an empty directory.
  rmdir(deep.c_str());
  rmdir(base);
}

// Commands that need no daemon.
TEST(ToolStatic, HelpAndVersion) {
  // Never started: run_tool needs it only for the system root and for the files that carry stdin,
  // stdout and stderr.
  Standin standin;
  Result r = run_tool(standin, {"--help"});
  EXPECT_EQ(r.code, 0);
  // rfind with position 0 can match only at the front, so a result of 0 means "starts with". The
  // rest of the help text may change without breaking this test.
  EXPECT_EQ(r.out.rfind("usage: zemdb [-v] [-r NODE] [--timeout SECONDS] COMMAND [ARG...]\n", 0), 0u);
  // Scripts rely on the exit codes, so the help has to list the two about a service that does not
  // answer.
  EXPECT_NE(r.out.find("7 the database service is not running"), std::string::npos);
  EXPECT_NE(r.out.find("8 timed out waiting"), std::string::npos);
  EXPECT_EQ(r.err, "");
  r = run_tool(standin, {"--version"});
  EXPECT_EQ(r.code, 0);
  // The macros are string literals joined by the compiler. The tool's version is compared in full,
  // the library's only up to the dot after its major number.
  EXPECT_EQ(r.out.rfind("zemdb " ZEMDB_TEST_VERSION "\nlibzemdb " ZEMDB_TEST_VERSION_MAJOR ".", 0), 0u)
      << r.out;
}

// Each daemon command answers --help with its own text; the options
// before the command are the tool's.
TEST(ToolStatic, DaemonCommandsHaveTheirOwnHelp) {
  Standin standin;
  // The rows also fix who answers: --help before the command, or -h after get, gives the tool's
  // usage, while watch and fault print their own. "--he" shows that watch accepts a shortened
  // option, and "-h list" that help wins over a subcommand behind it.
  const struct {
    // At least two words in each row, because the failure messages below index args[0] and
    // args[1].
    Argv args;
    const char *first_line;
  } cases[] = {
      {{"watch", "--help"}, "usage: zemdb watch [--json] [PREFIX]\n"},
      {{"watch", "-h"}, "usage: zemdb watch [--json] [PREFIX]\n"},
      {{"watch", "--he"}, "usage: zemdb watch [--json] [PREFIX]\n"},
      {{"watch", "--json", "-h"}, "usage: zemdb watch [--json] [PREFIX]\n"},
      {{"fault", "--help"}, "usage: zemdb fault add RULE...\n"},
      {{"fault", "-h", "list"}, "usage: zemdb fault add RULE...\n"},
      {{"--help", "watch"}, "usage: zemdb [-v] [-r NODE] [--timeout SECONDS] COMMAND [ARG...]\n"},
      {{"get", "-h"}, "usage: zemdb [-v] [-r NODE] [--timeout SECONDS] COMMAND [ARG...]\n"},
  };
  for (const auto &c : cases) {
    const Result r = run_tool(standin, c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0u) << c.args[0] << " " << c.args[1] << ": " << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolStatic, InfoPrintsTheBannerAndTheFruKinds) {
  Standin standin;
  const Result r = run_tool(standin, {"info"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("LIBZEMDB release ", 0), 0u) << r.out;
  // The leading newline demands that the words begin a line of their own.
  EXPECT_NE(r.out.find("\nBuilt by "), std::string::npos) << r.out;
  const std::string tail = "\nFRU kind names: ulk ovn\n";
  // Fatal because the subtraction below is unsigned: with a shorter output it would wrap round and
  // substr would throw.
  ASSERT_GE(r.out.size(), tail.size());
  // Compares the end of the output, so the kinds and their order are exact and nothing may follow
  // them.
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
