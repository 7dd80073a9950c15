// host_linux_test.cc: the Linux host's calls as the library makes them,
// against a real zemdbd: sysctl's results for reads, writes and the device.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "host.h"
#include "zemdb_private.h"
#include "own_process.h"
#include "zemdb_standin.h"

namespace {

using zemdb_test::Standin;

ZEMDB_OWN_PROCESS_SUITE(HostLinuxTest);

class HostLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(st_.start()) << st_.last_error();
    // The host fixes its system root at a process's first call: each test
    // runs in a process of its own.
    setenv("ZEMDB_ROOT", st_.root().c_str(), 1);
    record("n", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE, "");
    record("v", ZEMDB_ANCHOR_FIRST, 1, "0123456789");
  }
  void TearDown() override { unsetenv("ZEMDB_ROOT"); }

  // One record through the host's device calls: 0 or errno.
  int record(const char *name, int anchor, int type, const char *value,
             int action = ZEMDB_ACTION_CREATE) {
    struct zemdb_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, name);
    memcpy(r.value, value, strlen(value));
    r.anchor = static_cast<uint8_t>(anchor);
    r.type = static_cast<uint8_t>(type);
    r.action = static_cast<uint8_t>(action);
    int fd = zemdb_host_device_open(ZEMDB_DEVICE_PATH);
    if (fd < 0) return errno;
    ssize_t n = zemdb_host_device_write(fd, &r, sizeof(r));
    int error = n == ZEMDB_REQUEST_SIZE ? 0 : errno;
    zemdb_host_device_close(fd);
    return error;
  }

  Standin st_;
};

constexpr const char kValue[] = "hw.product.zem.config.n.v";

TEST_F(HostLinuxTest, Read_ResultsAsSysctl) {
  const struct {
    const char *name;
    size_t size;
    int error;      // 0: success
    size_t length;  // *oldlenp afterwards
  } cases[] = {
      {kValue, 256, 0, 256},
      {kValue, 300, 0, 256},
      {kValue, 10, ENOMEM, 10},  // a partial copy
      {"hw.product.zem.config.n.v.", 256, 0, 256},
      {"hw.product.zem.config.n", 256, EISDIR, 256},
      {"hw.product.zem.config.n.none", 256, ENOENT, 256},
      {"hw.product.zem.config.n.v.below", 256, ENOENT, 256},
      {"hw..product", 256, ENOENT, 256},
      {"", 256, ENOENT, 256},
      {"hw.re.zemdb_present", 4, 0, 4},
  };
  for (const auto &c : cases) {
    char buf[300];
    memset(buf, 0x55, sizeof(buf));
    size_t len = c.size;
    errno = 0;
    int rc = zemdb_host_sysctl(c.name, buf, &len, nullptr, 0);
    EXPECT_EQ(rc, c.error ? -1 : 0) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_EQ(len, c.length) << c.name;
    bool copied = c.error == 0 || c.error == ENOMEM;
    if (copied && strncmp(c.name, kValue, strlen(kValue)) == 0) {
      EXPECT_EQ(memcmp(buf, "0123456789", std::min<size_t>(len, 10)), 0);
    }
    // Nothing past what *oldlenp says was copied.
    if (copied) {
      EXPECT_EQ(static_cast<unsigned char>(buf[len]), 0x55) << c.name;
    }
  }
  // No buffer: the size alone.
  size_t len = 0;
  EXPECT_EQ(zemdb_host_sysctl(kValue, nullptr, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 256u);
}

// Buffers of every size about a value's length, small and large (the host
// reads small buffers through its own and probes large ones once more):
// the value copied up to the buffer's end, ENOMEM only when it is longer.
TEST_F(HostLinuxTest, Read_BuffersAboutTheValuesLength) {
  for (size_t value_len : {size_t{1}, size_t{511}, size_t{512}, size_t{4000}}) {
    std::string value(value_len, 'a');
    for (size_t i = 0; i < value_len; i++)
      value[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(zemdb_host_sysctl(kValue, nullptr, nullptr, value.data(),
                                value.size()),
              0);
    for (size_t size : {value_len - 1, value_len, value_len + 1,
                        value_len + 600}) {
      std::string buf(size + 1, '\x55');
      size_t len = size;
      errno = 0;
      int rc = zemdb_host_sysctl(kValue, buf.data(), &len, nullptr, 0);
      const bool longer = value_len > size;
      EXPECT_EQ(rc, longer ? -1 : 0) << value_len << " in " << size;
      EXPECT_EQ(errno, longer ? ENOMEM : 0) << value_len << " in " << size;
      ASSERT_EQ(len, std::min(size, value_len)) << value_len << " in " << size;
      EXPECT_EQ(buf.compare(0, len, value, 0, len), 0);
      EXPECT_EQ(buf[len], '\x55') << value_len << " in " << size;
    }
  }
  // A node, whatever the buffer.
  for (size_t size : {size_t{0}, size_t{16}, size_t{4096}}) {
    std::string buf(size + 1, '\x55');
    size_t len = size;
    errno = 0;
    EXPECT_EQ(zemdb_host_sysctl("hw.product.zem.config.n", buf.data(), &len,
                                nullptr, 0),
              -1);
    EXPECT_EQ(errno, EISDIR) << size;
    EXPECT_EQ(len, size);
    EXPECT_EQ(buf, std::string(size + 1, '\x55'));
  }
  // An empty value fits a buffer of no length.
  ASSERT_EQ(zemdb_host_sysctl(kValue, nullptr, nullptr, "", 0), 0);
  char c = 0x55;
  size_t len = 0;
  EXPECT_EQ(zemdb_host_sysctl(kValue, &c, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(c, 0x55);
}

TEST_F(HostLinuxTest, Write_ResultsAsSysctl) {
  const struct {
    const char *name;
    size_t length;
    int error;
  } cases[] = {
      {kValue, 3, 0},
      {"hw.product.zem.config.n", 3, EISDIR},
      {"hw.product.zem.config.none", 3, ENOENT},
      {"hw..x", 3, ENOENT},
      {"hw.re.zemdb_present", 4, EPERM},
      {kValue, 64 * 1024 + 1, EINVAL},
      {kValue, 0, 0},
  };
  std::string value(64 * 1024 + 1, 'w');
  for (const auto &c : cases) {
    errno = 0;
    int rc = zemdb_host_sysctl(c.name, nullptr, nullptr, value.data(), c.length);
    EXPECT_EQ(rc, c.error ? -1 : 0) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  struct stat sb;
  ASSERT_EQ(stat(st_.tree_path(kValue).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 0);
}

TEST_F(HostLinuxTest, Device_WriteResultIsTheDaemonsAnswer) {
  EXPECT_EQ(record("n", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE, ""), 0);
  EXPECT_EQ(record("v", ZEMDB_ANCHOR_FIRST, 1, "again"), EEXIST);
  EXPECT_EQ(record("x", 3, ZEMDB_TYPE_NODE, ""), EINVAL);
  EXPECT_EQ(record(kValue, 0, 0, "", ZEMDB_ACTION_REMOVE), 0);
  EXPECT_EQ(record(kValue, 0, 0, "", ZEMDB_ACTION_REMOVE), ENOENT);
  // No daemon: the device cannot be opened, names are missing.
  st_.stop();
  EXPECT_EQ(record("n", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE, ""), ENOENT);
  char buf[4];
  size_t len = sizeof(buf);
  EXPECT_EQ(zemdb_host_sysctl("hw.re.zemdb_present", buf, &len, nullptr, 0),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(zemdb_host_sysctl("hw.product.zem.config", nullptr, nullptr, "x", 1),
            -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostLinuxTest, LockFile_IsTheLibrarysUnderTheRoot) {
  int fd = zemdb_host_lock_open(ZEMDB_LOCK_PATH, O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct stat sb;
  EXPECT_EQ(stat(st_.path("var/run/zemdb").c_str(), &sb), 0);
  // Close-on-exec, so that no program the caller runs inherits it.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fd);
}

// A link at the lock file's name is not followed: an O_CREAT open through
// it would make a file wherever its owner chose.
TEST_F(HostLinuxTest, LockFile_LinkAtItsNameIsNotFollowed) {
  const std::string target = st_.path("elsewhere");
  ASSERT_EQ(symlink(target.c_str(), st_.path("var/run/zemdb").c_str()), 0);
  errno = 0;
  EXPECT_EQ(zemdb_host_lock_open(ZEMDB_LOCK_PATH, O_RDONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ELOOP);
  struct stat sb;
  EXPECT_NE(lstat(target.c_str(), &sb), 0);
}

}  // namespace
