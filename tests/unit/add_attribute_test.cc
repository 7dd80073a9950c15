// add_attribute_test.cc: zemdb_add_attribute: the order of its steps, the
// records it sends, key and type checks, and each way it fails.
#include <limits.h>
#include <string.h>

#include "fixture.h"

namespace zemdb_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs zemdb_add_attribute against a test host that stands in for the sysctl tree, the lock file
// and the device, and checks what the call leaves behind. Each test starts from a reset host, may
// seed entries, queue faults or hook a host call, then makes the call and compares its status with
// the host's trace, records and log lines. The two record builders give the expected device
// requests: one per component, nodes first and the attribute last. Order matters as much as
// content, since several checks fix whether a message comes before or after the lock is released.
Record node_record(const std::string &name, uint8_t anchor) {
  return make_record(name, anchor, ZEMDB_TYPE_NODE, ZEMDB_ACTION_CREATE);
}
// An attribute record carries ZEMDB_ANCHOR_FIRST at whatever depth it sits: for "a.b.c" the nodes
// go out as FIRST and NEXT, then c as FIRST again. Leaving out the value gives the record expected
// for an all-zero area.
Record attribute_record(const std::string &name, uint8_t type,
                        const std::vector<uint8_t> &value = {}) {
  return make_record(name, ZEMDB_ANCHOR_FIRST, type, ZEMDB_ACTION_CREATE, value);
}

// Also the base of the parameterised suites below, so that their rows share these helpers and get
// the same fresh host before each test.
class AddAttributeTest : public HostTest {
 protected:
  // The log lines and lock calls, in order, to show where the lock is
  // released relative to each message.
  static std::vector<std::string> logs_and_unlocks() {
    // The filter leaves out "flock LOCK_EX" and the device calls, so an expected list shows
    // nothing but which came first, the message or the release.
    return trace_of({"log ", "flock LOCK_UN"});
  }
  // Holds only when a single call has taken the lock since the last reset; a test with two
  // creations would count two.
  void expect_lock_released_once() {
    EXPECT_EQ(h().lock_acquisitions, 1);
    EXPECT_EQ(h().calls[Call::kFlockUnlock], 1);
    // The line before counts unlock calls, and a failed one counts too. The holder being -1 shows
    // that the lock really is free.
    EXPECT_EQ(h().lock_holder, -1);
  }
};

// The road of a creation in a fresh process: flag, lock, root, presence,
// then one record per component, then the release.
TEST_F(AddAttributeTest, CreatesAChainInTheWorkedOrder) {
  EXPECT_EQ(zemdb_add_attribute("a.b.c", "hello", 5, 1), ZEMDB_OK);
  // ElementsAre matches the whole trace, so one extra host call fails the test. The root and
  // presence reads come after LOCK_EX, which keeps the check and the creation under one lock, and
  // each record has its own open, write and close.
  EXPECT_THAT(h().trace,
              ElementsAre("sysctl read hw.re.zemdb_present",
                          "lock open /var/run/zemdb", "flock LOCK_EX",
                          "sysctl read hw.product.zem.zemdb_rootnode",
                          "sysctl read hw.product.zem.config.a.b.c",
                          "device open /dev/zemdb", "device write a", "device close",
                          "device open /dev/zemdb", "device write b", "device close",
                          "device open /dev/zemdb", "device write c", "device close",
                          "flock LOCK_UN"));
  // The caller's type 1 goes into the last record only; a and b are sent as nodes with no value.
  EXPECT_THAT(records(), ElementsAre(node_record("a", ZEMDB_ANCHOR_FIRST),
                                     node_record("b", ZEMDB_ANCHOR_NEXT),
                                     attribute_record("c", 1, bytes("hello"))));
  EXPECT_THAT(logs(), IsEmpty());
  // Checked before the read-back below, so that the counts belong to the creation alone.
  expect_lock_released_once();

  // Read back through the kernel model: the whole 256-byte value area.
  unsigned char value[256];
  ASSERT_EQ(zemdb_get_value("a.b.c", value, sizeof value), ZEMDB_OK);
  EXPECT_EQ(memcmp(value, "hello", 5), 0);
  // Byte 5 is the first one after the five of "hello"; zero shows padding rather than leftover
  // memory.
  EXPECT_EQ(value[5], 0);
  // The intermediate node is an entry of its own and can be found by its shorter key.
  EXPECT_EQ(zemdb_check_presence("a.b"), 1);
}

TEST_F(AddAttributeTest, NullKeyIsLoggedAndTakesNoLock) {
  EXPECT_EQ(zemdb_add_attribute(nullptr, "v", 1, 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_add_attribute: Invalid key name: Cannot add attribute!\n"}));
  // changes() covers lock, device and sysctl writes but not sysctl reads, so a read of the
  // presence flag would not fail this.
  EXPECT_THAT(changes(), IsEmpty());
}

TEST_F(AddAttributeTest, NullValueCreatesAnAllZeroAreaAndIgnoresLength) {
  // With a null pointer the length 1000 must not be used: there are no bytes to read, and it is
  // not an error either.
  EXPECT_EQ(zemdb_add_attribute("a.b", nullptr, 1000, 2), ZEMDB_OK);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_DEBUG, "ZEMDB: Attribute will be created, but no "
                                     "specific value will be set\n"}));
  EXPECT_THAT(records(), ElementsAre(node_record("a", ZEMDB_ANCHOR_FIRST),
                                     attribute_record("b", 2)));
  // The message comes before the lock is taken.
  EXPECT_EQ(trace_at(1), "log ZEMDB: Attribute will be created, but no "
                          "specific value will be set\n");
}

TEST_F(AddAttributeTest, ValueIsCutTo256Bytes) {
  std::vector<uint8_t> value(300);
  // Byte i holds i + 1 modulo 256, so neighbours differ and a shifted copy would show. The last
  // byte kept, 255, holds 0; the first one dropped, 256, would hold 1.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(zemdb_add_attribute("a.b", value.data(), value.size(), 1), ZEMDB_OK);
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(record_at(1), attribute_record("b", 1, value));  // first 256
}

TEST_F(AddAttributeTest, ValueOfExactly256BytesIsSentWhole) {
  // The fill is not zero, so a copy that stopped one byte short would leave a visible 0 at the end
  // of the area.
  std::vector<uint8_t> value(256, 0xa5);
  EXPECT_EQ(zemdb_add_attribute("a.b", value.data(), value.size(), 1), ZEMDB_OK);
  EXPECT_EQ(record_at(1), attribute_record("b", 1, value));
}

TEST_F(AddAttributeTest, ZeroLengthValueSendsAZeroArea) {
  // The pointer is valid but the length is 0: none of "ignored" may reach the record.
  EXPECT_EQ(zemdb_add_attribute("a.b", "ignored", 0, 1), ZEMDB_OK);
  EXPECT_EQ(record_at(1), attribute_record("b", 1));
  EXPECT_THAT(logs(), IsEmpty());  // a value was given, even if empty
}

TEST_F(AddAttributeTest, LockFailureTouchesNothing) {
  add_fault(Fault(Call::kLockOpen, EACCES));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "Unable to create /var/run/zemdb (errno 13)"}));
  // The flag is read before the lock, the root and the key only under it, so a failed lock leaves
  // this single read.
  EXPECT_THAT(sysctl_reads(), ElementsAre("hw.re.zemdb_present"));
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(AddAttributeTest, FlockFailureTouchesNothing) {
  // An interrupted flock is not tried again: one EINTR ends the call.
  add_fault(Fault(Call::kFlockLock, EINTR));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{LOG_ERR, "Unable to acquire lock (errno 4)"}));
  EXPECT_THAT(records(), IsEmpty());
  // The lock was not obtained, so there is nothing to release, and an unlock here would be one too
  // many.
  EXPECT_EQ(h().calls[Call::kFlockUnlock], 0);
}

TEST_F(AddAttributeTest, LockFileIsCreatedWhenMissing) {
  // The missing file costs one LOG_INFO line and nothing else; the creation goes on as usual.
  h().lock_file_exists = false;
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_OK);
  EXPECT_THAT(logs(), ElementsAre(LogLine{LOG_INFO, "Creating /var/run/zemdb"}));
}

TEST_F(AddAttributeTest, PresentKeyIsRefusedAfterTheRelease) {
  set_attribute(full("a.b"), bytes("old"));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_EXISTS);
  EXPECT_THAT(records(), IsEmpty());
  // The message is written after the release, so other processes do not wait on the lock while it
  // is logged.
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("flock LOCK_UN",
                          "log zemdb_add_attribute: Key 'a.b' is already present\n"));
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_INFO, "zemdb_add_attribute: Key 'a.b' is already present\n"}));
  expect_lock_released_once();
}

TEST_F(AddAttributeTest, SecondCreationOfTheSameKeyIsExists) {
  ASSERT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_OK);
  // Taken between the two calls: an equal count afterwards shows that the refused creation sent
  // nothing, not even the nodes or the new value "w".
  const size_t sent = records().size();
  EXPECT_EQ(zemdb_add_attribute("a.b", "w", 1, 1), ZEMDB_EXISTS);
  EXPECT_EQ(records().size(), sent);
}

TEST_F(AddAttributeTest, PresenceReadErrorCountsAsPresent) {
  // The fault is bound to the key's own name, so the flag and root reads still succeed. An error
  // other than a missing name leaves presence unknown, and the call then refuses instead of
  // creating.
  add_fault(Fault(Call::kSysctlRead, EIO).named(full("a.b")));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_EXISTS);
  EXPECT_THAT(records(), IsEmpty());
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(log_at(0).priority, LOG_INFO);
}

// The presence test comes first: a present key is "exists" whatever its
// depth, without any verification message.
TEST_F(AddAttributeTest, PresentKeyIsExistsWhateverItsDepth) {
  // A key of one component would fail the depth check, which wants at least 2, if that check ran
  // before the presence test.
  set_node(full("x"));
  EXPECT_EQ(zemdb_add_attribute("x", "v", 1, 1), ZEMDB_EXISTS);
  std::string deep = "a";
  // One "a" and sixteen ".a" make 17 components, over the limit of 15.
  for (int i = 0; i < 16; ++i) deep += ".a";
  set_attribute(full(deep), bytes("v"));
  EXPECT_EQ(zemdb_add_attribute(deep.c_str(), "v", 1, 1), ZEMDB_EXISTS);
  ASSERT_EQ(logs().size(), 2u);
  EXPECT_EQ(log_at(1).text, "zemdb_add_attribute: Key '" + deep + "' is already present\n");
}

// The presence read uses the key as given; the records carry only the
// non-empty components.
TEST_F(AddAttributeTest, EmptyComponentsAreSkipped) {
  EXPECT_EQ(zemdb_add_attribute(".a..b.", "v", 1, 4), ZEMDB_OK);
  // The root, the joining dot and the untouched key give "config..a..b.": the first of the two
  // dots joins, the second is the key's own.
  EXPECT_EQ(last_read(), "hw.product.zem.config..a..b.");
  EXPECT_THAT(records(), ElementsAre(node_record("a", ZEMDB_ANCHOR_FIRST),
                                     attribute_record("b", 4, bytes("v"))));
}

TEST_F(AddAttributeTest, SiblingCreationSendsTheNodesAgain) {
  ASSERT_EQ(zemdb_add_attribute("a.b.x", "1", 1, 1), ZEMDB_OK);
  ASSERT_EQ(zemdb_add_attribute("a.b.y", "2", 1, 1), ZEMDB_OK);
  // The chain is sent whole each time, without asking which nodes exist, and the kernel model
  // accepts a node that is already there. The literals 0 and 1 stand where other tests write
  // ZEMDB_ANCHOR_FIRST and ZEMDB_ANCHOR_NEXT.
  EXPECT_THAT(records(), ElementsAre(node_record("a", 0), node_record("b", 1),
                                     attribute_record("x", 1, bytes("1")),
                                     node_record("a", 0), node_record("b", 1),
                                     attribute_record("y", 1, bytes("2"))));
  // Sending a and b again must not drop what the first creation put below them.
  EXPECT_TRUE(has_entry(full("a.b.x")));
  EXPECT_TRUE(has_entry(full("a.b.y")));
}

// Component counts: 2 to 15 non-empty components.
struct DepthCase {
  // Becomes part of the test's name, so it must be unique in the list and use only letters, digits
  // and underscores.
  const char *what;
  std::string key;
  // The number the error message must report, counting non-empty components only: 1 for ".a." and
  // 0 for "...".
  int count;
};
// Named by its case, so that no padding bytes are printed.
void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.what; }

// Numbers the parts so that each record can be told apart: components(3) is "c1.c2.c3". Needs n of
// at least 1, since "c1" is there from the start.
std::string components(int n) {
  std::string key = "c1";
  for (int i = 2; i <= n; ++i) key += ".c" + std::to_string(i);
  return key;
}

class AddAttributeDepth : public AddAttributeTest,
                          public ::testing::WithParamInterface<DepthCase> {};

TEST_P(AddAttributeDepth, OutOfRangeCountIsRefusedAndNothingSent) {
  EXPECT_EQ(zemdb_add_attribute(GetParam().key.c_str(), "v", 1, 1), ZEMDB_FAILURE);
  // No records at all means that the whole key is counted before the first node is sent; a refused
  // key leaves no half-built chain.
  EXPECT_THAT(records(), IsEmpty());
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_verify_key_name: Error: un-supported number of nodes(" +
                                       std::to_string(GetParam().count) +
                                       ")!! Supported range <2>-<15>\n"}));
  // Released before the function returns, after the message.
  EXPECT_EQ(last_trace(), "flock LOCK_UN");
  expect_lock_released_once();
}
// 1 and 16 are the counts just outside the range, 0 and 20 lie further out.
INSTANTIATE_TEST_SUITE_P(
    Keys, AddAttributeDepth,
    ::testing::Values(DepthCase{"one", "a", 1}, DepthCase{"empty", "", 0},
                      DepthCase{"dots", "...", 0}, DepthCase{"dot_one", ".a.", 1},
                      DepthCase{"sixteen", components(16), 16},
                      DepthCase{"twenty", components(20), 20}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(AddAttributeTest, FifteenComponentsAreAccepted) {
  ASSERT_EQ(zemdb_add_attribute(components(15).c_str(), "v", 1, 1), ZEMDB_OK);
  ASSERT_EQ(records().size(), 15u);
  EXPECT_EQ(record_at(0), node_record("c1", ZEMDB_ANCHOR_FIRST));
  // Record i carries component i + 1: record 1 is c2 and record 13 is c14. Record 14, c15, is the
  // attribute and is checked on its own.
  for (int i = 1; i < 14; ++i)
    EXPECT_EQ(record_at(i), node_record("c" + std::to_string(i + 1), ZEMDB_ANCHOR_NEXT));
  EXPECT_EQ(record_at(14), attribute_record("c15", 1, bytes("v")));
  EXPECT_TRUE(has_entry(full(components(15))));
}

TEST_F(AddAttributeTest, TwoComponentsAreAccepted) {
  ASSERT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_OK);
  EXPECT_THAT(records(), ElementsAre(node_record("a", ZEMDB_ANCHOR_FIRST),
                                     attribute_record("b", 1, bytes("v"))));
}

// Length: root, the joining dot and the key must fit 255 characters.
TEST_F(AddAttributeTest, FullNameOf255CharactersIsCreated) {
  // The default root has 21 characters, so the key gets 233: "a." and 231 times 'x'. 21 + 1 + 233
  // = 255, the longest name accepted.
  const std::string key = name_of_length(255 - strlen(kRoot) - 1, "a.");
  EXPECT_EQ(zemdb_add_attribute(key.c_str(), "v", 1, 1), ZEMDB_OK);
  EXPECT_TRUE(has_entry(full(key)));
  EXPECT_THAT(logs(), IsEmpty());
}

class AddAttributeTooLong : public AddAttributeTest,
                            public ::testing::WithParamInterface<size_t> {};

TEST_P(AddAttributeTooLong, IsRefusedWithTheLengthCountingTheDot) {
  const size_t total = GetParam();
  // The parameter is the full length, so root and dot are taken off again: 256 leaves a key of 234
  // characters.
  const std::string key = name_of_length(total - strlen(kRoot) - 1, "a.");
  EXPECT_EQ(zemdb_add_attribute(key.c_str(), "v", 1, 1), ZEMDB_FAILURE);
  EXPECT_THAT(records(), IsEmpty());
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_verify_key_name: Error: Length of the attribute(" +
                                       std::to_string(total) +
                                       ") is more than supported(255)\n"}));
  expect_lock_released_once();
  // No entry was looked up under a cut name.
  for (const std::string &name : sysctl_reads()) EXPECT_LE(name.size(), 255u);
}
// 256 is the first length refused. 400 shows that the message gives the real total, not one capped
// at the limit.
INSTANTIATE_TEST_SUITE_P(Totals, AddAttributeTooLong,
                         ::testing::Values(256u, 257u, 400u),
                         number_row_name<size_t>);

TEST_F(AddAttributeTest, LengthCountsTheSelectedRoot) {
  const std::string root = name_of_length(200, "hw.");
  set_node(root);
  // The longer root is what makes the next key fail: under the default root the same 55 characters
  // would come to 21 + 1 + 55 = 77.
  ASSERT_EQ(zemdb_set_rootnode(root.c_str()), ZEMDB_OK);
  const std::string key = name_of_length(55, "a.");  // 200 + 1 + 55 = 256
  EXPECT_EQ(zemdb_add_attribute(key.c_str(), "v", 1, 1), ZEMDB_FAILURE);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(log_at(0).text, "zemdb_verify_key_name: Error: Length of the "
                            "attribute(256) is more than supported(255)\n");
  // One character less gives 200 + 1 + 54 = 255, which just fits.
  const std::string fits = name_of_length(54, "a.");
  EXPECT_EQ(zemdb_add_attribute(fits.c_str(), "v", 1, 1), ZEMDB_OK);
  // full() would be wrong here, because it joins the default root and the entry lies under the
  // selected one.
  EXPECT_TRUE(has_entry(root + "." + fits));
}

// Types: one byte, and none of 3, 8 and 9; the refusal comes after the
// nodes were sent, and they stay.
class AddAttributeBadType : public AddAttributeTest,
                            public ::testing::WithParamInterface<int> {};

TEST_P(AddAttributeBadType, IsRefusedAfterTheNodes) {
  EXPECT_EQ(zemdb_add_attribute("a.b.c", "v", 1, GetParam()), ZEMDB_FAILURE);
  EXPECT_THAT(records(), ElementsAre(node_record("a", ZEMDB_ANCHOR_FIRST),
                                     node_record("b", ZEMDB_ANCHOR_NEXT)));
  // The inner message is logged while the lock is still held; the outer one, which names the
  // component, follows the release.
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("log zemdb_add_variable: Invalid attribute type !!\n",
                          "flock LOCK_UN",
                          "log zemdb_add_attribute: Error adding attribute 'c'\n"));
  EXPECT_EQ(log_at(0).priority, LOG_ERR);
  EXPECT_EQ(log_at(1).priority, LOG_ERR);
  EXPECT_TRUE(has_entry(full("a.b")));
  EXPECT_FALSE(has_entry(full("a.b.c")));
  expect_lock_released_once();
}
// Values beyond a byte catch a cut made before the check: 259, 264 and 265 would become 3, 8 and
// 9, but 256 would become 0 and -1 would become 255, both accepted types.
INSTANTIATE_TEST_SUITE_P(Types, AddAttributeBadType,
                         ::testing::Values(3, 8, 9, -1, 256, 259, 264, 265, 1000,
                                           INT_MIN, INT_MAX),
                         number_row_name<int>);

class AddAttributeGoodType : public AddAttributeTest,
                             public ::testing::WithParamInterface<int> {};

TEST_P(AddAttributeGoodType, IsSentAsItsByte) {
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, GetParam()), ZEMDB_OK);
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(record_at(1),
            attribute_record("b", static_cast<uint8_t>(GetParam()), bytes("v")));
}
// Holds the neighbours of the refused types (2 and 4, 7 and 10), both ends of the byte, and 128,
// where a signed byte would turn negative.
INSTANTIATE_TEST_SUITE_P(Types, AddAttributeGoodType,
                         ::testing::Values(0, 1, 2, 4, 7, 10, 128, 255),
                         number_row_name<int>);

TEST_F(AddAttributeTest, FailedNodeRequestStopsTheChain) {
  // The third argument picks the call that fails: the second device write, which is node b's.
  add_fault(Fault(Call::kDeviceWrite, EIO, 2));
  EXPECT_EQ(zemdb_add_attribute("a.b.c", "v", 1, 1), ZEMDB_FAILURE);
  // The host records a write even when it fails, so b is listed although it was not created. What
  // counts is that c was not tried.
  EXPECT_THAT(records(), ElementsAre(node_record("a", 0), node_record("b", 1)));
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("log zemdb_add_node: Error(5) creating Db node \"b\"\n",
                          "flock LOCK_UN",
                          "log zemdb_add_attribute: Error adding node 'b'\n"));
  EXPECT_TRUE(has_entry(full("a")));  // nothing is rolled back
  expect_lock_released_once();
}

TEST_F(AddAttributeTest, NodeRequestRefusedByTheKernelReportsItsErrno) {
  // "a.b" itself is absent, so the presence test passes and the conflict shows only when node a is
  // requested. The kernel model answers with EEXIST, the 17 in the message below.
  set_attribute(full("a"), bytes("an attribute, not a node"));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_FAILURE);
  ASSERT_EQ(logs().size(), 2u);
  EXPECT_EQ(log_at(0).text, "zemdb_add_node: Error(17) creating Db node \"a\"\n");
}

TEST_F(AddAttributeTest, DeviceThatCannotBeOpenedIsLoggedFirst) {
  // The fault has to last, since a failed open is tried once more and a single failure would go
  // unnoticed.
  add_fault(Fault(Call::kDeviceOpen, ENOENT).for_good());
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_FAILURE);
  // Each layer adds its own line, innermost first: the device request, the node, then the whole
  // call.
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR, "zemdb_request_action: Error(2): Cannot open device!!\n"},
                          LogLine{LOG_ERR, "zemdb_add_node: Error(2) creating Db node \"a\"\n"},
                          LogLine{LOG_ERR, "zemdb_add_attribute: Error adding node 'a'\n"}));
  EXPECT_THAT(records(), IsEmpty());
  expect_lock_released_once();
}

TEST_F(AddAttributeTest, AttributeRequestThatCannotOpenTheDeviceIsLoggedFirst) {
  add_fault(Fault(Call::kDeviceOpen, ENXIO, 2));  // the attribute's first
  add_fault(Fault(Call::kDeviceOpen, EACCES, 3));  // and its retry
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_FAILURE);
  EXPECT_THAT(records(), ElementsAre(node_record("a", ZEMDB_ANCHOR_FIRST)));
  // The number reported is 13, EACCES from the retry; the ENXIO of the first open is not logged.
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR, "zemdb_request_action: Error(13): Cannot open device!!\n"},
                          LogLine{LOG_ERR, "zemdb_add_variable: Error(13) creating Db attribute b\n"},
                          LogLine{LOG_ERR, "zemdb_add_attribute: Error adding attribute 'b'\n"}));
  expect_lock_released_once();
}

TEST_F(AddAttributeTest, FailedAttributeRequestIsLogged) {
  add_fault(Fault(Call::kDeviceWrite, ENOSPC, 3));
  EXPECT_EQ(zemdb_add_attribute("a.b.c", "v", 1, 1), ZEMDB_FAILURE);
  // All three writes were attempted; the third one, c's, is the one that failed.
  EXPECT_EQ(records().size(), 3u);
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("log zemdb_add_variable: Error(28) creating Db attribute c\n",
                          "flock LOCK_UN",
                          "log zemdb_add_attribute: Error adding attribute 'c'\n"));
  EXPECT_TRUE(has_entry(full("a.b")));
  expect_lock_released_once();
}

// errno of the failed write is reported, not that of the close after it
// (the test host's close always changes errno).
TEST_F(AddAttributeTest, ReportedErrnoIsTheWritesNotTheClosesAfterIt) {
  // Hits node a's write. The library has to keep errno before it closes the device, or the message
  // would show another number than 1.
  add_fault(Fault(Call::kDeviceWrite, EPERM));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_FAILURE);
  ASSERT_FALSE(logs().empty());
  EXPECT_EQ(log_at(0).text, "zemdb_add_node: Error(1) creating Db node \"a\"\n");

  // Starts the second half as a fresh process; without it, log_at(0) would still be the node
  // message from the first half.
  reset();
  // Now the node's write succeeds and the attribute's fails, to check the other function that
  // reports an errno.
  add_fault(Fault(Call::kDeviceWrite, EPERM, 2));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_FAILURE);
  ASSERT_FALSE(logs().empty());
  EXPECT_EQ(log_at(0).text, "zemdb_add_variable: Error(1) creating Db attribute b\n");
}

TEST_F(AddAttributeTest, FirstOpenFailingIsRetriedWithoutLog) {
  add_fault(Fault(Call::kDeviceOpen, EBUSY, 2));
  EXPECT_EQ(zemdb_add_attribute("a.b.c", "v", 1, 1), ZEMDB_OK);
  // Three records need three opens, and the one failed open of node b adds its retry.
  EXPECT_EQ(h().calls[Call::kDeviceOpen], 4);
  EXPECT_EQ(records().size(), 3u);
  EXPECT_THAT(logs(), IsEmpty());
}

// The flag first read -1, so every probe reads it again; it turns 0 while
// the creation is under way.
TEST_F(AddAttributeTest, UnsupportedAtANodeStepSendsNothingMore) {
  set_int(ZEMDB_SYSCTL_PRESENT, -1);
  // Turns the flag off just before the presence read, so the call has already passed its first
  // probe and holds the lock; the next probe, at node a, is the one that sees 0.
  h().before_call = [](Call call, const std::string &name) {
    if (call == Call::kSysctlRead && name == full("a.b.c"))
      set_int(ZEMDB_SYSCTL_PRESENT, 0);
  };
  EXPECT_EQ(zemdb_add_attribute("a.b.c", "v", 1, 1), ZEMDB_FAILURE);
  EXPECT_THAT(records(), IsEmpty());
  EXPECT_EQ(h().calls[Call::kDeviceOpen], 0);
  // No message comes from the node step itself, unlike after a failed request: only the caller's
  // line appears, after the release.
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("flock LOCK_UN", "log zemdb_add_attribute: Error adding node 'a'\n"));
  EXPECT_EQ(log_at(0).priority, LOG_ERR);
  expect_lock_released_once();
}

TEST_F(AddAttributeTest, UnsupportedAtTheAttributeStepSendsNothingMore) {
  set_int(ZEMDB_SYSCTL_PRESENT, -1);
  h().before_call = [](Call call, const std::string &) {
    // The second close ends node b's request, so a and b are out and the attribute step is the
    // first to see 0. The lambda captures nothing and so uses host() instead of the fixture's h().
    if (call == Call::kDeviceClose && host().calls[Call::kDeviceClose] == 2)
      set_int(ZEMDB_SYSCTL_PRESENT, 0);
  };
  EXPECT_EQ(zemdb_add_attribute("a.b.c", "v", 1, 1), ZEMDB_FAILURE);
  EXPECT_THAT(records(), ElementsAre(node_record("a", 0), node_record("b", 1)));
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("flock LOCK_UN",
                          "log zemdb_add_attribute: Error adding attribute 'c'\n"));
  expect_lock_released_once();
}

TEST_F(AddAttributeTest, UnlockFailureDoesNotChangeTheResult) {
  // The record is already sent when the release fails, so the call still reports the creation and
  // leaves the failure to the log.
  add_fault(Fault(Call::kFlockUnlock, EIO));
  EXPECT_EQ(zemdb_add_attribute("a.b", "v", 1, 1), ZEMDB_OK);
  EXPECT_THAT(logs(), ElementsAre(LogLine{LOG_ERR, "Unable to release lock (errno 5)"}));
}

// A caller's own strtok in progress is left alone.
TEST_F(AddAttributeTest, CallersStrtokSurvivesACreation) {
  char list[] = "one,two,three";
  // strtok keeps its place in one hidden static. If the library called it too, the next
  // strtok(nullptr, ...) would go on in the library's string instead of in this list.
  ASSERT_STREQ(strtok(list, ","), "one");
  ASSERT_EQ(zemdb_add_attribute("a.b.c", "v", 1, 1), ZEMDB_OK);
  EXPECT_STREQ(strtok(nullptr, ","), "two");
  // The second key has an empty component, so the splitting that skips one is covered as well.
  ASSERT_EQ(zemdb_add_attribute("x..y", "v", 1, 1), ZEMDB_OK);
  EXPECT_STREQ(strtok(nullptr, ","), "three");
  EXPECT_EQ(strtok(nullptr, ","), nullptr);
}

TEST_F(AddAttributeTest, KeyIsNotWrittenTo) {
  const std::string key = "a..b.c.";
  // A writable copy, so that a splitter putting '\0' over the dots would succeed and be caught by
  // the comparison below.
  std::vector<char> copy(key.begin(), key.end());
  copy.push_back('\0');
  ASSERT_EQ(zemdb_add_attribute(copy.data(), "v", 1, 1), ZEMDB_OK);
  // The length is given explicitly, so all 7 characters are compared and a '\0' in the middle
  // cannot end the string early.
  EXPECT_EQ(std::string(copy.data(), key.size()), key);
}

}  // namespace
}  // namespace zemdb_test
