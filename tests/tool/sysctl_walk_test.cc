// sysctl_walk_test.cc: the tool's sysctl name walk against a fake MIB that
// answers as sysctl(3) does: nodes, attributes, names of 255 characters,
// entries that vanish between two steps of the walk, values that grow.
#include "sysctl_walk.h"

#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <zemdb.h>

#include "database.h"
#include "dump.h"

namespace {

using namespace std::string_literals;
using zemdb_tool::Entry;
using zemdb_tool::kTypeUnknown;
namespace mib = zemdb_tool::mib;
using Oid = std::vector<int>;

constexpr char kRoot[] = "hw.product.zem.config";

// The kernel's MIB as the walker sees it: entries by OID, and the answers
// of sysctl(3) to the five requests the walker makes.
class FakeMib {
 public:
  struct Node {
    Oid oid;
    std::string name;
    bool node;
    std::string value;
  };

  void add(Oid oid, const std::string &name, bool node, std::string value = "") {
    entries_.push_back({std::move(oid), name, node, std::move(value)});
  }
  void remove(const std::string &name) {
    std::erase_if(entries_, [&](const Node &n) { return n.name == name; });
  }
  Node *find(const std::string &name) {
    for (Node &n : entries_)
      if (n.name == name) return &n;
    return nullptr;
  }

  // Runs before each request is answered: the place for a change between
  // two steps of a walk.
  std::function<void(const Oid &request)> before;
  int calls = 0;

  int call(const int *name, unsigned namelen, void *oldp, size_t *oldlenp,
           const void *newp, size_t newlen) {
    ++calls;
    const Oid request(name, name + namelen);
    if (before) before(request);
    if (namelen >= 2 && name[0] == mib::kSysctl) {
      const Oid oid(name + 2, name + namelen);
      switch (name[1]) {
        case mib::kNameToOid: {
          const std::string wanted(static_cast<const char *>(newp), newlen);
          const Node *n = by_name(wanted);
          if (n == nullptr) return fail(ENOENT);
          return copy_out(ints(n->oid), oldp, oldlenp);
        }
        case mib::kName: {
          const Node *n = by_oid(oid);
          return n == nullptr ? fail(ENOENT) : copy_out(n->name + '\0', oldp, oldlenp);
        }
        case mib::kNext: {
          // The first leaf after oid in OID order; nodes are descended into.
          const Node *best = nullptr;
          for (const Node &n : entries_)
            if (!n.node && n.oid > oid && (best == nullptr || n.oid < best->oid)) best = &n;
          return best == nullptr ? fail(ENOENT) : copy_out(ints(best->oid), oldp, oldlenp);
        }
        case mib::kFormat: {
          const Node *n = by_oid(oid);
          if (n == nullptr) return fail(ENOENT);
          // CTLFLAG_RD and CTLTYPE_NODE or CTLTYPE_OPAQUE, then the format.
          const unsigned kind = 0x80000000u | (n->node ? 1u : 5u);
          std::string out(reinterpret_cast<const char *>(&kind), sizeof(kind));
          out += n->node ? "N"s + '\0' : "A"s + '\0';
          return copy_out(out, oldp, oldlenp);
        }
        default:
          return fail(EOPNOTSUPP);
      }
    }
    const Node *n = by_oid(request);
    if (n == nullptr) return fail(ENOENT);
    if (n->node) return fail(EISDIR);
    return copy_out(n->value, oldp, oldlenp);
  }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  static std::string ints(const Oid &oid) {
    return std::string(reinterpret_cast<const char *>(oid.data()), oid.size() * sizeof(int));
  }
  // As sysctl(3): the size when oldp is null; what fits, and ENOMEM, when
  // the buffer is too small.
  static int copy_out(const std::string &data, void *oldp, size_t *oldlenp) {
    if (oldp == nullptr) {
      *oldlenp = data.size();
      return 0;
    }
    const size_t n = std::min(*oldlenp, data.size());
    memcpy(oldp, data.data(), n);
    *oldlenp = n;
    return n < data.size() ? fail(ENOMEM) : 0;
  }
  const Node *by_name(const std::string &name) const {
    for (const Node &n : entries_)
      if (n.name == name) return &n;
    return nullptr;
  }
  const Node *by_oid(const Oid &oid) const {
    for (const Node &n : entries_)
      if (n.oid == oid) return &n;
    return nullptr;
  }

  std::vector<Node> entries_;
};

FakeMib *g_mib = nullptr;

int fake_sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp,
                const void *newp, size_t newlen) {
  return g_mib->call(name, namelen, oldp, oldlenp, newp, newlen);
}

// The names of an entry and everything under it, as "name" for a node and
// "name=value" for an attribute, with the type code unless it is unknown.
void flatten(const Entry &e, const std::string &prefix, std::vector<std::string> *out) {
  const std::string name = prefix.empty() ? e.name : prefix + "." + e.name;
  if (e.node) {
    out->push_back(name + "/");
  } else {
    out->push_back(name + "=" + e.value +
                   (e.type == kTypeUnknown ? "" : " type " + std::to_string(e.type)));
  }
  for (const Entry &c : e.children) flatten(c, name, out);
}

std::vector<std::string> flat(const Entry &e) {
  std::vector<std::string> out;
  flatten(e, "", &out);
  return out;
}

// A root node under hw.product.zem with neighbours on both sides in OID
// order and outside the root, OIDs in creation order (eth10 made before
// eth2), an attribute with a 255-character name.
class SysctlWalk : public testing::Test {
 protected:
  void SetUp() override {
    g_mib = &mib_;
    mib_.add({1}, "kern", true);
    mib_.add({1, 1}, "kern.ostype", false, "FreeBSD");
    mib_.add({6}, "hw", true);
    mib_.add({6, 300}, "hw.product", true);
    mib_.add({6, 300, 301}, "hw.product.zem", true);
    mib_.add({6, 300, 301, 302}, "hw.product.zem.alt", true);
    mib_.add({6, 300, 301, 302, 303}, "hw.product.zem.alt.x", false, "alt");
    mib_.add({6, 300, 301, 310}, kRoot, true);
    mib_.add({6, 300, 301, 310, 311}, "hw.product.zem.config.net", true);
    mib_.add({6, 300, 301, 310, 311, 312}, "hw.product.zem.config.net.eth10", true);
    mib_.add({6, 300, 301, 310, 311, 312, 313}, "hw.product.zem.config.net.eth10.mtu",
             false, "1500");
    mib_.add({6, 300, 301, 310, 311, 314}, "hw.product.zem.config.net.eth2", true);
    mib_.add({6, 300, 301, 310, 311, 314, 315}, "hw.product.zem.config.net.eth2.mtu",
             false, "9000");
    mib_.add({6, 300, 301, 310, 311, 314, 316}, "hw.product.zem.config.net.eth2.mac",
             false, "\x00\x11\x22\x00"s);
    mib_.add({6, 300, 301, 310, 320}, "hw.product.zem.config.empty", true);
    mib_.add({6, 300, 301, 310, 321}, "hw.product.zem.config.blank", false, "");
    mib_.add({6, 300, 301, 310, 322}, "hw.product.zem.config.long", true);
    mib_.add({6, 300, 301, 310, 322, 323}, long_name(), false, "far");
    mib_.add({6, 300, 301, 330}, "hw.product.zem.zemdb_rootnode", false, kRoot + "\0"s);
    mib_.add({7}, "machdep", true);
    mib_.add({7, 1}, "machdep.idle", false, "acpi");
  }
  void TearDown() override { g_mib = nullptr; }

  // The full name of 255 characters under hw.product.zem.config.long.
  static std::string long_name() {
    const std::string node = "hw.product.zem.config.long.";
    return node + std::string(ZEMDB_NAME_MAX - 1 - node.size(), 'n');
  }

  // The root node as flat() shows it: every node and attribute in natural
  // order, nothing outside it.  The empty node is a name the kernel's walk
  // of leaves never reaches.
  static std::vector<std::string> whole_root() {
    return {kRoot + "/"s,
            kRoot + ".blank="s,
            kRoot + ".long/"s,
            long_name() + "=far",
            kRoot + ".net/"s,
            kRoot + ".net.eth2/"s,
            kRoot + ".net.eth2.mac=\x00\x11\x22\x00"s,
            kRoot + ".net.eth2.mtu=9000"s,
            kRoot + ".net.eth10/"s,
            kRoot + ".net.eth10.mtu=1500"s};
  }

  int walk(const std::string &name, Entry *entry) {
    return zemdb_tool::walk_subtree(fake_sysctl, name, entry);
  }

  FakeMib mib_;
};

TEST_F(SysctlWalk, ReadsTheRootNodeWithEveryNodeAndAttributeInNaturalOrder) {
  Entry top;
  ASSERT_EQ(walk(kRoot, &top), 0);
  EXPECT_EQ(top.name, kRoot);
  EXPECT_TRUE(top.node);
  EXPECT_EQ(flat(top), whole_root());
}

TEST_F(SysctlWalk, ReadsANodeWithNothingInIt) {
  Entry top;
  ASSERT_EQ(walk(kRoot + ".empty"s, &top), 0);
  EXPECT_TRUE(top.node);
  EXPECT_TRUE(top.children.empty());
}

TEST_F(SysctlWalk, ReadsOneAttributeByItsFullName) {
  Entry top;
  ASSERT_EQ(walk(kRoot + ".net.eth2.mac"s, &top), 0);
  EXPECT_FALSE(top.node);
  EXPECT_EQ(top.value, "\x00\x11\x22\x00"s);
  EXPECT_EQ(top.type, kTypeUnknown);
  ASSERT_EQ(walk(long_name(), &top), 0);
  EXPECT_EQ(top.value, "far");
  ASSERT_EQ(walk("hw.product.zem.zemdb_rootnode", &top), 0);
  EXPECT_EQ(top.value, kRoot + "\0"s);
}

TEST_F(SysctlWalk, ANodeNamedWithATrailingDotIsTheNode) {
  Entry top;
  ASSERT_EQ(walk(kRoot + ".net.eth10."s, &top), 0);
  EXPECT_TRUE(top.node);
  ASSERT_EQ(top.children.size(), 1u);
  EXPECT_EQ(top.children[0].name, "mtu");
  EXPECT_EQ(top.children[0].value, "1500");
}

struct BadName {
  const char *label;
  std::string name;
  int error;
  bool asks_the_kernel;
};

void PrintTo(const BadName &c, std::ostream *os) { *os << c.label; }

class SysctlWalkRefuses : public SysctlWalk, public testing::WithParamInterface<BadName> {};

// The errors of the Linux reader: a name over 255 characters, an empty
// one or one with a NUL (which would cut the name the kernel looks up) is
// answered without asking the kernel; any other is the kernel's to find.
TEST_P(SysctlWalkRefuses, WithTheErrorOfTheTreeReader) {
  Entry top;
  const int calls_before = mib_.calls;
  EXPECT_EQ(walk(GetParam().name, &top), GetParam().error);
  if (!GetParam().asks_the_kernel) {
    EXPECT_EQ(mib_.calls, calls_before) << "asked the kernel about " << GetParam().name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SysctlWalkRefuses,
    testing::Values(BadName{"Absent", kRoot + ".none"s, ENOENT, true},
                    BadName{"EmptyComponent", "hw..product", ENOENT, true},
                    BadName{"Slash", "hw.product/zem", ENOENT, true},
                    BadName{"Empty", "", ENOENT, false},
                    BadName{"Nul", "hw.product.zem.config\0.net"s, ENOENT, false},
                    BadName{"Over255", std::string(ZEMDB_NAME_MAX, 'n'), ENAMETOOLONG, false},
                    BadName{"Over255AndADot", std::string(ZEMDB_NAME_MAX, 'n') + ".",
                            ENAMETOOLONG, false}),
    [](const testing::TestParamInfo<BadName> &info) { return std::string(info.param.label); });

// The step of the walk before which an entry disappears.
struct Vanish {
  const char *label;
  int step;  // mib::kName or mib::kFormat, or -1 for the value read
};

void PrintTo(const Vanish &c, std::ostream *os) { *os << c.label; }

class SysctlWalkVanishing : public SysctlWalk, public testing::WithParamInterface<Vanish> {};

// eth2.mtu goes away after the walk has found its OID, before the step the
// case names: the walk leaves it out and goes on to the entries after it.
TEST_P(SysctlWalkVanishing, LeavesTheEntryOutAndWalksOn) {
  const std::string gone = kRoot + ".net.eth2.mtu"s;
  const Oid oid = mib_.find(gone)->oid;
  bool removed = false;
  mib_.before = [&](const Oid &request) {
    Oid about = GetParam().step < 0 ? Oid() : Oid{mib::kSysctl, GetParam().step};
    about.insert(about.end(), oid.begin(), oid.end());
    if (!removed && request == about) {
      mib_.remove(gone);
      removed = true;
    }
  };
  Entry top;
  ASSERT_EQ(walk(kRoot, &top), 0);
  EXPECT_TRUE(removed);
  std::vector<std::string> rest = whole_root();
  std::erase(rest, gone + "=9000");
  EXPECT_EQ(flat(top), rest);
}

INSTANTIATE_TEST_SUITE_P(Steps, SysctlWalkVanishing,
                         testing::Values(Vanish{"BeforeItsName", mib::kName},
                                         Vanish{"BeforeItsKind", mib::kFormat},
                                         Vanish{"BeforeItsValue", -1}),
                         [](const testing::TestParamInfo<Vanish> &info) {
                           return std::string(info.param.label);
                         });

TEST_F(SysctlWalk, TheEntryAskedForVanishingIsNoSuchEntry) {
  const Oid oid = mib_.find(kRoot)->oid;
  mib_.before = [&](const Oid &request) {
    if (request.size() > 2 && request[1] == mib::kFormat &&
        Oid(request.begin() + 2, request.end()) == oid)
      mib_.remove(kRoot);
  };
  Entry top;
  EXPECT_EQ(walk(kRoot, &top), ENOENT);
}

TEST_F(SysctlWalk, AValueThatGrowsBetweenItsSizeAndItsReadIsReadWhole) {
  const std::string key = kRoot + ".net.eth2.mtu"s;
  const Oid oid = mib_.find(key)->oid;
  const std::string grown(70000, 'g');
  int reads = 0;
  mib_.before = [&](const Oid &request) {
    // After the first size query: the value grows, twice.
    if (request == oid && ++reads <= 4 && reads % 2 == 0)
      mib_.find(key)->value = grown.substr(0, reads == 2 ? 5000 : grown.size());
  };
  Entry top;
  ASSERT_EQ(walk(key, &top), 0);
  EXPECT_EQ(top.value, grown);
}

// What dump writes of a walked attribute says its type is unknown, and
// load's parser takes that line back with the same bytes.
TEST_F(SysctlWalk, AWalkedAttributeDumpsAsTypeUnknownAndParsesBack) {
  Entry top;
  ASSERT_EQ(walk(kRoot + ".net.eth2.mac"s, &top), 0);
  const std::string line = zemdb_tool::format_attribute("net.eth2.mac", top.type, top.value);
  EXPECT_EQ(line, "attr net.eth2.mac unknown 4 0x001122\n");
  zemdb_tool::DumpLine parsed;
  std::string error;
  ASSERT_TRUE(zemdb_tool::parse_dump_line(line.substr(0, line.size() - 1), &parsed, &error))
      << error;
  EXPECT_EQ(parsed.kind, zemdb_tool::DumpLine::kAttribute);
  EXPECT_EQ(parsed.key, "net.eth2.mac");
  EXPECT_EQ(parsed.type, kTypeUnknown);
  EXPECT_EQ(parsed.length, 4u);
  EXPECT_EQ(parsed.value, top.value);
  // A code stays a code, and "-1" is not "unknown".
  EXPECT_EQ(zemdb_tool::format_attribute("a.b", 7, "x"), "attr a.b 7 1 \"x\"\n");
  EXPECT_FALSE(zemdb_tool::parse_dump_line("attr a.b -1 1 \"x\"", &parsed, &error));
}

}  // namespace
