// query_test.cc: zemdb_check_presence and zemdb_get_value: the reads, their
// answers for each kind of failure, and the bounds on names and buffers.
#include <string.h>

#include "fixture.h"

namespace zemdb_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class QueryTest : public HostTest {
 protected:
  // Reads of entries, without the flag and the root node name.
  static std::vector<std::string> entry_reads() {
    std::vector<std::string> out;
    for (const std::string &name : sysctl_reads())
      if (name != ZEMDB_SYSCTL_PRESENT && name != ZEMDB_SYSCTL_ROOTNODE)
        out.push_back(name);
    return out;
  }
  // A key whose full name under the default root has n characters.
  static std::string key_for_full_length(size_t n) {
    // One character goes to the dot: for n = 255 and the root of 21 characters the key has 233.
    return name_of_length(n - strlen(kRoot) - 1, "k.");
  }
};

// The three sysctl calls are the flag, the root node and the entry, so the entry is at index 2.
// The value itself is thrown away; the 256 is the size of the function's own buffer.
TEST_F(QueryTest, PresenceReadsTheFullNameIntoAScratchBuffer) {
  set_attribute(full("a.b"), bytes("value"));
  EXPECT_EQ(zemdb_check_presence("a.b"), 1);
  ASSERT_EQ(h().sysctls.size(), 3u);
  const SysctlCall &read = sysctl_at(2);
  EXPECT_EQ(read.name, "hw.product.zem.config.a.b");
  EXPECT_TRUE(read.read);
  EXPECT_FALSE(read.write);
  EXPECT_EQ(read.oldlen, 256u);
  EXPECT_THAT(changes(), IsEmpty());  // no lock, no device
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(QueryTest, PresenceOfAMissingKeyIsZero) {
  EXPECT_EQ(zemdb_check_presence("a.b"), 0);
  EXPECT_THAT(logs(), IsEmpty());
}

// Both ways a node can answer a read have to count as present, so the result must not depend on
// bytes being returned.
TEST_F(QueryTest, PresenceOfANodeIsOne) {
  set_node(full("a"));
  EXPECT_EQ(zemdb_check_presence("a"), 1);  // the read fails with EISDIR
  h().node_read_error = 0;
  EXPECT_EQ(zemdb_check_presence("a"), 1);  // or succeeds with no bytes
}

// A value longer than the scratch buffer makes the read fail (ENOMEM): the
// key still counts as present.
TEST_F(QueryTest, PresenceOfAValueLongerThanTheScratchIsOne) {
  // A value of 1000 bytes cannot fit the 256-byte scratch buffer.
  set_attribute(full("a.b"), std::vector<uint8_t>(1000, 7));
  EXPECT_EQ(zemdb_check_presence("a.b"), 1);
}

class PresenceReadError : public QueryTest,
                          public ::testing::WithParamInterface<int> {};

// The fault is bound to the entry's name, which leaves the flag and root node reads working.
// Absence is concluded from ENOENT alone; with any errno listed here the key may well exist.
TEST_P(PresenceReadError, OtherThanEnoentCountsAsPresent) {
  add_fault(Fault(Call::kSysctlRead, GetParam()).named(full("a.b")));
  EXPECT_EQ(zemdb_check_presence("a.b"), 1);
  EXPECT_THAT(logs(), IsEmpty());
}
INSTANTIATE_TEST_SUITE_P(Errnos, PresenceReadError,
                         ::testing::Values(EIO, EPERM, EACCES, ENOMEM, EISDIR,
                                           EINVAL),
                         errno_row_name);

// On a supported system a null key gives 1, so a caller must not take 1 as proof that an entry was
// found. Without support the same call gives 0.
TEST_F(QueryTest, PresenceWithNullKeyIsOneWithLog) {
  EXPECT_EQ(zemdb_check_presence(nullptr), 1);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "ZEMDb: Invalid Key name to check the presence\n"}));
  EXPECT_THAT(entry_reads(), IsEmpty());
}

// Both functions must reach the entry under its whole name at the limit; the one-byte value fits
// the size of 1 passed to the read.
TEST_F(QueryTest, FullNameOf255CharactersIsReadWhole) {
  const std::string key = key_for_full_length(255);
  set_attribute(full(key), bytes("v"));
  EXPECT_EQ(zemdb_check_presence(key.c_str()), 1);
  char buffer[4];
  EXPECT_EQ(zemdb_get_value(key.c_str(), buffer, 1), ZEMDB_OK);
  EXPECT_THAT(entry_reads(), ElementsAre(full(key), full(key)));
}

// A cut name would address another entry than the caller named: a key whose
// full name passes 255 characters is absent, and nothing is read for it
// even when an entry holds its first 255 characters.
TEST_F(QueryTest, FullNameOver255CharactersIsAbsentAndNeverCut) {
  // The key of 234 characters makes a full name of 256. The entry planted under the first 255
  // would be found by any code that cut the name, so 0 and ZEMDB_NOT_FOUND prove the refusal.
  const std::string key = key_for_full_length(256);
  const std::string cut = full(key).substr(0, 255);
  set_attribute(cut, bytes("v"));
  char buffer[8];
  EXPECT_EQ(zemdb_check_presence(key.c_str()), 0);
  EXPECT_EQ(zemdb_get_value(key.c_str(), buffer, sizeof buffer), ZEMDB_NOT_FOUND);
  EXPECT_THAT(entry_reads(), IsEmpty());
  EXPECT_THAT(logs(), IsEmpty());
}

// The value has 4 bytes, the size passed is 6 and the buffer has 8. Bytes 4 and 5 lie within the
// size and still hold '#', so no NUL is added: a caller that wants a string must terminate it
// itself.
TEST_F(QueryTest, GetValueCopiesAtMostSizeBytesAndNoTerminator) {
  set_attribute(full("a.b"), bytes("abcd"));
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(zemdb_get_value("a.b", buffer, 6), ZEMDB_OK);
  EXPECT_EQ(std::string(buffer, 8), "abcd####");
  ASSERT_EQ(h().sysctls.size(), 3u);
  EXPECT_EQ(sysctl_at(2).name, "hw.product.zem.config.a.b");
  EXPECT_EQ(sysctl_at(2).oldlen, 6u);  // the caller's size, unchanged
  EXPECT_FALSE(sysctl_at(2).write);
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(QueryTest, GetValueOfAMissingNameIsNotFound) {
  char buffer[8];
  EXPECT_EQ(zemdb_get_value("a.b", buffer, sizeof buffer), ZEMDB_NOT_FOUND);
  EXPECT_THAT(logs(), IsEmpty());
}

// Eight bytes do not fit a size of 4. The caller can tell this from a missing key by the status,
// and must not rely on the first four bytes, which are left unchecked here.
TEST_F(QueryTest, GetValueIntoTooSmallABufferIsFailureNotNotFound) {
  set_attribute(full("a.b"), bytes("abcdefgh"));
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(zemdb_get_value("a.b", buffer, 4), ZEMDB_FAILURE);
  EXPECT_EQ(std::string(buffer + 4, 4), "####");  // nothing past size
  EXPECT_THAT(logs(), IsEmpty());
}

class GetValueReadError : public QueryTest,
                          public ::testing::WithParamInterface<int> {};

// ENOENT is left out of the list because it maps to ZEMDB_NOT_FOUND; the errnos here share
// ZEMDB_FAILURE, so the status alone does not tell them apart.
TEST_P(GetValueReadError, OtherThanEnoentIsFailureWithoutLog) {
  add_fault(Fault(Call::kSysctlRead, GetParam()).named(full("a.b")));
  char buffer[8];
  EXPECT_EQ(zemdb_get_value("a.b", buffer, sizeof buffer), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), IsEmpty());
}
INSTANTIATE_TEST_SUITE_P(Errnos, GetValueReadError,
                         ::testing::Values(EIO, EPERM, ENOMEM, EISDIR, EINVAL),
                         errno_row_name);

// A node counts as present but has no value to copy, so presence of 1 does not promise that a get
// will succeed.
TEST_F(QueryTest, GetValueOfANodeIsFailure) {
  set_node(full("a"));
  char buffer[8];
  EXPECT_EQ(zemdb_get_value("a", buffer, sizeof buffer), ZEMDB_FAILURE);
}

// The argument is rejected before any name is composed, so no entry is read.
TEST_F(QueryTest, GetValueWithNullKeyIsLogged) {
  char buffer[8];
  EXPECT_EQ(zemdb_get_value(nullptr, buffer, sizeof buffer), ZEMDB_FAILURE);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_get_value: Invalid key name: Cannot get value!\n"}));
  EXPECT_THAT(entry_reads(), IsEmpty());
}

// The entry exists, so the failure can only come from the buffer check, which also runs before the
// read.
TEST_F(QueryTest, GetValueWithNullBufferIsLoggedWithTheKey) {
  set_attribute(full("a.b"), bytes("v"));
  EXPECT_EQ(zemdb_get_value("a.b", nullptr, 8), ZEMDB_FAILURE);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{
                  LOG_ERR, "zemdb_get_value: Invalid key(a.b) buffer: Cannot get value!\n"}));
  EXPECT_THAT(entry_reads(), IsEmpty());
}

// The buffer message prints the key, so the key has to be checked first; with both null the log
// must show the key's message alone.
TEST_F(QueryTest, NullKeyIsCheckedBeforeNullBuffer) {
  EXPECT_EQ(zemdb_get_value(nullptr, nullptr, 8), ZEMDB_FAILURE);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(log_at(0).text, "zemdb_get_value: Invalid key name: Cannot get value!\n");
}

// The same key exists under both roots with different values, so the 'x' proves which root was
// used. The buffer of one byte is filled exactly, with no room needed for a terminator.
TEST_F(QueryTest, KeysResolveUnderTheKernelsDefaultRoot) {
  set_string(ZEMDB_SYSCTL_ROOTNODE, "hw.product.zem.other");
  set_node("hw.product.zem.other");
  set_attribute("hw.product.zem.other.a.b", bytes("x"));
  set_attribute(full("a.b"), bytes("y"));
  char buffer[1];
  EXPECT_EQ(zemdb_get_value("a.b", buffer, 1), ZEMDB_OK);
  EXPECT_EQ(buffer[0], 'x');
}

}  // namespace
}  // namespace zemdb_test
