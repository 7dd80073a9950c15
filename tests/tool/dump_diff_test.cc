// dump_diff_test.cc: `zemdb diff`'s comparison of two dumps: each kind of
// difference as one line, in natural order, and the lines that are no dump.
#include "dump_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace zemdb_tool {
namespace {

// Runs diff_dumps over a table of cases, each a pair of dump texts with the exact output or error
// they must give. Every case goes through the one parameterized test, which labels the texts A and
// B and passes the root that names start under. The expected lines therefore carry full names,
// while errors start with the label and line number of the text at fault.
struct DiffCase {
  const char *name;
  std::string a, b;
  std::string want;   // the lines, or the error when !ok
  // Defaults to true, so only a case that expects an error has to spell it out.
  bool ok = true;
};

class DumpDiff : public testing::TestWithParam<DiffCase> {};

TEST_P(DumpDiff, Compares) {
  const DiffCase &c = GetParam();
  // The filler shows that a successful call overwrites out: with two equal dumps the result must
  // be empty, not "untouched".
  std::string out = "untouched", error;
  const bool ok = diff_dumps({"A", c.a}, {"B", c.b}, "hw.product.zem.config", &out, &error);
  // Stops here on a mismatch, since the next check picks out or error by ok and would compare the
  // wrong string.
  ASSERT_EQ(ok, c.ok) << error;
  EXPECT_EQ(ok ? out : error, c.want);
}

// The mtu line equals the plain form net.eth0.mtu = 1500, which stands for type 0 and a length of
// 4, the bytes in the text.
const std::string kBase =
    "node net\nnode net.eth0\nattr net.eth0.mac 6 6 0x0002b3c4d5e6\n"
    "attr net.eth0.mtu 0 4 \"1500\"\n";

// Natural order puts eth2 before eth10, and a node that turns into an attribute is an rm followed
// by an add, not a set. The name of each case becomes part of the test's name, so it must be
// unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpDiff,
    testing::Values(
        DiffCase{"Same", kBase, kBase, ""},
        DiffCase{"SameInAnotherOrderAndForm", kBase,
                 "net.eth0.mtu = 1500\nattr net.eth0.mac 6 6 0x0002b3c4d5e6\n"
                 "node net.eth0\n# a comment\n\nnode net\n",
                 ""},
        DiffCase{"ValueChanged", kBase,
                 "node net\nnode net.eth0\nattr net.eth0.mac 6 6 0x0002b3c4d5e6\n"
                 "attr net.eth0.mtu 0 4 \"9000\"\n",
                 "set attr hw.product.zem.config.net.eth0.mtu 0 4 \"1500\" -> 0 4 \"9000\"\n"},
        DiffCase{"TrailingZerosAndTypeCount", "attr a.b 0 4 \"x\"\n", "attr a.b 7 1 \"x\"\n",
                 "set attr hw.product.zem.config.a.b 0 4 \"x\" -> 7 1 \"x\"\n"},
        DiffCase{"AddedAndRemovedInNaturalOrder", kBase,
                 "node net\nnode net.eth10\nnode net.eth2\nattr net.eth2.mtu 0 1 \"1\"\n",
                 "rm node hw.product.zem.config.net.eth0\n"
                 "rm attr hw.product.zem.config.net.eth0.mac 6 6 0x0002b3c4d5e6\n"
                 "rm attr hw.product.zem.config.net.eth0.mtu 0 4 \"1500\"\n"
                 "add node hw.product.zem.config.net.eth2\n"
                 "add attr hw.product.zem.config.net.eth2.mtu 0 1 \"1\"\n"
                 "add node hw.product.zem.config.net.eth10\n"},
        DiffCase{"NodeBecomesAttribute", "node a\nnode a.b\n", "node a\nattr a.b 0 1 \"v\"\n",
                 "rm node hw.product.zem.config.a.b\n"
                 "add attr hw.product.zem.config.a.b 0 1 \"v\"\n"},
        DiffCase{"RootSectionsAreFullNames",
                 "node a\nroot hw.product.zem.alt\nnode a\n",
                 "node a\nroot hw.product.zem.alt\nnode b\n",
                 "rm node hw.product.zem.alt.a\nadd node hw.product.zem.alt.b\n"},
        DiffCase{"NamesEscapedAsInADump", "", "attr a.b\\x20c 0 1 \"v\"\n",
                 "add node hw.product.zem.config.a\n"
                 "add attr hw.product.zem.config.a.b\\x20c 0 1 \"v\"\n"},
        DiffCase{"NoDumpNamesTheLine", kBase, "node net\nbogus line\n",
                 "B:2: not an entry: 'root', 'node', 'attr' or KEY = VALUE", false},
        DiffCase{"NodesOnTheWayCountAsListed", "a.b.c = v\n",
                 "node a\nnode a.b\nattr a.b.c 0 1 \"v\"\n", ""},
        DiffCase{"ListedTwice", "node a\nnode a\n", "",
                 "A:2: hw.product.zem.config.a: listed twice", false}),
    [](const testing::TestParamInfo<DiffCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zemdb_tool
