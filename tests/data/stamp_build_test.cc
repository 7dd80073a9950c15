// stamp_build_test.cc: builds the library afresh in temporary directories,
// with a chosen build number, SOURCE_DATE_EPOCH, builder and host, and checks
// what its version stamp records, and that equal inputs give equal stamps.
#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stamp_check.h"
#include "zemdb.h"

namespace zemdb_test {
namespace {

// The tests configure build trees under a temporary root, run the library's build in child
// processes with a controlled environment, and compare the stamp in the resulting shared object
// with values chosen here. ConfigureAndBuild runs Configure and then BuildAndRead, which builds,
// fetches the stamp through ReadStamp and hands it to StampProblems. A tree's CMake cache carries
// settings from one configuration to the next, so the order of the steps inside a test matters.
// The helpers that use ASSERT_ macros return only from themselves, so callers wrap them in
// ASSERT_NO_FATAL_FAILURE to stop as well.
constexpr const char *kStampName = "tovik_2e746730_libzemdb_sw_version";
constexpr const char *kEpoch = "1700000000";
// This is kEpoch written out in UTC: 1700000000 is 19675 whole days, which reach 2023-11-14, plus
// 80000 seconds, which are 22:13:20. The two constants must change together.
constexpr const char *kEpochTime = "2023-11-14 22:13:20 UTC";

// Builds the same form that StampProblems derives from the binary fields. With major 1, minor 2
// and release 3, the letter 'R' and build 4242 give "1.2R3.4242".
std::string VersionString(char letter, unsigned build) {
  return std::to_string(ZEMDB_TEST_MAJOR) + "." +
         std::to_string(ZEMDB_TEST_MINOR) + letter +
         std::to_string(ZEMDB_TEST_RELEASE) + "." + std::to_string(build);
}

// Reads the stamp of the library at path in a child process, so that every
// read loads the file as it is now.  False (with a message) on failure.
bool ReadStamp(const std::string &path, zemdb_sw_version *stamp,
               std::string *error) {
  int fds[2];
  if (pipe(fds) != 0) {
    *error = "pipe failed";
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const void *data = handle != nullptr ? dlsym(handle, kStampName) : nullptr;
    // _exit skips the exit handlers and the stdio buffers inherited from the test process, so
    // buffered test output is not printed a second time by the child.
    if (data == nullptr) _exit(1);
    const char *p = static_cast<const char *>(data);
    size_t left = sizeof(zemdb_sw_version);
    // A write to a pipe may take only part of the data, so the loop goes on from where the last
    // one stopped.
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(2);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  // The parent must give up its own write end before it reads. While that stayed open, a child
  // that died early would never cause an end of file, and the read below would block forever.
  close(fds[1]);
  size_t got = 0;
  char *out = reinterpret_cast<char *>(stamp);
  while (pid > 0 && got < sizeof(*stamp)) {
    const ssize_t n = read(fds[0], out + got, sizeof(*stamp) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  // Success needs both the whole stamp and a clean exit, so a child killed by a signal while
  // loading the library counts as a failure too. After a failure *stamp may be partly overwritten.
  if (pid < 0 || got != sizeof(*stamp) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "cannot read " + std::string(kStampName) + " from " + path;
    return false;
  }
  return true;
}

// GoogleTest creates a new fixture object for each test, so each one gets its own root_ and no
// build tree is shared between tests. The helpers are static and take the tree as an argument.
class StampBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string. root_ is set
    // only after it succeeded; otherwise it stays empty and TearDown removes nothing.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/zemdb-stamp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
    root_ = pattern;
  }

  void TearDown() override {
    // The error_code overload keeps remove_all from throwing, so a leftover file does not fail a
    // test that passed.
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  // The environment of every build command: no SOURCE_DATE_EPOCH unless a
  // test gives one, a known builder, a local time zone that is not UTC, and
  // none of the outer make's job-server settings.
  static std::vector<std::string> Env(const std::vector<std::string> &extra) {
    // RunCommand unsets a bare name and sets a NAME=value entry. In a POSIX TZ string the sign
    // counts westward, so ZEM-05:30 is five and a half hours ahead of UTC.
    std::vector<std::string> env = {
        "SOURCE_DATE_EPOCH", "LOGNAME=zemdb-builder", "USER=zemdb-user",
        "TZ=ZEM-05:30",      "MAKEFLAGS",             "MFLAGS",
        "MAKELEVEL"};
    // The extras go last because RunCommand applies the entries in order: a test's "LOGNAME=x"
    // replaces the builder given above.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Configuring a tree a second time keeps the cached value of every option that is not given
  // again. The ZEMDB_TEST_ macros joined to "-D" text must expand to string literals.
  static CommandResult Configure(const std::string &dir,
                                 const std::vector<std::string> &options) {
    std::vector<std::string> argv = {
        ZEMDB_TEST_CMAKE, "-S", ZEMDB_TEST_SOURCE_DIR, "-B", dir,
        "-G", ZEMDB_TEST_GENERATOR,
        "-DCMAKE_MAKE_PROGRAM=" ZEMDB_TEST_MAKE_PROGRAM,
        "-DCMAKE_C_COMPILER=" ZEMDB_TEST_C_COMPILER,
        "-DCMAKE_CXX_COMPILER=" ZEMDB_TEST_CXX_COMPILER,
        "-DZEMDB_BUILD_TESTS=OFF", "-DZEMDB_SANITIZE=OFF"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunCommand(argv, Env({}));
  }

  static CommandResult Build(const std::string &dir,
                             const std::vector<std::string> &env = {}) {
    return RunCommand({ZEMDB_TEST_CMAKE, "--build", dir, "--target", "zemdb",
                       "--parallel", "4"},
                      Env(env));
  }

  // The directory part of this path is also what the tests expect in the stamp's directory field
  // when no directory is pinned.
  static std::string Library(const std::string &dir) {
    return dir + "/lib/libzemdb/libzemdb.so.1";
  }

  // Configures and builds dir; the stamp of the result in *stamp.
  static void ConfigureAndBuild(const std::string &dir,
                                const std::vector<std::string> &options,
                                const std::vector<std::string> &env,
                                zemdb_sw_version *stamp) {
    // env is not passed to the configuration, only to the build. A SOURCE_DATE_EPOCH or LOGNAME
    // that a test gives must therefore take effect at build time.
    const CommandResult configured = Configure(dir, options);
    ASSERT_TRUE(configured.ok()) << configured.output;
    BuildAndRead(dir, env, stamp);
  }

  // Needs a tree that is already configured, and can be called repeatedly on it to see what a
  // rebuild changes.
  static void BuildAndRead(const std::string &dir,
                           const std::vector<std::string> &env,
                           zemdb_sw_version *stamp) {
    const CommandResult built = Build(dir, env);
    ASSERT_TRUE(built.ok()) << built.output;
    std::string error;
    ASSERT_TRUE(ReadStamp(Library(dir), stamp, &error)) << error;
    // These failures are not fatal, so every problem is listed and the caller's own field checks
    // still run.
    for (const std::string &problem : StampProblems(*stamp))
      ADD_FAILURE() << problem;
  }

  std::string root_;
};

// StampProblems only compares the stamp's fields with one another, so a value that is wrong
// everywhere would pass it. Here the fields are compared with the inputs of the build.
TEST_F(StampBuild, Build_RecordsTheGivenEpochBuildNumberAndBuilder) {
  const std::string dir = root_ + "/b";
  zemdb_sw_version stamp;
  ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(
      dir, {"-DCMAKE_BUILD_TYPE=Release", "-DZEMDB_BUILD_NUMBER=4242"},
      {std::string("SOURCE_DATE_EPOCH=") + kEpoch}, &stamp));

  EXPECT_EQ(std::string(stamp.magic, 4), "@KVO");
  EXPECT_EQ(stamp.letter, 'R');
  EXPECT_EQ(stamp.major, ZEMDB_TEST_MAJOR);
  EXPECT_EQ(stamp.minor, ZEMDB_TEST_MINOR);
  EXPECT_EQ(stamp.release, ZEMDB_TEST_RELEASE);
  EXPECT_EQ(stamp.build, 4242u);
  EXPECT_EQ(FieldText(stamp, "version"), VersionString('R', 4242));
  EXPECT_EQ(FieldText(stamp, "image_kind"), "Release Image");
  EXPECT_EQ(FieldText(stamp, "build_time"), kEpochTime);
  EXPECT_EQ(FieldText(stamp, "user"), "zemdb-builder");  // LOGNAME before USER
  EXPECT_EQ(FieldText(stamp, "host"), CutToField(HostName(), sizeof(stamp.host)));
  EXPECT_EQ(FieldText(stamp, "directory"), dir + "/lib/libzemdb");
  EXPECT_EQ(FieldText(stamp, "name"), "LIBZEMDB");
  EXPECT_EQ(FieldText(stamp, "ident"),
            "@(#)LIBZEMDB release " + VersionString('R', 4242) +
                " built by zemdb-builder on " + kEpochTime);
}

TEST_F(StampBuild, Build_IsReproducibleWithTheSameEpoch) {
  const std::string dir = root_ + "/b";
  const std::vector<std::string> env = {std::string("SOURCE_DATE_EPOCH=") + kEpoch};
  zemdb_sw_version first, again, fresh;
  ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(
      dir, {"-DCMAKE_BUILD_TYPE=Release", "-DZEMDB_BUILD_NUMBER=17"}, env, &first));
  // A relink would show as another inode or a newer modification time. The nanoseconds are
  // compared too, since a quick rebuild can fall within the same second.
  struct stat before, after;
  ASSERT_EQ(stat(Library(dir).c_str(), &before), 0);

  // Nothing changed: the stamp's header is left alone, nothing relinks.
  ASSERT_NO_FATAL_FAILURE(BuildAndRead(dir, env, &again));
  ASSERT_EQ(stat(Library(dir).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // ReadStamp copies raw bytes, so memcmp also covers whatever lies behind the texts in their
  // fields.
  EXPECT_EQ(memcmp(&again, &first, sizeof(first)), 0);

  // A build from scratch in the same directory gives the same bytes.
  std::filesystem::remove_all(dir);
  // The tree has to be the same one, because the directory is recorded in the stamp and is not
  // pinned here.
  ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(
      dir, {"-DCMAKE_BUILD_TYPE=Release", "-DZEMDB_BUILD_NUMBER=17"}, env, &fresh));
  EXPECT_EQ(memcmp(&fresh, &first, sizeof(first)), 0);
}

TEST_F(StampBuild, Rebuild_RefreshesTheTimeAndTheBuildNumber) {
  const std::string dir = root_ + "/b";
  zemdb_sw_version stamp;
  ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(
      dir, {"-DCMAKE_BUILD_TYPE=Release", "-DZEMDB_BUILD_NUMBER=1"},
      {std::string("SOURCE_DATE_EPOCH=") + kEpoch}, &stamp));
  EXPECT_EQ(FieldText(stamp, "build_time"), kEpochTime);

  // Nothing is reconfigured, only the environment differs. The new epoch is 3723 seconds later,
  // that is 1:02:03, which moves 22:13:20 to 23:15:23.
  ASSERT_NO_FATAL_FAILURE(
      BuildAndRead(dir, {"SOURCE_DATE_EPOCH=1700003723"}, &stamp));
  EXPECT_EQ(FieldText(stamp, "build_time"), "2023-11-14 23:15:23 UTC");

  // Leading zeros are decimal, not octal; the largest number fits.
  struct {
    // Read as octal, "0010" would give 8 instead of 10. The second number is 2^32 - 1, the top of
    // the unsigned 32-bit range.
    const char *option;
    unsigned build;
  } const numbers[] = {{"0010", 10}, {"4294967295", 4294967295u}};
  for (const auto &number : numbers) {
    SCOPED_TRACE(number.option);
    // Only the build number is given. The build type stays Release from the first configuration,
    // which is why the version is still expected to carry 'R'.
    const CommandResult configured =
        Configure(dir, {std::string("-DZEMDB_BUILD_NUMBER=") + number.option});
    ASSERT_TRUE(configured.ok()) << configured.output;
    ASSERT_NO_FATAL_FAILURE(BuildAndRead(dir, {"SOURCE_DATE_EPOCH=1700003723"}, &stamp));
    EXPECT_EQ(stamp.build, number.build);
    EXPECT_EQ(FieldText(stamp, "version"), VersionString('R', number.build));
  }

  // Without SOURCE_DATE_EPOCH (or with an empty one) the clock gives the
  // time, in UTC although the build's local zone is 5:30 ahead.
  for (const char *epoch : {"SOURCE_DATE_EPOCH", "SOURCE_DATE_EPOCH="}) {
    SCOPED_TRACE(epoch);
    // The two clock readings bracket the build. All three times are in whole seconds, so the
    // limits are inclusive, and a stamp left over from an earlier step would lie before start.
    const time_t start = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(BuildAndRead(dir, {epoch}, &stamp));
    const time_t end = time(nullptr);
    // ParseBuildTime gives -1 for a malformed text, which then fails the lower limit.
    const long long recorded = ParseBuildTime(FieldText(stamp, "build_time"));
    EXPECT_GE(recorded, static_cast<long long>(start)) << FieldText(stamp, "build_time");
    EXPECT_LE(recorded, static_cast<long long>(end)) << FieldText(stamp, "build_time");
  }
}

TEST_F(StampBuild, Build_TakesAWellFormedEpochAndRefusesAnyOther) {
  const std::string dir = root_ + "/b";
  zemdb_sw_version stamp;
  ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(
      dir, {"-DCMAKE_BUILD_TYPE=Release"},
      {std::string("SOURCE_DATE_EPOCH=") + kEpoch}, &stamp));

  struct {
    // 253402300799 is the last second of the year 9999; one more would need a five-digit year.
    // Leading zeros are accepted as decimal, the twenty nines exceed 64 bits, and the remaining
    // rows are not plain digits.
    const char *epoch;
    const char *time;  // null: the build must stop
  } const cases[] = {
      {"0", "1970-01-01 00:00:00 UTC"},
      {"253402300799", "9999-12-31 23:59:59 UTC"},
      {"0001700000000", kEpochTime},
      {"253402300800", nullptr},
      {"99999999999999999999", nullptr},
      {"12x", nullptr},
      {"-5", nullptr},
      {"1.5", nullptr},
      {" 17", nullptr},
      {"1e9", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("SOURCE_DATE_EPOCH='") + c.epoch + "'");
    // Keeps the stamp of the last accepted build, against which a refused build's library is
    // compared below.
    zemdb_sw_version previous = stamp;
    const std::string env = std::string("SOURCE_DATE_EPOCH=") + c.epoch;
    if (c.time != nullptr) {
      ASSERT_NO_FATAL_FAILURE(BuildAndRead(dir, {env}, &stamp));
      EXPECT_EQ(FieldText(stamp, "build_time"), c.time);
      continue;
    }
    // Calls Build directly, because BuildAndRead would treat the expected failure of the command
    // as a fatal one.
    const CommandResult built = Build(dir, {env});
    EXPECT_FALSE(built.ok()) << built.output;
    EXPECT_NE(built.output.find("SOURCE_DATE_EPOCH='" + std::string(c.epoch) +
                                "' is malformed"),
              std::string::npos)
        << built.output;
    std::string error;
    // The library of the earlier build must still be there and loadable after the refusal.
    ASSERT_TRUE(ReadStamp(Library(dir), &stamp, &error)) << error;
    EXPECT_EQ(memcmp(&stamp, &previous, sizeof(stamp)), 0)
        << "a refused build changed the library";
  }
}

// The letter says whether the build is optimised, whatever the
// configuration is called: a package build configures "None" and gives the
// flags itself.
TEST_F(StampBuild, Letter_IsRForAnOptimisedBuildAndDOtherwise) {
  const std::string dir = root_ + "/b";
  struct {
    // CMake puts CMAKE_CXX_FLAGS before the flags of the build type, and the last -O option wins.
    // So "-O2 -O0" under None ends unoptimised, while Debug, which adds only -g, keeps a given
    // -O2. -Og is expected to count as not optimised.
    const char *type;
    const char *flags;
    char letter;
  } const cases[] = {
      {"Debug", "", 'D'},
      {"MinSizeRel", "", 'R'},
      {"RelWithDebInfo", "", 'R'},
      {"Release", "", 'R'},
      {"None", "-g -O2 -ffile-prefix-map=/x=.", 'R'},
      {"None", "-g", 'D'},
      {"None", "-O2 -O0", 'D'},
      {"None", "-Og", 'D'},
      {"None", "-Os", 'R'},
      {"Debug", "-O2", 'R'},
      {"Release", "-O0", 'R'},  // its own -O3 comes after
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.flags + "'");
    zemdb_sw_version stamp;
    // All cases share one tree, so the flags are passed even when empty; otherwise the previous
    // case's flags would remain in the cache.
    ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(
        dir, {std::string("-DCMAKE_BUILD_TYPE=") + c.type,
              std::string("-DCMAKE_CXX_FLAGS=") + c.flags},
        {}, &stamp));
    EXPECT_EQ(stamp.letter, c.letter);
    // No build number is given in this test, so the version is expected to end in ".0".
    EXPECT_EQ(FieldText(stamp, "version"), VersionString(c.letter, 0));
  }
}

// A package build pins the builder, host and directory; two such builds in
// different directories give the same library.
TEST_F(StampBuild, PinnedBuilderHostAndDirectory_AreRecordedAsGiven) {
  const std::vector<std::string> pins = {
      "-DCMAKE_BUILD_TYPE=Release", "-DZEMDB_STAMP_BUILDER=pkg-builder",
      "-DZEMDB_STAMP_HOST=pkg-host", "-DZEMDB_STAMP_DIRECTORY=/build/zemdb"};
  const std::vector<std::string> env = {std::string("SOURCE_DATE_EPOCH=") + kEpoch};
  zemdb_sw_version one, two;
  ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(root_ + "/one", pins, env, &one));
  EXPECT_EQ(FieldText(one, "user"), "pkg-builder");
  EXPECT_EQ(FieldText(one, "host"), "pkg-host");
  EXPECT_EQ(FieldText(one, "directory"), "/build/zemdb");
  EXPECT_EQ(FieldText(one, "location"), "@(#)pkg-host:/build/zemdb");
  std::vector<std::string> other_env = env;
  // This entry comes after the LOGNAME that Env sets and so replaces it. The pinned builder must
  // win over both, or the two stamps would differ.
  other_env.push_back("LOGNAME=somebody-else");
  ASSERT_NO_FATAL_FAILURE(ConfigureAndBuild(root_ + "/second/tree", pins,
                                            other_env, &two));
  EXPECT_EQ(memcmp(&one, &two, sizeof(one)), 0)
      << FieldText(one, "banner") << " / " << FieldText(two, "banner");
}

TEST_F(StampBuild, Configure_RefusesAnUnusablePinnedValue) {
  int n = 0;
  for (const char *setting :
       {"-DZEMDB_STAMP_BUILDER=has space", "-DZEMDB_STAMP_HOST=caf\xc3\xa9",
        "-DZEMDB_STAMP_DIRECTORY=relative/dir"}) {
    SCOPED_TRACE(setting);
    // A tree of its own each: the cache keeps what a configuration is given.
    const CommandResult configured = Configure(
        root_ + "/b" + std::to_string(++n), {"-DCMAKE_BUILD_TYPE=Release", setting});
    EXPECT_FALSE(configured.ok()) << configured.output;
    // Takes the option's name out of the setting: in "-DZEMDB_STAMP_HOST=..." the '=' is at index
    // 18, so 16 characters are taken after the "-D". The error message must name the option.
    const std::string name = std::string(setting).substr(2, std::string(setting).find('=') - 2);
    EXPECT_NE(configured.output.find(name), std::string::npos) << configured.output;
  }
}

TEST_F(StampBuild, Configure_RefusesABuildNumberThatIsNoUnsigned32BitNumber) {
  // 4294967296 is 2^32, one too many. 18446744073709551617 is 2^64 + 1, which would wrap round to
  // an acceptable 1 in 64-bit arithmetic.
  for (const char *number : {"-1", "12a", "0x10", "", "4294967296",
                             "18446744073709551617"}) {
    SCOPED_TRACE(std::string("ZEMDB_BUILD_NUMBER='") + number + "'");
    const CommandResult configured =
        Configure(root_ + "/b", {std::string("-DZEMDB_BUILD_NUMBER=") + number});
    EXPECT_FALSE(configured.ok()) << configured.output;
    EXPECT_NE(configured.output.find("ZEMDB_BUILD_NUMBER"), std::string::npos)
        << configured.output;
  }
}

// The login name the build falls back to: the effective user's.
std::string EffectiveUserName() {
  // getpwuid gives null for a user id without a passwd entry, and the build is then expected to
  // record "unknown".
  const struct passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "unknown";
}

TEST_F(StampBuild, Builder_IsCutToItsFieldAndAnUnusableNameIsSkipped) {
  const std::string dir = root_ + "/b";
  const CommandResult configured = Configure(dir, {"-DCMAKE_BUILD_TYPE=Release"});
  ASSERT_TRUE(configured.ok()) << configured.output;
  struct {
    // The expected order is LOGNAME, then USER, then the effective user. A name of 20 characters
    // is cut to 15 and one of exactly 15 stays whole, but a name with a space, a tab or non-ASCII
    // bytes is passed over, not repaired.
    std::vector<std::string> env;
    std::string user;
  } const cases[] = {
      {{"LOGNAME=abcdefghijklmnopqrst"}, "abcdefghijklmno"},
      {{"LOGNAME=exactly15chars.", "USER=x"}, "exactly15chars."},
      {{"LOGNAME=has space", "USER=fallback"}, "fallback"},
      {{"LOGNAME=tab\there", "USER=caf\xc3\xa9"}, EffectiveUserName()},
      {{"LOGNAME", "USER"}, EffectiveUserName()},
      {{"LOGNAME=", "USER="}, EffectiveUserName()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.env[0]);
    zemdb_sw_version stamp;
    // One configuration serves all the cases, since the builder's name is looked up at each build.
    ASSERT_NO_FATAL_FAILURE(BuildAndRead(dir, c.env, &stamp));
    EXPECT_EQ(FieldText(stamp, "user"), c.user);
  }
}

// A directory longer than its field is cut, and not inside a character:
// the two bytes of "é" straddle the cut at 255 bytes.
TEST_F(StampBuild, Directory_IsCutOnACharacterBoundary) {
  std::string dir = root_;
  // Components of at most 100 bytes, until the "é" can start at byte 254.
  while (dir.size() + 1 < 254) {
    // The 1 is for the slash. From a root of 23 bytes the path grows to 124 and 225; then room is
    // 28, and the slash with 28 letters makes 254.
    const size_t room = 254 - dir.size() - 1;
    dir += "/" + std::string(room < 100 ? room : 100, 'd');
  }
  // Catches a temporary root that is too long, or a path of 253 bytes, where no further component
  // fits.
  ASSERT_EQ(dir.size(), 254u);
  dir += "\xc3\xa9tage/build";
  zemdb_sw_version stamp;
  ASSERT_NO_FATAL_FAILURE(
      ConfigureAndBuild(dir, {"-DCMAKE_BUILD_TYPE=Release"}, {}, &stamp));
  // The first 255 bytes would end in a lone 0xC3, the first half of the "é", so that byte has to
  // go as well.
  EXPECT_EQ(FieldText(stamp, "directory"), dir.substr(0, 254));
  EXPECT_EQ(FieldText(stamp, "location"),
            "@(#)" + FieldText(stamp, "host") + ":" + dir.substr(0, 254));
}

// The host's name, set in a UTS namespace of the build's own.
TEST_F(StampBuild, Host_IsCutToItsFieldAndAnUnusableNameBecomesUnknown) {
  // Written to the kernel directly: hostname(1) would refuse the bad name.
  if (!RunCommand({"unshare", "--uts", "sh", "-c",
                   "printf zemdb-probe >/proc/sys/kernel/hostname"})
           .ok())
    GTEST_SKIP() << "cannot set a host name in a new UTS namespace here";
  const std::string dir = root_ + "/b";
  // Configured outside the namespace, under the machine's real name: the names below can only be
  // recorded if the build itself looks up the host.
  const CommandResult configured = Configure(dir, {"-DCMAKE_BUILD_TYPE=Release"});
  ASSERT_TRUE(configured.ok()) << configured.output;
  struct {
    // A long name is cut to 31 characters, but one with a space is replaced as a whole.
    std::string host;
    std::string recorded;
  } const cases[] = {
      {"build-7.example", "build-7.example"},
      {std::string(40, 'h'), std::string(31, 'h')},
      {"bad host", "unknown"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    // The "sh" after the script is its $0; the host, cmake and the tree follow as $1 to $3, so the
    // space in "bad host" needs no quoting. The && prevents a build under the wrong name, and exec
    // passes on cmake's own exit status.
    const CommandResult built = RunCommand(
        {"unshare", "--uts", "sh", "-c", "printf %s \"$1\" >/proc/sys/kernel/hostname && "
         "exec \"$2\" --build \"$3\" --target zemdb",
         "sh", c.host, ZEMDB_TEST_CMAKE, dir},
        Env({}));
    ASSERT_TRUE(built.ok()) << built.output;
    zemdb_sw_version stamp;
    std::string error;
    ASSERT_TRUE(ReadStamp(Library(dir), &stamp, &error)) << error;
    EXPECT_EQ(FieldText(stamp, "host"), c.recorded);
    for (const std::string &problem : StampProblems(stamp)) ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace zemdb_test
