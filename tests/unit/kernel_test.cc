// kernel_test.cc: the kernel-access layer: support probe, root node
// resolution, full names, device requests and the writers' lock.
#include <string.h>
#include <sys/file.h>

#include "fixture.h"

namespace zemdb_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// --- support probe --------------------------------------------------------

using SupportProbeTest = HostTest;

// The first call reads the flag into zemdb_supported and the second answers from that variable,
// hence a single sysctl record after two calls. An oldlen of 4 pins the flag to a four-byte read.
TEST_F(SupportProbeTest, ReadsTheFlagOnceAsFourBytes) {
  EXPECT_EQ(zemdb_support_status(), ZEMDB_OK);
  EXPECT_EQ(zemdb_support_status(), ZEMDB_OK);
  ASSERT_EQ(h().sysctls.size(), 1u);
  const SysctlCall &read = sysctl_at(0);
  EXPECT_EQ(read.name, "hw.re.zemdb_present");
  EXPECT_TRUE(read.read);
  EXPECT_FALSE(read.write);
  EXPECT_EQ(read.oldlen, 4u);
  EXPECT_EQ(zemdb_supported, 1);
  EXPECT_THAT(logs(), IsEmpty());
}

// Zero is cached like any other answer. The flag is raised to 1 between the two calls, so a second
// read would show up as ZEMDB_OK.
TEST_F(SupportProbeTest, FlagZeroMeansUnsupportedForTheRestOfTheProcess) {
  set_int(ZEMDB_SYSCTL_PRESENT, 0);
  EXPECT_EQ(zemdb_support_status(), ZEMDB_UNSUPPORTED);
  set_int(ZEMDB_SYSCTL_PRESENT, 1);  // not read again
  EXPECT_EQ(zemdb_support_status(), ZEMDB_UNSUPPORTED);
  EXPECT_EQ(sysctl_reads().size(), 1u);
}

// The status compares the flag with 0 rather than 1, and zemdb_supported keeps the raw value: 7 is
// stored as 7.
TEST_F(SupportProbeTest, AnyOtherValueMeansPresent) {
  set_int(ZEMDB_SYSCTL_PRESENT, 7);
  EXPECT_EQ(zemdb_support_status(), ZEMDB_OK);
  EXPECT_EQ(zemdb_supported, 7);
}

// HostTest already brings the gtest Test base, so only the parameter interface is mixed in;
// TestWithParam would add a second Test base.
class SupportProbeReadFailure : public HostTest,
                                public ::testing::WithParamInterface<int> {};

// A failed read stores 1, so the library goes on as if support were there, and that 1 answers the
// second call too. ENOENT is among the errnos: even a missing flag does not mean unsupported.
TEST_P(SupportProbeReadFailure, CountsAsPresentWithoutLog) {
  add_fault(Fault(Call::kSysctlRead, GetParam()).named(ZEMDB_SYSCTL_PRESENT));
  EXPECT_EQ(zemdb_support_status(), ZEMDB_OK);
  EXPECT_EQ(zemdb_supported, 1);
  EXPECT_EQ(zemdb_support_status(), ZEMDB_OK);
  EXPECT_EQ(sysctl_reads().size(), 1u);  // the flag 1 is kept, not re-read
  EXPECT_THAT(logs(), IsEmpty());
}
INSTANTIATE_TEST_SUITE_P(Errnos, SupportProbeReadFailure,
                         ::testing::Values(ENOENT, EIO, EPERM, ENOMEM),
                         errno_row_name);

// Minus one doubles as the marker for "not read yet". The scripted first read delivers four 0xff
// bytes, which is -1 as an int: the call answers ZEMDB_OK but leaves the marker in place. The next
// call therefore reads again, now gets the 0 set below, and answers ZEMDB_UNSUPPORTED, making two
// reads.
TEST_F(SupportProbeTest, FlagMinusOneIsReadAgainNextTime) {
  h().read_script[ZEMDB_SYSCTL_PRESENT] = {{0xff, 0xff, 0xff, 0xff}};
  set_int(ZEMDB_SYSCTL_PRESENT, 0);
  EXPECT_EQ(zemdb_support_status(), ZEMDB_OK);  // -1 is not 0
  EXPECT_EQ(zemdb_supported, -1);
  EXPECT_EQ(zemdb_support_status(), ZEMDB_UNSUPPORTED);
  EXPECT_EQ(sysctl_reads().size(), 2u);
}

// Every exported function answers "unsupported" at once, whatever its
// arguments, without logging or touching anything but the flag.
struct UnsupportedCase {
  const char *what;
  // A plain function pointer is enough because the lambdas in the table capture nothing; each one
  // hides the differing signature and arguments of its call.
  int (*call)();
  int expected;
};
// Named by its case, so that no padding bytes are printed.
void PrintTo(const UnsupportedCase &c, std::ostream *os) { *os << c.what; }

class UnsupportedSystem : public HostTest,
                          public ::testing::WithParamInterface<UnsupportedCase> {};

// The trace holds the flag read alone, so the support check has to come before argument checks,
// root node lookup, lock and device. The null rows prove the first of these: with support present,
// a null key would be logged.
TEST_P(UnsupportedSystem, AnswersAtOnceWithoutLog) {
  set_int(ZEMDB_SYSCTL_PRESENT, 0);
  EXPECT_EQ(GetParam().call(), GetParam().expected);
  EXPECT_THAT(sysctl_reads(), ElementsAre("hw.re.zemdb_present"));
  EXPECT_THAT(h().trace, ElementsAre("sysctl read hw.re.zemdb_present"));
  EXPECT_THAT(logs(), IsEmpty());
}

// Has static storage so that the captureless lambdas below can name it.
char g_buffer[16];
// The two presence rows expect 0, the same answer a missing key gets, since that function returns
// a yes or no and not a status. The other rows expect the status 4.
const UnsupportedCase kUnsupportedCases[] = {
    {"presence", [] { return zemdb_check_presence("a.b"); }, 0},
    {"presence_null", [] { return zemdb_check_presence(nullptr); }, 0},
    {"get", [] { return zemdb_get_value("a.b", g_buffer, 16); }, 4},
    {"get_null", [] { return zemdb_get_value(nullptr, nullptr, 16); }, 4},
    {"set", [] { return zemdb_set_value("a.b", "v", 1); }, 4},
    {"set_null", [] { return zemdb_set_value(nullptr, nullptr, 1); }, 4},
    {"add", [] { return zemdb_add_attribute("a.b", "v", 1, 1); }, 4},
    {"add_null", [] { return zemdb_add_attribute(nullptr, nullptr, 0, 3); }, 4},
    {"delete", [] { return zemdb_delete_attribute("a.b"); }, 4},
    {"delete_null", [] { return zemdb_delete_attribute(nullptr); }, 4},
    {"rootnode", [] { return zemdb_set_rootnode(kRoot); }, 4},
    {"rootnode_null", [] { return zemdb_set_rootnode(nullptr); }, 4},
};
// The case name becomes part of the test name, so gtest needs it to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, UnsupportedSystem, ::testing::ValuesIn(kUnsupportedCases),
    [](const auto &info) { return std::string(info.param.what); });

// --- root node ------------------------------------------------------------

using RootNodeTest = HostTest;

// Resolving the root checks support first, which is why the flag read precedes the name read. The
// second call finds a non-empty zemdb_root_node and reads nothing. The size of 256 leaves room for
// 255 characters and the NUL.
TEST_F(RootNodeTest, ReadsTheKernelsDefaultOnceAndCachesIt) {
  set_string(ZEMDB_SYSCTL_ROOTNODE, "hw.product.zem.other");
  zemdb_get_root_node();
  zemdb_get_root_node();
  EXPECT_STREQ(zemdb_root_node, "hw.product.zem.other");
  EXPECT_THAT(sysctl_reads(), ElementsAre("hw.re.zemdb_present",
                                          "hw.product.zem.zemdb_rootnode"));
  EXPECT_EQ(sysctl_at(1).oldlen, 256u);
  EXPECT_THAT(logs(), IsEmpty());
}

// The name stays empty here: the fallback name is for a failed read, not for a system without
// support.
TEST_F(RootNodeTest, NotReadWhenUnsupported) {
  set_int(ZEMDB_SYSCTL_PRESENT, 0);
  zemdb_get_root_node();
  EXPECT_STREQ(zemdb_root_node, "");
  EXPECT_THAT(sysctl_reads(), ElementsAre("hw.re.zemdb_present"));
}

class RootNodeReadFailure : public HostTest,
                            public ::testing::WithParamInterface<int> {};

// The fault is bound to the root node name, so the flag read before it still succeeds. For EIO the
// logged text contains Error(5).
TEST_P(RootNodeReadFailure, FallsBackToConfigOnceWithLog) {
  add_fault(Fault(Call::kSysctlRead, GetParam()).named(ZEMDB_SYSCTL_ROOTNODE));
  zemdb_get_root_node();
  EXPECT_STREQ(zemdb_root_node, "hw.product.zem.config");
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "zemdb_get_root_node: Error(" +
                                       std::to_string(GetParam()) +
                                       ") retrieving rootnode value\n"}));
  // The fallback stays like any other name: no second read, no second log.
  zemdb_get_root_node();
  // The two reads are the flag and the one failed attempt at the root node.
  EXPECT_EQ(sysctl_reads().size(), 2u);
  EXPECT_EQ(logs().size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Errnos, RootNodeReadFailure,
                         ::testing::Values(ENOENT, EIO, ENOMEM, EPERM),
                         errno_row_name);

// An empty zemdb_root_node means "not resolved yet", so a kernel that returns an empty name is
// asked again for every key, while the flag stays cached. The full name is then the empty root, a
// dot and the key: ".a.b". This is no error, so neither the fallback nor a log line appears.
TEST_F(RootNodeTest, EmptyNameIsReadAgainAndNamesStartWithADot) {
  set_string(ZEMDB_SYSCTL_ROOTNODE, "");
  set_attribute(".a.b", bytes("v"));
  EXPECT_EQ(zemdb_check_presence("a.b"), 1);
  EXPECT_STREQ(zemdb_root_node, "");
  EXPECT_EQ(zemdb_check_presence("a.b"), 1);
  EXPECT_THAT(sysctl_reads(),
              ElementsAre("hw.re.zemdb_present", "hw.product.zem.zemdb_rootnode",
                          ".a.b", "hw.product.zem.zemdb_rootnode", ".a.b"));
  EXPECT_THAT(logs(), IsEmpty());
}

// The longest name that fits: 255 characters and the NUL fill the 256-byte read exactly.
TEST_F(RootNodeTest, NameOf255CharactersIsTakenWhole) {
  const std::string name = name_of_length(255, "hw.");
  set_string(ZEMDB_SYSCTL_ROOTNODE, name);
  zemdb_get_root_node();
  EXPECT_EQ(std::string(zemdb_root_node), name);
  EXPECT_THAT(logs(), IsEmpty());
}

// 256 bytes without a NUL cannot be used as a name: it is a failed read.
TEST_F(RootNodeTest, NameFillingTheBufferWithoutNulFallsBack) {
  // Stored as raw bytes, because a string setter could add the terminator whose absence is tested.
  // The error number in the log is matched as digits only, so this test does not fix which one is
  // reported.
  set_attribute(ZEMDB_SYSCTL_ROOTNODE, std::vector<uint8_t>(256, 'y'));
  zemdb_get_root_node();
  EXPECT_STREQ(zemdb_root_node, "hw.product.zem.config");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(log_at(0).priority, LOG_ERR);
  EXPECT_THAT(log_at(0).text,
              MatchesRegex("zemdb_get_root_node: Error\\([0-9]+\\) "
                           "retrieving rootnode value\n"));
}

// --- full names -----------------------------------------------------------

using FullNameTest = HostTest;

// The root takes 21 characters and the dot one, so the key gets 255 - 21 - 1 = 233 and the full
// name lands exactly on the limit.
TEST_F(FullNameTest, JoinsRootDotAndKeyUpTo255Characters) {
  char full[ZEMDB_NAME_MAX];
  const std::string key = name_of_length(255 - strlen(kRoot) - 1);
  ASSERT_TRUE(zemdb_compose_name(full, key.c_str()));
  EXPECT_EQ(std::string(full), std::string(kRoot) + "." + key);
  EXPECT_EQ(strlen(full), 255u);
}

// One character more than the limit: a key of 234 gives a full name of 256. The buffer is filled
// with 'q' beforehand, so reading it as empty proves that the refusal wrote a terminator, and a
// caller that ignores the result does not see a partial name.
TEST_F(FullNameTest, LongerNameIsRefusedNotCut) {
  char full[ZEMDB_NAME_MAX];
  memset(full, 'q', sizeof full);
  const std::string key = name_of_length(256 - strlen(kRoot) - 1);
  EXPECT_FALSE(zemdb_compose_name(full, key.c_str()));
  EXPECT_STREQ(full, "");
}

// Nothing resolves the root before this call, so composing a name has to trigger the lookup
// itself; otherwise the result would be ".k".
TEST_F(FullNameTest, ResolvesTheRootFirst) {
  char full[ZEMDB_NAME_MAX];
  set_string(ZEMDB_SYSCTL_ROOTNODE, "r.s");
  ASSERT_TRUE(zemdb_compose_name(full, "k"));
  EXPECT_STREQ(full, "r.s.k");
}

// --- bounded copy ---------------------------------------------------------

struct CopyCase {
  const char *what;
  size_t source_length;
  size_t size;
  // Characters expected in dst, the smaller of source_length and size - 1: a source of 256 with
  // size 256 gives 255.
  size_t copied;
};
// Named by its case, so that no padding bytes are printed.
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.what; }

class CopyString : public ::testing::TestWithParam<CopyCase> {};

// The return value is the full source length, not the number copied, in the manner of strlcpy, so
// a caller detects a cut by a result of at least size. In the far_over row 255 characters are
// copied and 1000 is returned; in size_one only the NUL fits and 3 is returned.
TEST_P(CopyString, CutsAtSizeLessOneAndTerminates) {
  const CopyCase &c = GetParam();
  const std::string source(c.source_length, 's');
  std::vector<char> dst(c.size + 1, '#');  // one guard byte past the end
  EXPECT_EQ(zemdb_copy_string(dst.data(), source.c_str(), c.size), c.source_length);
  EXPECT_EQ(std::string(dst.data()), source.substr(0, c.copied));
  EXPECT_EQ(dst[c.size], '#');
}
INSTANTIATE_TEST_SUITE_P(
    Lengths, CopyString,
    ::testing::Values(CopyCase{"empty", 0, 256, 0}, CopyCase{"short", 5, 256, 5},
                      CopyCase{"fits", 255, 256, 255}, CopyCase{"one_over", 256, 256, 255},
                      CopyCase{"far_over", 1000, 256, 255}, CopyCase{"size_one", 3, 1, 0}),
    [](const auto &info) { return std::string(info.param.what); });

// --- device requests ------------------------------------------------------

class RequestActionTest : public HostTest {
 protected:
  // The base SetUp has to run first, so that the switch below is applied to the host state it
  // prepares. Each test gets a freshly built record.
  void SetUp() override {
    HostTest::SetUp();
    h().device_model = false;
    request_ = make_record("node", 1, 9, 0, bytes("payload"));
  }
  // No length goes with the pointer, so request_ must hold a complete request for the function to
  // write.
  int send() {
    return zemdb_request_action(
        reinterpret_cast<const struct zemdb_request *>(request_.data()));
  }
  Record request_;
};

// Log lines are entered in the trace as well, so an empty trace shows that the null check comes
// before the open and also stays silent.
TEST_F(RequestActionTest, NullRecordFailsQuietly) {
  EXPECT_EQ(zemdb_request_action(nullptr), 1);
  EXPECT_THAT(h().trace, IsEmpty());
}

// The record must reach the device in a single write and byte for byte as built; the empty
// descriptor set shows that nothing stays open after success.
TEST_F(RequestActionTest, OneOpenOneWholeWriteOneClose) {
  EXPECT_EQ(send(), 0);
  EXPECT_THAT(h().trace, ElementsAre("device open /dev/zemdb",
                                     "device write node", "device close"));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(record_at(0), request_);
  EXPECT_THAT(h().open_device_fds, IsEmpty());
  EXPECT_THAT(logs(), IsEmpty());
}

// A fault without a count hits the first call only, so the second open succeeds and the request
// goes through as if nothing had happened.
TEST_F(RequestActionTest, FirstOpenFailingIsRetriedAtOnceWithoutLog) {
  add_fault(Fault(Call::kDeviceOpen, EBUSY));
  EXPECT_EQ(send(), 0);
  EXPECT_THAT(h().trace,
              ElementsAre("device open /dev/zemdb", "device open /dev/zemdb",
                          "device write node", "device close"));
  EXPECT_THAT(logs(), IsEmpty());
}

// The last argument of the second fault aims it at the second open. There is no third attempt, and
// the 13 in the log is EACCES from that second open, not the EBUSY of the first.
TEST_F(RequestActionTest, SecondOpenFailingIsLoggedWithItsErrno) {
  add_fault(Fault(Call::kDeviceOpen, EBUSY));
  add_fault(Fault(Call::kDeviceOpen, EACCES, 2));
  EXPECT_EQ(send(), 1);
  EXPECT_EQ(h().calls[Call::kDeviceOpen], 2);
  EXPECT_EQ(h().calls[Call::kDeviceWrite], 0);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR,
                          "zemdb_request_action: Error(13): Cannot open device!!\n"}));
}

// A failed or short write is not logged here; the caller reads errno as the
// write left it, not as the close that follows did (the host's close always
// changes errno).
struct WriteFault {
  const char *what;
  // What the write returns: -1 for an error, otherwise a byte count smaller than the record.
  ssize_t result;
  int error;
};
// Named by its case, so that no padding bytes are printed.
void PrintTo(const WriteFault &c, std::ostream *os) { *os << c.what; }

class RequestActionWriteFault : public RequestActionTest,
                                public ::testing::WithParamInterface<WriteFault> {};

// The function has to preserve errno across its close, or the caller would see the error of the
// close instead. The descriptor must be closed exactly once on this path too.
TEST_P(RequestActionWriteFault, FailsClosesOnceAndKeepsWriteErrno) {
  add_fault(Fault(Call::kDeviceWrite, GetParam().error).returning(GetParam().result));
  errno = GetParam().error;  // a short write leaves errno alone
  EXPECT_EQ(send(), 1);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_EQ(h().calls[Call::kDeviceClose], 1);
  EXPECT_THAT(h().open_device_fds, IsEmpty());
  EXPECT_THAT(logs(), IsEmpty());
}
// The rows with 519, 0 and 1 return a count rather than an error, and still have to fail: anything
// but a whole record is a failed request.
INSTANTIATE_TEST_SUITE_P(
    Faults, RequestActionWriteFault,
    ::testing::Values(WriteFault{"eio", -1, EIO},
                      WriteFault{"enoent", -1, ENOENT},
                      WriteFault{"einval", -1, EINVAL},
                      WriteFault{"short519", 519, ENOSPC},
                      WriteFault{"zero", 0, EAGAIN},
                      WriteFault{"one", 1, EAGAIN}),
    [](const auto &info) { return std::string(info.param.what); });

// The write alone decides the outcome; once the record has been delivered, an error from close
// must not make the caller believe it was lost.
TEST_F(RequestActionTest, FailingCloseDoesNotChangeTheResult) {
  add_fault(Fault(Call::kDeviceClose, EIO));
  EXPECT_EQ(send(), 0);
}

// --- writers' lock --------------------------------------------------------

using LockTest = HostTest;

// The flag is part of the open itself, so there is no moment at which a concurrent fork and exec
// could carry the descriptor into another program. The first open has no O_CREAT; creation is a
// separate step for a missing file. A lock_holder of -1 means that nobody holds the lock.
TEST_F(LockTest, FirstAcquisitionOpensCloseOnExecThenLocks) {
  EXPECT_EQ(zemdb_acquire_lock(), 0);
  ASSERT_EQ(h().lock_opens.size(), 1u);
  EXPECT_EQ(h().lock_opens[0].path, "/var/run/zemdb");
  EXPECT_EQ(h().lock_opens[0].flags, O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(h().lock_opens[0].mode, 0644u);
  EXPECT_THAT(h().trace, ElementsAre("lock open /var/run/zemdb", "flock LOCK_EX"));
  EXPECT_EQ(h().lock_holder, zemdb_lock_fd);
  EXPECT_EQ(zemdb_release_lock(), 0);
  EXPECT_EQ(h().lock_holder, -1);
  EXPECT_THAT(logs(), IsEmpty());
}

// Release only unlocks and leaves the file open, so two rounds cost two flock pairs but one open.
TEST_F(LockTest, LaterAcquisitionsReuseTheDescriptor) {
  ASSERT_EQ(zemdb_acquire_lock(), 0);
  const int fd = zemdb_lock_fd;
  ASSERT_EQ(zemdb_release_lock(), 0);
  ASSERT_EQ(zemdb_acquire_lock(), 0);
  ASSERT_EQ(zemdb_release_lock(), 0);
  EXPECT_EQ(zemdb_lock_fd, fd);
  EXPECT_EQ(h().lock_opens.size(), 1u);
  EXPECT_EQ(h().lock_acquisitions, 2);
  EXPECT_EQ(h().lock_releases, 2);
}

// The plain open fails first, the log line follows, and only then comes the open with O_CREAT. The
// second acquisition uses the kept descriptor, so the line is not logged again.
TEST_F(LockTest, MissingFileIsCreatedOnceWithLog) {
  h().lock_file_exists = false;
  ASSERT_EQ(zemdb_acquire_lock(), 0);
  ASSERT_EQ(h().lock_opens.size(), 2u);
  EXPECT_EQ(h().lock_opens[1].flags, O_RDONLY | O_CLOEXEC | O_CREAT);
  EXPECT_EQ(h().lock_opens[1].mode, 0644u);
  EXPECT_THAT(h().trace,
              ElementsAre("lock open /var/run/zemdb", "log Creating /var/run/zemdb",
                          "lock open /var/run/zemdb", "flock LOCK_EX"));
  ASSERT_EQ(zemdb_release_lock(), 0);
  ASSERT_EQ(zemdb_acquire_lock(), 0);
  EXPECT_THAT(logs(), ElementsAre(LogLine{LOG_INFO, "Creating /var/run/zemdb"}));
}

// Only a missing file leads to the second open with O_CREAT; EACCES ends the attempt at once.
// Leaving zemdb_lock_fd negative is what makes the next call open again, and it succeeds because
// the fault covers the first open only.
TEST_F(LockTest, UnopenableFileIsNotCreatedAndIsRetriedNextTime) {
  add_fault(Fault(Call::kLockOpen, EACCES));
  EXPECT_EQ(zemdb_acquire_lock(), 1);
  EXPECT_EQ(h().lock_opens.size(), 1u);  // no creation attempt
  EXPECT_LT(zemdb_lock_fd, 0);
  EXPECT_EQ(h().calls[Call::kFlockLock], 0);
  EXPECT_THAT(logs(), ElementsAre(LogLine{
                          LOG_ERR, "Unable to create /var/run/zemdb (errno 13)"}));
  EXPECT_EQ(zemdb_acquire_lock(), 0);
  EXPECT_EQ(h().lock_opens.size(), 2u);
}

// ENXIO from the host: no database to lock on this system, and the host has
// said why; the lock file's own line would only repeat it wrongly.
TEST_F(LockTest, NoDatabaseToLockAddsNoLineOfItsOwn) {
  add_fault(Fault(Call::kLockOpen, ENXIO));
  EXPECT_EQ(zemdb_acquire_lock(), 1);
  EXPECT_EQ(h().lock_opens.size(), 1u);
  EXPECT_EQ(h().calls[Call::kFlockLock], 0);
  EXPECT_THAT(logs(), IsEmpty());
}

// The first open fails because the file is missing, and the fault hits the second, creating one.
// The log therefore shows the attempt and then its failure, with 30 for EROFS.
TEST_F(LockTest, FailedCreationIsLoggedWithItsErrno) {
  h().lock_file_exists = false;
  add_fault(Fault(Call::kLockOpen, EROFS, 2));
  EXPECT_EQ(zemdb_acquire_lock(), 1);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_INFO, "Creating /var/run/zemdb"},
                          LogLine{LOG_ERR, "Unable to create /var/run/zemdb (errno 30)"}));
  EXPECT_EQ(h().calls[Call::kFlockLock], 0);
}

// An interrupted flock is reported to the caller instead of being repeated inside. The descriptor
// is still good, so the next acquisition goes straight to flock and the number of opens stays at
// one.
TEST_F(LockTest, FlockFailureIsLoggedAndKeepsTheDescriptor) {
  add_fault(Fault(Call::kFlockLock, EINTR));
  EXPECT_EQ(zemdb_acquire_lock(), 1);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR, "Unable to acquire lock (errno 4)"}));
  EXPECT_EQ(h().lock_holder, -1);
  EXPECT_EQ(zemdb_acquire_lock(), 0);
  EXPECT_EQ(h().lock_opens.size(), 1u);
}

// A failed unlock reaches the caller as 1 in addition to the log line, so the result of a release
// carries information.
TEST_F(LockTest, UnlockFailureIsLogged) {
  add_fault(Fault(Call::kFlockUnlock, EIO));
  ASSERT_EQ(zemdb_acquire_lock(), 0);
  EXPECT_EQ(zemdb_release_lock(), 1);
  EXPECT_THAT(logs(),
              ElementsAre(LogLine{LOG_ERR, "Unable to release lock (errno 5)"}));
}

// After fork the child shares the parent's open file, and with it the
// parent's lock: it must open its own.
TEST_F(LockTest, AnotherProcessOpensItsOwnDescriptor) {
  ASSERT_EQ(zemdb_acquire_lock(), 0);
  ASSERT_EQ(zemdb_release_lock(), 0);
  const int parent_fd = zemdb_lock_fd;
  // Changing the host's pid stands in for fork: the library's variables keep the parent's values,
  // as they do in a real child. The pid no longer matches the one stored with the descriptor,
  // which forces a new open.
  h().pid = 5151;
  ASSERT_EQ(zemdb_acquire_lock(), 0);
  EXPECT_EQ(h().lock_opens.size(), 2u);
  // The inherited number must not be taken over, since a lock on it would be the parent's lock as
  // well.
  EXPECT_NE(zemdb_lock_fd, parent_fd);
  EXPECT_EQ(h().lock_holder, zemdb_lock_fd);
  EXPECT_EQ(zemdb_lock_pid, 5151);
  ASSERT_EQ(zemdb_release_lock(), 0);
  ASSERT_EQ(zemdb_acquire_lock(), 0);  // same process: reused
  EXPECT_EQ(h().lock_opens.size(), 2u);
}

}  // namespace
}  // namespace zemdb_test
