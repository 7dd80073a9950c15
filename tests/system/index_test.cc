// index_test.cc: the read index zemdbd publishes and the Linux host's reads
// from it: the same answers as the file read, no torn value, no answer the
// tree no longer gives, and a damaged index that does no harm.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.h"
#include "host.h"
#include "host_linux_index_read.h"
#include "standin/index.h"
#include "standin/layout.h"
#include "index.h"
#include "peer.h"
#include "zemdb_private.h"
#include "own_process.h"
#include "zemdb_standin.h"

namespace {

using zemdb_test::Standin;

constexpr char kBase[] = "hw.product.zem.config";

// One read as the host answers it: the result, errno, *oldlenp and the
// whole buffer afterwards.
struct Answer {
  int rc = 0;
  int error = 0;
  size_t length = 0;
  std::string buffer;
  bool operator==(const Answer &o) const {
    return rc == o.rc && error == o.error && length == o.length &&
           buffer == o.buffer;
  }
};

std::string describe(const Answer &a) {
  return "rc " + std::to_string(a.rc) + " errno " + std::to_string(a.error) +
         " length " + std::to_string(a.length) + " buffer " +
         std::to_string(a.buffer.size()) + " bytes";
}

ZEMDB_OWN_PROCESS_SUITE(IndexTest);

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(st_.start()) << st_.last_error();
    setenv("ZEMDB_ROOT", st_.root().c_str(), 1);
    zemdb_linux_index_unmap();
  }
  void TearDown() override {
    zemdb_linux_index_unmap();
    unsetenv("ZEMDB_ROOT");
  }

  std::string index_path() const {
    return st_.root() + "/" ZEMDBD_INDEX_PATH;
  }

  // A record through the host's device calls: 0 or errno.
  int record(const std::string &name, int anchor, int type,
             const std::string &value = "",
             int action = ZEMDB_ACTION_CREATE) {
    struct zemdb_request r;
    memset(&r, 0, sizeof(r));
    snprintf(r.name, sizeof(r.name), "%s", name.c_str());
    memcpy(r.value, value.data(), value.size());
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
  // Makes attribute key (one component below node n) or node key.
  void make(const std::string &node, const std::string &attribute) {
    ASSERT_EQ(record(node, ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE), 0);
    if (!attribute.empty()) {
      ASSERT_EQ(record(attribute, ZEMDB_ANCHOR_FIRST, 7, "initial"), 0);
    }
  }
  int write(const std::string &name, const std::string &value) {
    return zemdb_host_sysctl(name.c_str(), nullptr, nullptr, value.data(),
                             value.size()) == 0
               ? 0
               : errno;
  }

  // The read through the published file: with no index mapped, the host's
  // next read goes to the file.
  Answer by_file(const char *name, size_t size, bool with_buffer) {
    zemdb_linux_index_unmap();
    return read_with(name, size, with_buffer, [&](void *p, size_t *len) {
      return zemdb_host_sysctl(name, p, len, nullptr, 0);
    });
  }
  // The read through the index, which must answer.
  Answer by_index(const char *name, size_t size, bool with_buffer) {
    EXPECT_TRUE(zemdb_linux_index_map_path(index_path().c_str()));
    Answer a = read_with(name, size, with_buffer, [&](void *p, size_t *len) {
      const char *root = getenv("ZEMDB_ROOT");
      int rc = zemdb_linux_index_read(root, strlen(root), name, p, len);
      EXPECT_NE(rc, -1) << name << ": the index did not answer";
      if (rc > 0) errno = rc;
      return rc == 0 ? 0 : -1;
    });
    zemdb_linux_index_unmap();
    return a;
  }
  template <typename Read>
  Answer read_with(const char *, size_t size, bool with_buffer, Read read) {
    std::string buf(size + 16, '\x5a');
    size_t len = size;
    errno = 0;
    Answer a;
    a.rc = read(with_buffer ? &buf[0] : nullptr, &len);
    a.error = a.rc == 0 ? 0 : errno;
    a.length = len;
    a.buffer = buf;
    return a;
  }

  Standin st_;
};

// Every kind of answer, both ways, on entries made, changed, removed and
// made again through the daemon.
TEST_F(IndexTest, Read_AnswersAsTheFileRead) {
  const std::string n = std::string(kBase) + ".n";
  make("n", "v");
  make("n", "empty");
  make("n", "long");
  make("n", "big");
  make("n", "gone");
  make("n", "again");
  ASSERT_EQ(record("n", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE), 0);
  ASSERT_EQ(record("sub", ZEMDB_ANCHOR_NEXT, ZEMDB_TYPE_NODE), 0);
  ASSERT_EQ(write(n + ".empty", ""), 0);
  ASSERT_EQ(write(n + ".long", std::string(300, 'l')), 0);  // grows in place?
  ASSERT_EQ(write(n + ".long", std::string(20, 's')), 0);   // and shrinks
  std::string big(kZemdbdWriteMax, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(write(n + ".big", big), 0);
  ASSERT_EQ(record(n + ".gone", 0, 0, "", ZEMDB_ACTION_REMOVE), 0);
  ASSERT_EQ(record(n + ".again", 0, 0, "", ZEMDB_ACTION_REMOVE), 0);
  ASSERT_EQ(record("n", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE), 0);
  ASSERT_EQ(record("again", ZEMDB_ANCHOR_NEXT, ZEMDB_TYPE_NODE), 0);

  const std::string names[] = {
      n + ".v", n + ".v.", n + ".empty", n + ".long", n + ".big",
      n + ".gone", n + ".again", n + ".again.", n + ".sub", n, n + ".",
      kBase, "hw", "hw.", "hw.re.zemdb_present", "hw.product.zem.zemdb_rootnode",
      n + ".v.below", n + ".none", n + ".v..", n + "..v", "." + n, ".",
      "", "hw..re", "hw/re", "hw.re/zemdb_present", std::string(255, 'a'),
      std::string(255, 'a') + ".", std::string(256, 'a'),
      n + ".V", "HW", n + ".v" + std::string(1, '\xff'),
  };
  const size_t sizes[] = {0, 1, 4, 7, 19, 20, 21, 256, 299, 511, 512, 513,
                          kZemdbdWriteMax - 1, kZemdbdWriteMax,
                          kZemdbdWriteMax + 1};
  int compared = 0;
  for (const std::string &name : names) {
    for (size_t size : sizes) {
      for (bool with_buffer : {true, false}) {
        Answer file = by_file(name.c_str(), size, with_buffer);
        Answer index = by_index(name.c_str(), size, with_buffer);
        EXPECT_TRUE(file == index)
            << "'" << name << "' size " << size << (with_buffer ? "" : " no buffer")
            << ": file " << describe(file) << ", index " << describe(index);
        compared++;
      }
    }
  }
  // The table holds each answer at least once.
  Answer a = by_file((n + ".big").c_str(), 10, true);
  EXPECT_EQ(a.error, ENOMEM);
  EXPECT_EQ(a.length, 10u);
  EXPECT_EQ(a.buffer.substr(0, 10), big.substr(0, 10));
  EXPECT_EQ(by_file(n.c_str(), 10, true).error, EISDIR);
  EXPECT_EQ(by_file((n + ".gone").c_str(), 10, true).error, ENOENT);
  EXPECT_EQ(by_file((n + ".again").c_str(), 10, true).error, EISDIR);
  EXPECT_EQ(by_file((n + ".big").c_str(), 0, false).length, big.size());
  EXPECT_GT(compared, 900);
}

// Reads through the library's host, many times over: after its first few,
// a process answers from the index, with no descriptor left open.
TEST_F(IndexTest, HostReads_MapTheIndexAndKeepNoDescriptor) {
  make("n", "v");
  const std::string name = std::string(kBase) + ".n.v";
  auto count_fds = [] {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) n++;
    if (d != nullptr) closedir(d);
    return n;
  };
  const int before = count_fds();
  for (int i = 0; i < 20; i++) {
    char buf[300];
    size_t len = sizeof(buf);
    ASSERT_EQ(zemdb_host_sysctl(name.c_str(), buf, &len, nullptr, 0), 0);
    ASSERT_EQ(len, 256u);
    EXPECT_EQ(std::string(buf, 7), "initial");
  }
  EXPECT_EQ(count_fds(), before);
  // The index is mapped now.
  std::string maps = zemdb_test::read_file("/proc/self/maps");
  EXPECT_NE(maps.find(index_path()), std::string::npos);
  // A changed value reads at once, from the mapping.
  ASSERT_EQ(write(name, "changed"), 0);
  char buf[64];
  size_t len = sizeof(buf);
  ASSERT_EQ(zemdb_host_sysctl(name.c_str(), buf, &len, nullptr, 0), 0);
  EXPECT_EQ(std::string(buf, len), "changed");

  // A forked child keeps the mapping; a program it execs does not have it.
  pid_t child = fork();
  if (child == 0) {
    char b[64];
    size_t l = sizeof(b);
    int ok = zemdb_host_sysctl(name.c_str(), b, &l, nullptr, 0) == 0 &&
             std::string(b, l) == "changed" &&
             zemdb_test::read_file("/proc/self/maps").find(
                 "/" ZEMDBD_INDEX_PATH) != std::string::npos;
    if (!ok) _exit(1);
    execl("/bin/grep", "grep", "-c", "/" ZEMDBD_INDEX_PATH, "/proc/self/maps",
          static_cast<char *>(nullptr));
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // grep found nothing: exit status 1 after the child's own checks passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// A user who may not change the database reads from the index too: it is
// as world-readable as the tree.
TEST_F(IndexTest, UnprivilegedReader_MapsTheIndex) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  make("n", "v");
  const std::string name = std::string(kBase) + ".n.v";
  const std::string path = index_path();
  int status = st_.run(
      [&] {
        for (int i = 0; i < 12; i++) {
          char buf[300];
          size_t len = sizeof(buf);
          if (zemdb_host_sysctl(name.c_str(), buf, &len, nullptr, 0) != 0 ||
              len != 256 || memcmp(buf, "initial", 7) != 0)
            return 1;
        }
        return zemdb_test::read_file("/proc/self/maps").find(path) !=
                       std::string::npos
                   ? 0
                   : 2;
      },
      zemdb_test::Privilege::kUnprivileged);
  EXPECT_EQ(status, 0);
}

// A process that mapped the index reads as the tree does across a clean
// stop (missing), a restart with other built-ins, and a killed daemon's
// successor.
TEST_F(IndexTest, MappedReader_FollowsStopsAndRestarts) {
  auto present = [] {
    int32_t v = -1;
    size_t len = sizeof(v);
    if (zemdb_host_sysctl("hw.re.zemdb_present", &v, &len, nullptr, 0) != 0)
      return -errno;
    return static_cast<int>(v);
  };
  for (int i = 0; i < 10; i++) ASSERT_EQ(present(), 1);
  ASSERT_NE(zemdb_test::read_file("/proc/self/maps").find(index_path()),
            std::string::npos);

  ASSERT_EQ(st_.stop(), 0);
  EXPECT_EQ(present(), -ENOENT);
  EXPECT_EQ(present(), -ENOENT);

  zemdb_test::DaemonOptions absent;
  absent.args = {"--absent"};
  ASSERT_TRUE(st_.start(absent)) << st_.last_error();
  for (int i = 0; i < 10; i++) ASSERT_EQ(present(), 0);
  ASSERT_NE(zemdb_test::read_file("/proc/self/maps").find(index_path()),
            std::string::npos);

  // Killed: its index still answers as its tree does; its successor's
  // built-ins read at once.
  st_.kill();
  EXPECT_EQ(present(), 0);
  ASSERT_TRUE(st_.start()) << st_.last_error();
  EXPECT_EQ(present(), 1);
}

// A daemon killed after it changed the tree and before its index held the
// change leaves the index behind the tree: readers must read the tree.  The
// window is open only while a change is being made, and closed after every
// answer.
TEST_F(IndexTest, KilledInTheMiddleOfAChange_ReadsTheTree) {
  make("n", "v");
  const std::string name = std::string(kBase) + ".n.v";
  auto changing = [this] {
    zemdb_index_header h;
    std::string bytes = zemdb_test::read_file(index_path());
    memcpy(&h, bytes.data(), sizeof(h));
    return h.changing;
  };
  const uint64_t before = changing();
  EXPECT_EQ(before % 2, 0u);
  ASSERT_EQ(write(name, "second"), 0);
  EXPECT_EQ(changing() % 2, 0u) << "the window stays open after the answer";
  EXPECT_GT(changing(), before) << "a change made outside the window";

  ASSERT_TRUE(zemdb_linux_index_map_path(index_path().c_str()));
  char buf[64];
  size_t len = sizeof(buf);
  const char *root = getenv("ZEMDB_ROOT");
  ASSERT_EQ(zemdb_linux_index_read(root, strlen(root), name.c_str(), buf, &len),
            0);
  ASSERT_EQ(std::string(buf, len), "second");

  // As the daemon would have left it, killed between the two steps.
  st_.kill();
  int fd = open(index_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void *p = mmap(nullptr, sizeof(zemdb_index_header), PROT_READ | PROT_WRITE,
                 MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(p, MAP_FAILED);
  static_cast<zemdb_index_header *>(p)->changing = before + 3;
  munmap(p, sizeof(zemdb_index_header));
  const std::string file =
      st_.root() + "/" ZEMDBD_TREE_DIR "/hw/product/zem/config/n/v";
  fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "third", 5), 5);
  close(fd);

  len = sizeof(buf);
  EXPECT_EQ(zemdb_linux_index_read(root, strlen(root), name.c_str(), buf, &len),
            -1)
      << "answered from an index the tree is ahead of";
  EXPECT_EQ(len, sizeof(buf)) << "the caller's length is not given back";
  zemdb_linux_index_unmap();
  for (int i = 0; i < 20; i++) {
    len = sizeof(buf);
    ASSERT_EQ(zemdb_host_sysctl(name.c_str(), buf, &len, nullptr, 0), 0);
    ASSERT_EQ(std::string(buf, len), "third") << "read " << i;
  }
}

// Enough changes that the index is made anew several times (new values go
// to new room): every read in between answers as the tree does.
TEST_F(IndexTest, ManyChanges_ReadAsTheTreeAcrossRebuilds) {
  make("d", "");
  const std::string n = std::string(kBase) + ".d.x";
  const std::string before = zemdb_test::read_file(index_path()).substr(0, 16);
  for (int i = 0; i < 6000; i++) {
    ASSERT_EQ(record("d", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE), 0) << i;
    ASSERT_EQ(record("x", ZEMDB_ANCHOR_FIRST, 1, "v" + std::to_string(i)), 0)
        << i;
    char buf[300];
    size_t len = sizeof(buf);
    ASSERT_EQ(zemdb_host_sysctl(n.c_str(), buf, &len, nullptr, 0), 0)
        << i << ": " << strerror(errno);
    ASSERT_EQ(std::string(buf), "v" + std::to_string(i));
    ASSERT_EQ(record(n, 0, 0, "", ZEMDB_ACTION_REMOVE), 0) << i;
    len = sizeof(buf);
    ASSERT_EQ(zemdb_host_sysctl(n.c_str(), buf, &len, nullptr, 0), -1) << i;
    ASSERT_EQ(errno, ENOENT) << i;
  }
  ASSERT_NE(zemdb_test::read_file("/proc/self/maps").find(index_path()),
            std::string::npos);
  // The index was made anew on the way, and is live.
  const std::string after = zemdb_test::read_file(index_path()).substr(0, 16);
  EXPECT_NE(before.substr(8, 8), after.substr(8, 8));
  EXPECT_NE(after.substr(8, 8), std::string(8, '\0'));
}

// A process reads from the indexes of the system it mapped first: once a
// link on the way to its root leads to another system, and the first
// system's index is retired, its reads go to the other system's files.
TEST_F(IndexTest, RootLinkPointedElsewhere_ReadsTheFilesOfTheOtherSystem) {
  Standin other;
  ASSERT_TRUE(other.start()) << other.last_error();
  char dir[] = "/tmp/zemdb-index-link.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/root";
  ASSERT_EQ(symlink(st_.root().c_str(), link.c_str()), 0);
  setenv("ZEMDB_ROOT", link.c_str(), 1);
  ASSERT_EQ(record("only", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE), 0);
  const std::string name = std::string(kBase) + ".only";
  for (int i = 0; i < 10; i++) {
    char b[16];
    size_t l = sizeof(b);
    ASSERT_EQ(zemdb_host_sysctl(name.c_str(), b, &l, nullptr, 0), -1);
    ASSERT_EQ(errno, EISDIR);
  }
  ASSERT_NE(zemdb_test::read_file("/proc/self/maps").find(index_path()),
            std::string::npos);
  // The link leads to the other system; this one stops.
  const std::string next = link + ".next";
  ASSERT_EQ(symlink(other.root().c_str(), next.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
  ASSERT_EQ(st_.stop(), 0);
  for (int i = 0; i < 20; i++) {
    char b[16];
    size_t l = sizeof(b);
    EXPECT_EQ(zemdb_host_sysctl(name.c_str(), b, &l, nullptr, 0), -1) << i;
    EXPECT_EQ(errno, ENOENT) << i;  // the other system has no such node
  }
  EXPECT_EQ(zemdb_test::read_file("/proc/self/maps").find("/var/run/zemdbd/index"),
            std::string::npos);
  unlink(link.c_str());
  rmdir(dir);
}

// Another process rewrites one entry of the index without pause, between
// two values of different lengths; a million reads see one or the other,
// whole.
TEST_F(IndexTest, EntryRewrittenWithoutPause_NeverReadsTorn) {
  ASSERT_EQ(st_.stop(), 0);
  // The daemon's index code, in this process's own root and database.
  ZemdbdOptions o;
  o.root = st_.root();
  std::string error;
  std::unique_ptr<ZemdbdDb> db = ZemdbdDb::open(o, &error);
  ASSERT_TRUE(db) << error;
  ZemdbdIndex index(db->root_fd());
  ASSERT_TRUE(index.build(*db));
  const std::string name = "hw.product.zem.zemdb_rootnode";
  const std::string a(40, 'a'), b(3000, 'b');
  ZemdbdSender sender;
  index.changed(ZemdbdChange{ZemdbdChange::kValueChanged, name, 0, a.data(),
                             a.size(), sender});
  pid_t writer = fork();
  if (writer == 0) {
    for (unsigned long i = 0;; i++) {
      const std::string &v = (i & 1) ? b : a;
      index.changed(ZemdbdChange{ZemdbdChange::kValueChanged, name, 0,
                                 v.data(), v.size(), sender});
    }
  }
  ASSERT_TRUE(zemdb_linux_index_map_path(index_path().c_str()));
  const char *root = st_.root().c_str();
  const size_t rlen = st_.root().size();
  long torn = 0, fallbacks = 0, as = 0, bs = 0;
  static char buf[4096];
  for (long i = 0; i < 1000000; i++) {
    size_t len = sizeof(buf);
    // Nothing but the value answered may land in the buffer: a caller of
    // zemdb_get_value does not learn the length.
    memset(buf, 0, 64);
    int rc = zemdb_linux_index_read(root, rlen, name.c_str(), buf, &len);
    if (rc == -1) {
      // Its retry limit met, or the index replaced by a larger one (new
      // values go to new room): the host would read the file, and map the
      // new index.
      fallbacks++;
      zemdb_linux_index_map_path(index_path().c_str());
      continue;
    }
    if (rc != 0) {
      torn++;
      continue;
    }
    const char c = len == a.size() ? 'a' : len == b.size() ? 'b' : 0;
    bool whole = c != 0;
    for (size_t j = 0; whole && j < len; j++) whole = buf[j] == c;
    if (c == 'a' && buf[len] != 0) whole = false;
    if (!whole) torn++;
    (c == 'a' ? as : bs)++;
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(torn, 0);
  // Both values were seen: the writer did write while the reads ran.
  EXPECT_GT(as, 0);
  EXPECT_GT(bs, 0);
  RecordProperty("fallbacks", std::to_string(fallbacks));
  // Against a writer that never pauses, a read often meets its retry limit
  // and goes to the file; still, the index answers many.
  EXPECT_GT(1000000 - fallbacks, 10000);
  printf("torn %ld, answered by the index %ld (%ld a, %ld b), by the file "
         "%ld\n", torn, as + bs, as, bs, fallbacks);
}

// A read that the index gives back to the file read (-1: the tree changed
// while it looked) leaves the caller's buffer as it was.  The file read then
// copies the value of now, which may be shorter than what the index saw:
// a caller of zemdb_get_value does not learn the length, and would take the
// rest of the older value for part of the new one.
TEST_F(IndexTest, ReadGivenBackToTheFile_LeavesTheBufferUntouched) {
  ASSERT_EQ(st_.stop(), 0);
  ZemdbdOptions o;
  o.root = st_.root();
  std::string error;
  std::unique_ptr<ZemdbdDb> db = ZemdbdDb::open(o, &error);
  ASSERT_TRUE(db) << error;
  ZemdbdIndex index(db->root_fd());
  ASSERT_TRUE(index.build(*db));
  const std::string name = "hw.product.zem.zemdb_rootnode";
  const std::string a(40, 'a'), b(300, 'b');
  ZemdbdSender sender;
  pid_t writer = fork();
  if (writer == 0) {
    // Each change as the database makes it: the window opens, the index
    // takes the value, the window closes.
    for (unsigned long i = 0;; i++) {
      const std::string &v = (i & 1) ? b : a;
      index.changing();
      index.changed(ZemdbdChange{ZemdbdChange::kValueChanged, name, 0,
                                 v.data(), v.size(), sender});
      index.settled();
    }
  }
  ASSERT_TRUE(zemdb_linux_index_map_path(index_path().c_str()));
  const char *root = st_.root().c_str();
  const size_t rlen = st_.root().size();
  long touched = 0, given_back = 0;
  static char buf[512];
  for (long i = 0; i < 1000000; i++) {
    size_t len = sizeof(buf);
    memset(buf, 0, b.size());
    const int rc = zemdb_linux_index_read(root, rlen, name.c_str(), buf, &len);
    if (rc != -1) continue;
    given_back++;
    if (len != sizeof(buf) || buf[0] != 0 || buf[a.size() - 1] != 0 ||
        buf[b.size() - 1] != 0)
      touched++;
    zemdb_linux_index_map_path(index_path().c_str());
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(touched, 0) << "of " << given_back << " reads given back";
  EXPECT_GT(given_back, 0) << "the window was never met: no read tested";
}

// Whatever the file holds, a reader reads inside its mapping only and
// answers at worst wrongly: each field of a real index, damaged.
// Entries no daemon makes, put in the tree while it was stopped: each is
// named once at start and passed by alike on every path (file reads, the
// index, a dump), and the rest is served: a damaged type code as type 0.
TEST_F(IndexTest, ForeignEntries_AreNamedOnce_LeftOutAlike_TheRestServed) {
  for (const char *a : {"v", "b", "c", "d"}) make("n", a);
  st_.kill();  // the tree stays where it is published
  const std::string dir = st_.tree_path(std::string(kBase) + ".n");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  const std::string sock_path = dir + "/sock";
  ASSERT_LT(sock_path.size(), sizeof(sun.sun_path));
  memcpy(sun.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
  close(sock);
  ASSERT_EQ(unlink((dir + "/.zemdbd-type.b").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/.zemdbd-type.b").c_str(), 0755), 0);
  for (const auto &[side, text] : {std::pair<const char *, const char *>{"c", ""},
                                   {"d", "300\n"}}) {
    // Files in place of the daemon's links, as an older daemon's.
    ASSERT_EQ(unlink((dir + "/.zemdbd-type." + side).c_str()), 0);
    int fd = open((dir + "/.zemdbd-type." + side).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
  }
  ASSERT_TRUE(st_.start()) << st_.last_error();
  zemdb_linux_index_unmap();

  const std::string log = zemdb_test::read_file(st_.log_path());
  const std::string n = std::string(kBase) + ".n";
  for (const std::string &named :
       {n + ".fifo: a FIFO", n + ".sock: a socket", n + ".b: its type code's entry",
        n + ".c: its type code's entry", n + ".d: its type code's entry"}) {
    const size_t at = log.find(named);
    EXPECT_NE(at, std::string::npos) << named << " in:\n" << log;
    EXPECT_EQ(log.find(named, at + 1), std::string::npos) << named << " twice:\n" << log;
  }
  EXPECT_EQ(log.find("reads go through the tree"), std::string::npos) << log;
  struct stat sb;
  ASSERT_EQ(stat(index_path().c_str(), &sb), 0) << "no index";
  for (const std::string &name : {n + ".fifo", n + ".sock", n + ".b", n + ".c", n + ".d", n + ".v"}) {
    for (bool with_buffer : {true, false}) {
      Answer file = by_file(name.c_str(), 300, with_buffer);
      Answer index = by_index(name.c_str(), 300, with_buffer);
      EXPECT_TRUE(file == index) << name << ": file " << describe(file)
                                 << ", index " << describe(index);
    }
  }
  EXPECT_EQ(by_file((n + ".fifo").c_str(), 300, true).error, ENOENT);
  EXPECT_EQ(by_file((n + ".sock").c_str(), 300, true).error, ENOENT);
  EXPECT_EQ(by_file((n + ".b").c_str(), 300, true).rc, 0);
  std::string dump;
  ASSERT_TRUE(st_.daemon().dump(&dump)) << st_.last_error();
  const std::string value = "\"initial\"";
  EXPECT_EQ(dump, "node n\nattr n.b 0 256 " + value + "\nattr n.c 0 256 " + value +
                      "\nattr n.d 0 256 " + value + "\nattr n.v 7 256 " + value + "\n");
}

TEST_F(IndexTest, DamagedIndex_IsReadInsideTheMappingOnly) {
  make("n", "v");
  const std::string good = zemdb_test::read_file(index_path());
  ASSERT_GE(good.size(), sizeof(zemdb_index_header));
  const std::string copy = st_.root() + "/damaged";
  zemdb_index_header h;
  memcpy(&h, good.data(), sizeof(h));
  struct Damage {
    const char *what;
    std::function<void(std::string &)> apply;
  };
  auto field = [](size_t offset, uint64_t v, size_t width) {
    return [=](std::string &s) { memcpy(&s[offset], &v, width); };
  };
  const Damage damages[] = {
      {"truncated to the header", [](std::string &s) { s.resize(sizeof(zemdb_index_header)); }},
      {"truncated in the heap", [](std::string &s) { s.resize(s.size() - 100); }},
      {"huge slot count", field(offsetof(zemdb_index_header, slot_count), 1u << 31, 4)},
      {"slot count not a power of two", field(offsetof(zemdb_index_header, slot_count), 3, 4)},
      {"slots beyond the file", field(offsetof(zemdb_index_header, slots_offset), 1ull << 40, 8)},
      {"slots misaligned", field(offsetof(zemdb_index_header, slots_offset), h.slots_offset + 4, 8)},
      {"heap beyond the file", field(offsetof(zemdb_index_header, heap_size), 1ull << 40, 8)},
      {"every slot taken by another name", [h](std::string &s) {
         for (uint32_t i = 0; i < h.slot_count; i++) {
           zemdb_index_entry e;
           memset(&e, 0, sizeof(e));
           e.name_length = 1;
           e.kind = ZEMDB_INDEX_NODE;
           memcpy(&s[h.slots_offset + i * sizeof(e)], &e, sizeof(e));
         }
       }},
      {"values and names beyond the heap", [h](std::string &s) {
         for (uint32_t i = 0; i < h.slot_count; i++) {
           zemdb_index_entry e;
           size_t at = h.slots_offset + i * sizeof(e);
           memcpy(&e, &s[at], sizeof(e));
           if (e.name_length == 0) continue;
           e.value_offset = 0xfffffff0u;
           e.value_length = 0x100;
           if (i % 2) e.name_offset = 0xffffff00u;
           memcpy(&s[at], &e, sizeof(e));
         }
       }},
      {"sequence odd forever", [h](std::string &s) {
         for (uint32_t i = 0; i < h.slot_count; i++) {
           uint32_t v = 1;
           memcpy(&s[h.slots_offset + i * sizeof(zemdb_index_entry)], &v, 4);
         }
       }},
  };
  const std::string n = std::string(kBase) + ".n.v";
  for (const Damage &d : damages) {
    std::string bad = good;
    d.apply(bad);
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bad.data(), bad.size()),
              static_cast<ssize_t>(bad.size()));
    close(fd);
    if (!zemdb_linux_index_map_path(copy.c_str())) continue;  // refused whole
    for (const std::string &name :
         {n, std::string("hw.re.zemdb_present"), std::string(kBase),
          std::string("no.such")}) {
      char buf[512];
      size_t len = sizeof(buf);
      int rc = zemdb_linux_index_read("", 0, name.c_str(), buf, &len);
      EXPECT_TRUE(rc == -1 || rc == 0 || rc == ENOENT || rc == EISDIR ||
                  rc == ENOMEM)
          << d.what << ": " << rc;
      EXPECT_LE(len, sizeof(buf)) << d.what;
    }
    zemdb_linux_index_unmap();
  }
}

}  // namespace
