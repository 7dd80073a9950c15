// rootnode_test.cc: zemdb_set_rootnode: the existence test, the root
// registration record, what is cached, and each way it fails.
#include <string.h>

#include "fixture.h"

namespace zemdb_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// This name differs from the default root that reset() seeds, so a cached name or a written record
// shows which of the two was used.
constexpr const char *kOther = "hw.product.zem.other";

class RootSelectionTest : public HostTest {
 protected:
  // The base set-up goes first because a reset() after the seeding would replace the whole Host
  // and drop this node. With the node in place, a selection passes both the existence read and the
  // is_node() check that the kernel model makes on a root record.
  void SetUp() override {
    HostTest::SetUp();
    set_node(kOther);
  }
  // Tests compare all 520 bytes with this record, so a stray value byte or a non-zero byte after
  // the action field fails them too.
  static Record registration(const std::string &node) {
    return make_record(node, ZEMDB_ANCHOR_ROOT, ZEMDB_TYPE_NODE,
                       ZEMDB_ACTION_CREATE);
  }
};

TEST_F(RootSelectionTest, RegistersAndCachesTheNode) {
  EXPECT_EQ(zemdb_set_rootnode(kOther), ZEMDB_OK);
  EXPECT_THAT(h().trace,
              ElementsAre("sysctl read hw.re.zemdb_present",
                          "sysctl read hw.product.zem.other",
                          "device open /dev/zemdb",
                          "device write hw.product.zem.other", "device close"));
  // The existence read offers a 256-byte buffer. By default the host answers a read of a node with
  // EISDIR, so even this successful selection rests on a read that failed: ENOENT alone counts as
  // absence.
  EXPECT_EQ(sysctl_at(1).oldlen, 256u);
  EXPECT_THAT(records(), ElementsAre(registration(kOther)));
  EXPECT_STREQ(zemdb_root_node, kOther);
  EXPECT_THAT(logs(), IsEmpty());
  EXPECT_THAT(h().lock_opens, IsEmpty());  // no writers' lock
}

// Selected before any other call, the root is used for every later key and
// the kernel's default name is never read.
TEST_F(RootSelectionTest, SelectedRootIsUsedAndTheDefaultNeverRead) {
  // The key exists under kOther only, so finding it proves which root was used. Its value is one
  // byte long to fit the one-byte buffer below; a longer one would make the host return ENOMEM.
  set_attribute(std::string(kOther) + ".a.b", bytes("x"));
  ASSERT_EQ(zemdb_set_rootnode(kOther), ZEMDB_OK);
  char buffer[1];
  EXPECT_EQ(zemdb_get_value("a.b", buffer, 1), ZEMDB_OK);
  EXPECT_EQ(zemdb_check_presence("a.b"), 1);
  ASSERT_EQ(zemdb_add_attribute("c.d", "v", 1, 1), ZEMDB_OK);
  EXPECT_TRUE(has_entry(std::string(kOther) + ".c.d"));
  // The list covers the whole test, so the creation of "c.d" must also do without reading the
  // default name.
  for (const std::string &name : sysctl_reads())
    EXPECT_NE(name, ZEMDB_SYSCTL_ROOTNODE);
}

TEST_F(RootSelectionTest, MissingNodeIsRefusedAndThePreviousRootStays) {
  ASSERT_EQ(zemdb_set_rootnode(kOther), ZEMDB_OK);
  // This name was not seeded, so the host answers ENOENT and the library stops before it opens the
  // device. That is why one record, from the first selection, is all that is left below.
  EXPECT_EQ(zemdb_set_rootnode("hw.product.zem.absent"), ZEMDB_FAILURE);
  EXPECT_STREQ(zemdb_root_node, kOther);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR,
                                  "zemdb_set_rootnode: Error: Root node "
                                  "\"hw.product.zem.absent\" is not present..\n"
                                  "Dynamic creation of rootnode is not supported!!\n"}));
}

TEST_F(RootSelectionTest, MissingNodeLeavesTheDefaultToBeResolved) {
  EXPECT_EQ(zemdb_set_rootnode("hw.product.zem.absent"), ZEMDB_FAILURE);
  EXPECT_STREQ(zemdb_root_node, "");
  // The refused name was not cached, so this lookup starts with an empty root and has to resolve
  // the default. The last read shows that the key was then looked up under it.
  EXPECT_EQ(zemdb_check_presence("a"), 0);
  EXPECT_EQ(last_read(), full("a"));
}

class RootExistenceReadError : public RootSelectionTest,
                               public ::testing::WithParamInterface<int> {};

TEST_P(RootExistenceReadError, OtherThanEnoentStillRegisters) {
  // Naming the fault after kOther keeps the earlier read of the presence flag out of its count, so
  // the error hits the existence read itself.
  add_fault(Fault(Call::kSysctlRead, GetParam()).named(kOther));
  EXPECT_EQ(zemdb_set_rootnode(kOther), ZEMDB_OK);
  EXPECT_THAT(records(), ElementsAre(registration(kOther)));
  EXPECT_STREQ(zemdb_root_node, kOther);
  EXPECT_THAT(logs(), IsEmpty());
}
INSTANTIATE_TEST_SUITE_P(Errnos, RootExistenceReadError,
                         ::testing::Values(EIO, EPERM, EISDIR, ENOMEM),
                         errno_row_name);

TEST_F(RootSelectionTest, NullNodeIsLogged) {
  EXPECT_EQ(zemdb_set_rootnode(nullptr), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_set_rootnode: Invalid rootnode passed!!\n"}));
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(RootSelectionTest, FailedRegistrationLogsTwoLinesAndKeepsTheRoot) {
  // A first successful selection gives the cache a value that the failed one could overwrite.
  ASSERT_EQ(zemdb_set_rootnode(kRoot), ZEMDB_OK);
  // A fault counts calls from the moment it is added, because its counter starts at zero. The
  // write made by the selection above is not counted, so the next write is the one that fails.
  add_fault(Fault(Call::kDeviceWrite, EACCES));
  EXPECT_EQ(zemdb_set_rootnode(kOther), ZEMDB_FAILURE);
  EXPECT_STREQ(zemdb_root_node, kRoot);
  // The 13 is EACCES from the write. A successful close in this host sets errno to EXDEV, so the
  // right number appears only if the write's errno outlives the close.
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR, "zemdb_add_root_node: Error(1/13) creating "
                                           "Db node \"hw.product.zem.other\"\n"},
                          LogLine{LOG_ERR, "zemdb_set_rootnode: Error adding rootnode\n"}));
}

TEST_F(RootSelectionTest, ShortRegistrationWriteFails) {
  // The host reports 100 of the 520 bytes as written and leaves errno alone. The number in the
  // first log line is therefore not fixed, and only the second line's text is compared.
  add_fault(Fault(Call::kDeviceWrite).returning(100));
  EXPECT_EQ(zemdb_set_rootnode(kOther), ZEMDB_FAILURE);
  EXPECT_STREQ(zemdb_root_node, "");
  ASSERT_EQ(logs().size(), 2u);
  EXPECT_EQ(log_at(1).text, "zemdb_set_rootnode: Error adding rootnode\n");
}

TEST_F(RootSelectionTest, DeviceThatCannotBeOpenedIsLoggedFirst) {
  // Every open fails from here on, so a repeated attempt could not hide the error. The three lines
  // then run from the device layer outwards, the first two carrying errno 6, ENXIO.
  add_fault(Fault(Call::kDeviceOpen, ENXIO).for_good());
  EXPECT_EQ(zemdb_set_rootnode(kOther), ZEMDB_FAILURE);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR,
                                  "zemdb_request_action: Error(6): Cannot open device!!\n"},
                          LogLine{LOG_ERR, "zemdb_add_root_node: Error(1/6) creating "
                                           "Db node \"hw.product.zem.other\"\n"},
                          LogLine{LOG_ERR, "zemdb_set_rootnode: Error adding rootnode\n"}));
  EXPECT_THAT(records(), IsEmpty());
}

// The flag first read -1 (read again at every probe) and then 0: the
// registration step's own probe stops it before anything is sent.
TEST_F(RootSelectionTest, UnsupportedAtRegistrationSendsNothing) {
  set_int(ZEMDB_SYSCTL_PRESENT, -1);
  // The hook runs inside the existence read, after the first probe of the flag and before the
  // registration's own. Setting the flag to 0 any earlier would stop the call at its first probe
  // and test another path.
  h().before_call = [](Call call, const std::string &name) {
    if (call == Call::kSysctlRead && name == kOther)
      set_int(ZEMDB_SYSCTL_PRESENT, 0);
  };
  EXPECT_EQ(zemdb_set_rootnode(kOther), ZEMDB_FAILURE);
  EXPECT_THAT(records(), IsEmpty());
  EXPECT_EQ(h().calls[Call::kDeviceOpen], 0);
  EXPECT_STREQ(zemdb_root_node, "");
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_set_rootnode: Error adding rootnode\n"}));
}

TEST_F(RootSelectionTest, NameOf255CharactersIsRegisteredWhole) {
  // 255 characters and the closing NUL fill the record's 256-byte name field exactly. The kernel
  // model refuses a name field that has no NUL.
  const std::string node = name_of_length(255, "hw.");
  set_node(node);
  EXPECT_EQ(zemdb_set_rootnode(node.c_str()), ZEMDB_OK);
  EXPECT_THAT(records(), ElementsAre(registration(node)));
  EXPECT_EQ(std::string(zemdb_root_node), node);
}

// Registering or caching the first 255 characters would choose another
// node than the caller named.
class RootNameTooLong : public RootSelectionTest,
                        public ::testing::WithParamInterface<size_t> {};

TEST_P(RootNameTooLong, IsRefusedAndThePreviousRootStays) {
  ASSERT_EQ(zemdb_set_rootnode(kOther), ZEMDB_OK);
  const std::string node = name_of_length(GetParam(), "hw.");
  set_node(node);
  // The cut name is seeded as a node as well, so a library that shortened the name would find it
  // and succeed. Refusal can then come only from a check of the length.
  set_node(node.substr(0, 255));
  EXPECT_EQ(zemdb_set_rootnode(node.c_str()), ZEMDB_FAILURE);
  EXPECT_EQ(records().size(), 1u);  // the first selection's only
  EXPECT_STREQ(zemdb_root_node, kOther);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_set_rootnode: Error: Root node name is "
                                   "longer than supported(255)\n"}));
}
INSTANTIATE_TEST_SUITE_P(Lengths, RootNameTooLong,
                         ::testing::Values(256u, 257u, 300u, 1000u),
                         number_row_name<size_t>);


// The kernel keeps a registered root per process; the cached name passes to
// a forked child.  A child's first creation registers the root for itself,
// once, before its nodes; the process that chose it never sends it again.
class InheritedRootTest : public RootSelectionTest {
 protected:
  // The name is one component, not a full path. Anchor 0 makes the model place the node directly
  // under the root.
  static Record node(const std::string &name, int anchor) {
    return make_record(name, anchor, ZEMDB_TYPE_NODE, ZEMDB_ACTION_CREATE);
  }
  // The model ignores the anchor of an attribute and puts it under the last node sent, so the
  // record before this one decides its parent.
  static Record attribute(const std::string &name) {
    return make_record(name, ZEMDB_ANCHOR_FIRST, 1, ZEMDB_ACTION_CREATE);
  }
};

TEST_F(InheritedRootTest, ChildRegistersTheRootBeforeItsFirstCreation) {
  ASSERT_EQ(zemdb_set_rootnode(kOther), ZEMDB_OK);
  ASSERT_EQ(zemdb_add_attribute("p.q", nullptr, 0, 1), ZEMDB_OK);
  // Only the pid changes. The cached root and the descriptors stay as they were, which is what a
  // child has right after a fork.
  h().pid += 1;  // the same state, seen from a forked child
  ASSERT_EQ(zemdb_add_attribute("a.b", nullptr, 0, 1), ZEMDB_OK);
  ASSERT_EQ(zemdb_add_attribute("c.d", nullptr, 0, 1), ZEMDB_OK);
  // The first three records come from the selecting process, whose creation adds no second
  // registration. The child sends the other five: one registration, then a node and an attribute
  // for each of its two keys.
  EXPECT_THAT(records(),
              ElementsAre(registration(kOther), node("p", 0), attribute("q"),
                          registration(kOther), node("a", 0), attribute("b"),
                          node("c", 0), attribute("d")));
  EXPECT_TRUE(has_entry(std::string(kOther) + ".a.b"));
  EXPECT_EQ(h().lock_acquisitions, h().lock_releases);
}

TEST_F(InheritedRootTest, KernelDefaultRootIsNotRegistered) {
  ASSERT_EQ(zemdb_check_presence("x"), 0);  // resolves the default root
  h().pid += 1;
  ASSERT_EQ(zemdb_add_attribute("a.b", nullptr, 0, 1), ZEMDB_OK);
  // This root was resolved by a lookup and not chosen through zemdb_set_rootnode, so a new pid
  // alone does not cause a registration.
  EXPECT_THAT(records(), ElementsAre(node("a", 0), attribute("b")));
}

TEST_F(InheritedRootTest, FailedRegistrationSendsNoNodeAndReleasesTheLock) {
  ASSERT_EQ(zemdb_set_rootnode(kOther), ZEMDB_OK);
  h().pid += 1;
  add_fault(Fault(Call::kDeviceWrite, EIO));
  EXPECT_EQ(zemdb_add_attribute("a.b", nullptr, 0, 1), ZEMDB_FAILURE);
  // The host keeps a whole record before it looks for a fault, so the refused registration is
  // counted although it had no effect.
  EXPECT_EQ(records().size(), 2u);  // the choice, and the refused registration
  // Selecting a root takes no lock, so this one acquisition belongs to the failed creation.
  EXPECT_EQ(h().lock_acquisitions, 1);
  EXPECT_EQ(h().lock_releases, 1);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_DEBUG,
                                  "ZEMDB: Attribute will be created, but no "
                                  "specific value will be set\n"},
                          LogLine{LOG_ERR,
                                  "zemdb_add_root_node: Error(1/5) creating Db "
                                  "node \"hw.product.zem.other\"\n"},
                          LogLine{LOG_ERR,
                                  "zemdb_add_attribute: Error adding rootnode\n"}));
  // The next creation in the child tries the registration again.
  ASSERT_EQ(zemdb_add_attribute("a.b", nullptr, 0, 1), ZEMDB_OK);
  // Index 0 is the choice and index 1 the refused registration, so the retry is at index 2. It
  // goes through because a fault that is not persistent fires once.
  EXPECT_EQ(records()[2], registration(kOther));
}

}  // namespace
}  // namespace zemdb_test
