// update_test.cc: zemdb_set_value and zemdb_delete_attribute: where the lock
// sits, the write and the removal record, and each way they fail.
#include <string.h>

#include "fixture.h"

namespace zemdb_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests start with the key "a.b" holding "old" under the default root, so an update or removal has
// a target and a failed one can be seen to leave it alone.
class UpdateTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    set_attribute(full("a.b"), bytes("old"));
  }
  // Unlock calls are counted by attempt, so a second, needless unlock fails the check even though
  // it would not count as a release. The helper fits tests that make one locked call.
  void expect_lock_released_once() {
    EXPECT_EQ(h().lock_acquisitions, 1);
    EXPECT_EQ(h().calls[Call::kFlockUnlock], 1);
    EXPECT_EQ(h().lock_holder, -1);
  }
  // Keeping log lines and unlocks in one ordered list shows whether a message was logged after the
  // lock was released.
  static std::vector<std::string> logs_and_unlocks() {
    return trace_of({"log ", "flock LOCK_UN"});
  }
  // A removal carries the full name and the remove action; its anchor, type and value bytes are
  // all zero.
  static Record removal(const std::string &name) {
    return make_record(name, 0, 0, ZEMDB_ACTION_REMOVE);
  }
};

// --- zemdb_set_value ------------------------------------------------------

// The name is composed before the lock is taken; the lock is held around
// the write alone.
TEST_F(UpdateTest, SetValueWritesTheFullNameUnderTheLock) {
  EXPECT_EQ(zemdb_set_value("a.b", "new!", 4), ZEMDB_OK);
  EXPECT_THAT(h().trace,
              ElementsAre("sysctl read hw.re.zemdb_present",
                          "sysctl read hw.product.zem.zemdb_rootnode",
                          "lock open /var/run/zemdb", "flock LOCK_EX",
                          "sysctl write hw.product.zem.config.a.b", "flock LOCK_UN"));
  // The write passes no old-value buffer, so the library does not ask for the value it replaces.
  const SysctlCall &write = last_sysctl();
  EXPECT_FALSE(write.read);
  EXPECT_EQ(write.newval, bytes("new!"));
  EXPECT_EQ(h().entries[full("a.b")].value, bytes("new!"));
  EXPECT_THAT(logs(), IsEmpty());
  expect_lock_released_once();
}

TEST_F(UpdateTest, SetValuePassesTheLengthUnbounded) {
  // 1000 bytes is far more than the 256-byte value field of a device record. An update goes
  // through sysctl, so that limit does not apply.
  std::vector<uint8_t> value(1000, 0x5a);
  EXPECT_EQ(zemdb_set_value("a.b", value.data(), value.size()), ZEMDB_OK);
  EXPECT_EQ(last_sysctl().newval, value);
  // A length of zero with a valid pointer is an update to an empty value. A null pointer is
  // refused instead, as a later test shows.
  EXPECT_EQ(zemdb_set_value("a.b", "", 0), ZEMDB_OK);
  EXPECT_THAT(last_sysctl().newval, IsEmpty());
}

TEST_F(UpdateTest, SetValueOfAMissingKeyIsFailureNotNotFound) {
  // The host answers ENOENT, which the library reports as plain failure. A read of a missing key
  // gives ZEMDB_NOT_FOUND, so callers cannot treat the two alike.
  EXPECT_EQ(zemdb_set_value("a.missing", "v", 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), IsEmpty());
  expect_lock_released_once();
}

class SetValueWriteError : public UpdateTest,
                           public ::testing::WithParamInterface<int> {};

TEST_P(SetValueWriteError, IsFailureWithoutLogAndReleasesTheLock) {
  add_fault(Fault(Call::kSysctlWrite, GetParam()));
  EXPECT_EQ(zemdb_set_value("a.b", "v", 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), IsEmpty());
  // An injected fault returns before the host stores anything, so the old value must still be
  // there.
  EXPECT_EQ(h().entries[full("a.b")].value, bytes("old"));
  expect_lock_released_once();
}
INSTANTIATE_TEST_SUITE_P(Errnos, SetValueWriteError,
                         ::testing::Values(ENOENT, EIO, EPERM, EISDIR, EINVAL),
                         errno_row_name);

TEST_F(UpdateTest, SetValueWithNullKeyIsLogged) {
  EXPECT_EQ(zemdb_set_value(nullptr, "v", 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_set_value: Invalid key name: Cannot set value!\n"}));
  EXPECT_THAT(changes(), IsEmpty());
}

TEST_F(UpdateTest, SetValueWithNullValueIsLoggedWithTheKey) {
  EXPECT_EQ(zemdb_set_value("a.b", nullptr, 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_set_value: Invalid key(a.b) buffer: Cannot set value!\n"}));
  EXPECT_THAT(changes(), IsEmpty());
}

TEST_F(UpdateTest, SetValueLockFailureWritesNothing) {
  // The lock file opens normally and it is the flock call that fails.
  add_fault(Fault(Call::kFlockLock, ENOLCK));
  EXPECT_EQ(zemdb_set_value("a.b", "v", 1), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "Unable to acquire lock (errno " +
                                       std::to_string(ENOLCK) + ")"}));
  EXPECT_EQ(h().calls[Call::kSysctlWrite], 0);
  // Nothing was acquired, so there must be no unlock attempt either.
  EXPECT_EQ(h().calls[Call::kFlockUnlock], 0);
}

// A cut name would write another entry than the caller named.
TEST_F(UpdateTest, SetValueWithAFullNameOver255CharactersWritesNothing) {
  // The subtracted 1 is the dot between root and key. With the 21-character root, the key has 234
  // characters and the full name 21 + 1 + 234 = 256, one too many.
  const std::string key = name_of_length(256 - strlen(kRoot) - 1, "k.");
  // The name cut to 255 characters is a real entry, so a cut write would succeed and replace
  // "untouched".
  set_attribute(full(key).substr(0, 255), bytes("untouched"));
  EXPECT_EQ(zemdb_set_value(key.c_str(), "v", 1), ZEMDB_FAILURE);
  EXPECT_EQ(h().calls[Call::kSysctlWrite], 0);
  EXPECT_EQ(h().entries[full(key).substr(0, 255)].value, bytes("untouched"));
  // Whether or not the lock was taken on this path, it must not be held afterwards.
  EXPECT_EQ(h().lock_holder, -1);
}

TEST_F(UpdateTest, SetValueWithAFullNameOf255CharactersIsWritten) {
  // One character fewer than in the test above, 233, gives a full name of exactly 255, the longest
  // accepted.
  const std::string key = name_of_length(255 - strlen(kRoot) - 1, "k.");
  set_attribute(full(key), bytes("old"));
  EXPECT_EQ(zemdb_set_value(key.c_str(), "v", 1), ZEMDB_OK);
  EXPECT_EQ(last_sysctl().name, full(key));
}

// --- zemdb_delete_attribute -----------------------------------------------

// The lock is taken before the presence test, so both happen under one hold.
TEST_F(UpdateTest, DeleteSendsTheFullNameUnderOneHold) {
  EXPECT_EQ(zemdb_delete_attribute("a.b"), ZEMDB_OK);
  // The root name is resolved after the lock is taken, unlike in an update, where it is read
  // before.
  EXPECT_THAT(h().trace,
              ElementsAre("sysctl read hw.re.zemdb_present",
                          "lock open /var/run/zemdb", "flock LOCK_EX",
                          "sysctl read hw.product.zem.zemdb_rootnode",
                          "sysctl read hw.product.zem.config.a.b",
                          "device open /dev/zemdb",
                          "device write hw.product.zem.config.a.b", "device close",
                          "flock LOCK_UN"));
  EXPECT_THAT(records(), ElementsAre(removal(full("a.b"))));
  EXPECT_THAT(logs(), IsEmpty());
  expect_lock_released_once();

  EXPECT_EQ(zemdb_check_presence("a.b"), 0);
  char buffer[8];
  // The model erased the entry, so the key is now missing for a presence test and for a read
  // alike.
  EXPECT_EQ(zemdb_get_value("a.b", buffer, sizeof buffer), ZEMDB_NOT_FOUND);
}

TEST_F(UpdateTest, DeleteOfAnEmptyNodeSendsTheSameRequest) {
  // The node has no children, so the model lets it go. The record is the same as for an attribute,
  // since it does not say which kind of entry is meant.
  set_node(full("n"));
  EXPECT_EQ(zemdb_delete_attribute("n"), ZEMDB_OK);
  EXPECT_THAT(records(), ElementsAre(removal(full("n"))));
}

TEST_F(UpdateTest, DeleteOfAMissingKeySendsNothing) {
  EXPECT_EQ(zemdb_delete_attribute("a.missing"), ZEMDB_FAILURE);
  EXPECT_THAT(records(), IsEmpty());
  // The message comes after the unlock, so other writers do not wait while it is logged.
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("flock LOCK_UN", "log zemdb_delete_attribute: Key "
                                           "'a.missing' is not present, cannot delete\n"));
  EXPECT_EQ(log_at(0).priority, LOG_INFO);
  expect_lock_released_once();
}

TEST_F(UpdateTest, DeletePresenceReadErrorCountsAsPresent) {
  // Only ENOENT means absent. "a.x" is not in the tree, but the fault answers its read with
  // EACCES, and the removal is sent all the same.
  add_fault(Fault(Call::kSysctlRead, EACCES).named(full("a.x")));
  // With the model on, the record would be refused with ENOENT because the entry does not exist,
  // which would hide what is tested here.
  h().device_model = false;
  EXPECT_EQ(zemdb_delete_attribute("a.x"), ZEMDB_OK);
  EXPECT_THAT(records(), ElementsAre(removal(full("a.x"))));
}

// Too long a name is the "not present" path: nothing is removed under a cut
// name.
TEST_F(UpdateTest, DeleteWithAFullNameOver255CharactersIsNotPresent) {
  const std::string key = name_of_length(256 - strlen(kRoot) - 1, "k.");
  // The cut name exists, so a shortened lookup would find it and lead to the removal of the wrong
  // entry.
  set_attribute(full(key).substr(0, 255), bytes("v"));
  EXPECT_EQ(zemdb_delete_attribute(key.c_str()), ZEMDB_FAILURE);
  EXPECT_THAT(records(), IsEmpty());
  // The message shows the key as the caller passed it, without the root.
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_INFO, "zemdb_delete_attribute: Key '" + key +
                                        "' is not present, cannot delete\n"}));
  expect_lock_released_once();
}

TEST_F(UpdateTest, DeleteWithAFullNameOf255CharactersIsSentWhole) {
  const std::string key = name_of_length(255 - strlen(kRoot) - 1, "k.");
  set_attribute(full(key), bytes("v"));
  EXPECT_EQ(zemdb_delete_attribute(key.c_str()), ZEMDB_OK);
  EXPECT_THAT(records(), ElementsAre(removal(full(key))));
}

TEST_F(UpdateTest, FailedRemovalIsLoggedAfterTheRelease) {
  // The seeded attribute would be removed without trouble, so the refusal is injected. The faulted
  // write does not reach the model, which is why the entry is still there below.
  add_fault(Fault(Call::kDeviceWrite, ENOTEMPTY));
  EXPECT_EQ(zemdb_delete_attribute("a.b"), ZEMDB_FAILURE);
  EXPECT_THAT(logs_and_unlocks(),
              ElementsAre("flock LOCK_UN",
                          "log ZEMDb Error: Cannot remove attribute from Db\n"));
  EXPECT_EQ(log_at(0).priority, LOG_ERR);
  EXPECT_TRUE(has_entry(full("a.b")));
  expect_lock_released_once();
}

TEST_F(UpdateTest, RemovalThatCannotOpenTheDeviceLogsBoth) {
  add_fault(Fault(Call::kDeviceOpen, EACCES).for_good());
  EXPECT_EQ(zemdb_delete_attribute("a.b"), ZEMDB_FAILURE);
  // The device layer reports errno 13, EACCES, and the caller adds its own line. The lock must be
  // released on this path as well.
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR, "zemdb_request_action: Error(13): Cannot open device!!\n"},
                          LogLine{LOG_ERR, "ZEMDb Error: Cannot remove attribute from Db\n"}));
  expect_lock_released_once();
}

TEST_F(UpdateTest, DeleteWithNullKeyIsLogged) {
  EXPECT_EQ(zemdb_delete_attribute(nullptr), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_delete_attribute: Invalid attribute name to remove from Db\n"}));
  EXPECT_THAT(changes(), IsEmpty());
}

TEST_F(UpdateTest, DeleteLockFailureTouchesNothing) {
  h().lock_file_exists = false;
  // The first open finds no lock file and fails with ENOENT by itself. The second, which should
  // create the file, is the one that meets ENOSPC, number 28.
  add_fault(Fault(Call::kLockOpen, ENOSPC, 2));
  EXPECT_EQ(zemdb_delete_attribute("a.b"), ZEMDB_FAILURE);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_INFO, "Creating /var/run/zemdb"},
                          LogLine{LOG_ERR, "Unable to create /var/run/zemdb (errno 28)"}));
  // Only the presence flag was read: neither the root name nor the key is looked up without the
  // lock.
  EXPECT_THAT(sysctl_reads(), ElementsAre("hw.re.zemdb_present"));
  EXPECT_THAT(records(), IsEmpty());
}

// The whole cycle through the kernel model, under a selected root.
TEST_F(UpdateTest, CreateReadUpdateDeleteCycle) {
  set_node("hw.product.zem.other");
  ASSERT_EQ(zemdb_set_rootnode("hw.product.zem.other"), ZEMDB_OK);
  // The model stores this as a 256-byte value. The update below replaces it with exactly 3 bytes;
  // without that, the read into a 3-byte buffer would fail with ENOMEM.
  ASSERT_EQ(zemdb_add_attribute("p.q", "12", 2, 1), ZEMDB_OK);
  ASSERT_EQ(zemdb_set_value("p.q", "345", 3), ZEMDB_OK);
  char buffer[3];
  ASSERT_EQ(zemdb_get_value("p.q", buffer, sizeof buffer), ZEMDB_OK);
  EXPECT_EQ(std::string(buffer, 3), "345");
  ASSERT_EQ(zemdb_delete_attribute("p.q"), ZEMDB_OK);
  EXPECT_EQ(zemdb_check_presence("p.q"), 0);
  // Removing the attribute leaves the node "p" that was created for it, since the library sends no
  // removal for an emptied parent.
  EXPECT_EQ(zemdb_check_presence("p"), 1);
  // The creation, the update and the removal take the lock once each; selecting the root, reading
  // and testing presence add nothing.
  EXPECT_EQ(h().lock_acquisitions, 3);
  EXPECT_EQ(h().lock_releases, 3);
  // The lock descriptor is kept between calls, so three acquisitions need a single open.
  EXPECT_EQ(h().lock_opens.size(), 1u);
  EXPECT_THAT(logs(), IsEmpty());
}

}  // namespace
}  // namespace zemdb_test
