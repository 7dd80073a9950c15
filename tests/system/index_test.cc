// index_test.cc: the read index zemdbd publishes and the Linux host's reads
// from it: the same answers as the file read, no torn value, no answer the
// tree no longer gives, and a damaged index that does no harm.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>
#include <dirent.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.h"
#include "host.h"
#include "standin/index_read.h"
#include "standin/index.h"
#include "standin/layout.h"
#include "standin/pass_fd.h"
#include "standin/wire.h"
#include "index.h"
#include "peer.h"
#include "self_sender.h"
#include "zemdb_private.h"
#include "own_process.h"
#include "zemdb_standin.h"

namespace {

using zemdb_test::Standin;

constexpr char kBase[] = "hw.product.zem.config";

// A case's name for its test: its what, with '_' for what is no letter or
// digit.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char *p = info.param.what; *p; p++)
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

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

// A read through the library's host as a program makes it: the value, or
// "errno N".
std::string host_read(const std::string &name) {
  char buf[512];
  size_t len = sizeof(buf);
  if (zemdb_host_sysctl(name.c_str(), buf, &len, nullptr, 0) != 0)
    return "errno " + std::to_string(errno);
  return std::string(buf, len);
}
// The lines of /proc/self/maps that map an index of zemdbd.
std::vector<std::string> index_mappings() {
  std::vector<std::string> out;
  std::string maps = zemdb_test::read_file("/proc/self/maps");
  size_t at = 0;
  while (at < maps.size()) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    std::string line = maps.substr(at, end - at);
    if (line.find("zemdbd/index") != std::string::npos ||
        line.find("zemdbd-index") != std::string::npos)
      out.push_back(line);
    at = end + 1;
  }
  return out;
}
bool maps_an_index() { return !index_mappings().empty(); }
// Reads name often enough that the process answers from an index.
void map_by_reading(const std::string &name) {
  for (int i = 0; i < 12; i++) host_read(name);
  ASSERT_TRUE(maps_an_index()) << "no index mapped after 12 reads";
}
// Every way to reach the index files of the daemon of pid under root: the
// path where an earlier daemon kept one, if there is a file, and the
// daemon's own descriptors of one.
// The /proc paths of the descriptors of process pid whose link holds mark,
// in order, until fn returns true for one.
void for_each_fd_of(pid_t pid, const char *mark,
                    const std::function<bool(const std::string &)> &fn) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  while (d != nullptr) {
    struct dirent *e = readdir(d);
    if (e == nullptr) break;
    char link[4096];
    const std::string fd = fds + "/" + e->d_name;
    ssize_t n = readlink(fd.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (strstr(link, mark) != nullptr && fn(fd)) break;
  }
  if (d != nullptr) closedir(d);
}
std::vector<std::string> index_files(const std::string &root, pid_t pid) {
  std::vector<std::string> out;
  const std::string path = root + "/" ZEMDBD_LEFT_INDEX_PATH;
  if (zemdb_test::exists(path)) out.push_back(path);
  if (pid <= 0) return out;
  for (const char *mark : {"zemdbd/index", ZEMDB_INDEX_MEMFD_NAME})
    for_each_fd_of(pid, mark, [&](const std::string &fd) {
      out.push_back(fd);
      return false;
    });
  return out;
}
std::vector<std::string> index_files(const Standin &s) {
  return index_files(s.root(), s.pid());
}
// Where the live index of the daemon of pid under root can be opened
// ("" when it has none).
std::string live_index_file(const std::string &root, pid_t pid) {
  for (const std::string &f : index_files(root, pid)) {
    std::string bytes = zemdb_test::read_file(f);
    zemdb_index_header h;
    if (bytes.size() < sizeof(h)) continue;
    memcpy(&h, bytes.data(), sizeof(h));
    if (h.magic == ZEMDB_INDEX_MAGIC && h.generation != 0) return f;
  }
  return "";
}
std::string live_index_file(const Standin &s) {
  return live_index_file(s.root(), s.pid());
}
// Maps, by path, the live index that process pid holds; false when it
// holds none.  Reads only the headers, so that it is cheap to call often.
bool map_live_index_of(pid_t pid) {
  bool mapped = false;
  for_each_fd_of(pid, ZEMDB_INDEX_MEMFD_NAME, [&](const std::string &fd) {
    return mapped = zemdb_linux_index_map_path(fd.c_str());
  });
  return mapped;
}
// A child that runs step over and over until it is killed or this process
// ends: a test that stops at a failed assertion leaves no writer spinning
// (which would also keep CTest's pipe open until its timeout).  Returns
// once the child has made its first step; -1 if it could not.
pid_t fork_repeating(const std::function<void()> &step) {
  int started[2];
  if (pipe2(started, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(started[0]);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    step();
    if (::write(started[1], "s", 1) != 1) _exit(1);
    close(started[1]);
    for (;;) step();
  }
  close(started[1]);
  char c;
  const bool ok = child > 0 && read(started[0], &c, 1) == 1;
  close(started[0]);
  if (!ok && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return ok ? child : -1;
}
// Reads race a writer at least a million times, and on until what they
// look for has been seen (or 30 s have passed): on a loaded machine the
// writer may share the reader's processor, and then it runs in slices that
// a million reads can miss.
class ReadsAgainstAWriter {
 public:
  bool more(long done, bool seen) {
    if (done < 1000000) return true;
    if (seen) return false;
    return std::chrono::steady_clock::now() < deadline_;
  }

 private:
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
};
// The bytes of the index the daemon of s serves now.
std::string live_index_bytes(const Standin &s) {
  const std::string f = live_index_file(s);
  return f.empty() ? "" : zemdb_test::read_file(f);
}
// Puts bytes at the index's path under the root of s as cp and mv would:
// a new file renamed over whatever is there.
void plant_index(const Standin &s, const std::string &bytes) {
  const std::string path = s.root() + "/" ZEMDBD_LEFT_INDEX_PATH;
  const std::string temp = path + ".planted";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
  ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0) << strerror(errno);
}
ZEMDB_OWN_PROCESS_SUITE(IndexTest);

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(st_.start()) << st_.last_error();
    ASSERT_TRUE(st_.wait_for_index());
    setenv("ZEMDB_ROOT", st_.root().c_str(), 1);
    zemdb_linux_index_unmap();
  }
  void TearDown() override {
    zemdb_linux_index_unmap();
    unsetenv("ZEMDB_ROOT");
  }

  // Where this process can open the daemon's live index.
  std::string index_path() const { return live_index_file(st_); }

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
  EXPECT_TRUE(maps_an_index());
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
             std::string(b, l) == "changed" && maps_an_index();
    if (!ok) _exit(1);
    execl("/bin/grep", "grep", "-c", ZEMDB_INDEX_MEMFD_NAME, "/proc/self/maps",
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
  int status = st_.run(
      [&] {
        for (int i = 0; i < 12; i++) {
          char buf[300];
          size_t len = sizeof(buf);
          if (zemdb_host_sysctl(name.c_str(), buf, &len, nullptr, 0) != 0 ||
              len != 256 || memcmp(buf, "initial", 7) != 0)
            return 1;
        }
        return maps_an_index() ? 0 : 2;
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
  ASSERT_TRUE(maps_an_index());

  ASSERT_EQ(st_.stop(), 0);
  EXPECT_EQ(present(), -ENOENT);
  EXPECT_EQ(present(), -ENOENT);

  zemdb_test::DaemonOptions absent;
  absent.args = {"--absent"};
  ASSERT_TRUE(st_.start(absent)) << st_.last_error();
  ASSERT_TRUE(st_.wait_for_index());
  for (int i = 0; i < 10; i++) ASSERT_EQ(present(), 0);
  ASSERT_TRUE(maps_an_index());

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
// answer; an index whose window is open does not answer, and neither does
// one whose daemon died, whatever its window says.
TEST_F(IndexTest, KilledInTheMiddleOfAChange_ReadsTheTree) {
  make("n", "v");
  const std::string name = std::string(kBase) + ".n.v";
  auto header = [this] {
    zemdb_index_header h;
    std::string bytes = zemdb_test::read_file(index_path());
    memcpy(&h, bytes.data(), sizeof(h));
    return h;
  };
  const uint64_t before = header().changing;
  EXPECT_EQ(before % 2, 0u);
  ASSERT_EQ(write(name, "second"), 0);
  EXPECT_EQ(header().changing % 2, 0u) << "the window stays open after the answer";
  EXPECT_GT(header().changing, before) << "a change made outside the window";

  ASSERT_TRUE(zemdb_linux_index_map_path(index_path().c_str()));
  char buf[64];
  size_t len = sizeof(buf);
  const char *root = getenv("ZEMDB_ROOT");
  ASSERT_EQ(zemdb_linux_index_read(root, strlen(root), name.c_str(), buf, &len),
            0);
  ASSERT_EQ(std::string(buf, len), "second");

  // A copy as the daemon would leave it between the two steps, had it
  // lived on: with the window open, and closed.
  std::string bytes = zemdb_test::read_file(index_path());
  const std::string copy = st_.root() + "/copy";
  auto map_copy = [&](uint64_t window) {
    zemdb_index_header h;
    memcpy(&h, bytes.data(), sizeof(h));
    h.changing = window;
    memcpy(&bytes[0], &h, sizeof(h));
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
    zemdb_linux_index_unmap();
    return zemdb_linux_index_map_path(copy.c_str());
  };
  ASSERT_TRUE(map_copy(before + 3));
  len = sizeof(buf);
  EXPECT_EQ(zemdb_linux_index_read(root, strlen(root), name.c_str(), buf, &len),
            -1)
      << "answered from an index whose window is open";
  EXPECT_EQ(len, sizeof(buf)) << "the caller's length is not given back";
  ASSERT_TRUE(map_copy(before + 4));
  len = sizeof(buf);
  EXPECT_EQ(zemdb_linux_index_read(root, strlen(root), name.c_str(), buf, &len),
            0);

  // Killed, its window closed: the tree is ahead of it all the same.
  ASSERT_TRUE(zemdb_linux_index_map_path(index_path().c_str()));
  st_.kill();
  const std::string file =
      st_.root() + "/" ZEMDBD_TREE_DIR "/hw/product/zem/config/n/v";
  int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "third", 5), 5);
  close(fd);
  len = sizeof(buf);
  EXPECT_EQ(zemdb_linux_index_read(root, strlen(root), name.c_str(), buf, &len),
            -1)
      << "answered from the index of a daemon that died";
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
  ASSERT_TRUE(maps_an_index());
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
  ASSERT_TRUE(maps_an_index());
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
  EXPECT_FALSE(maps_an_index()) << "another system's index is used";
  unlink(link.c_str());
  rmdir(dir);
}

// For a build in this process: stops the daemon of st, opens its database
// here, and gives a sender that may write (this process).
void open_in_process(Standin &st, std::unique_ptr<ZemdbdDb> *db,
                     ZemdbdSender *sender) {
  ASSERT_EQ(st.stop(), 0);
  ZemdbdOptions o;
  o.root = st.root();
  std::string error;
  *db = ZemdbdDb::open(o, &error);
  ASSERT_TRUE(*db) << error;
  *sender = self();
}

// The daemon's index code, in this process, built on the database of st
// opened here (open_in_process) and served.
void serve_in_process(Standin &st, std::unique_ptr<ZemdbdDb> *db,
                      ZemdbdSender *sender,
                      std::unique_ptr<ZemdbdIndex> *index) {
  ASSERT_NO_FATAL_FAILURE(open_in_process(st, db, sender));
  *index = std::make_unique<ZemdbdIndex>((*db)->root_fd());
  ASSERT_TRUE((*index)->build(**db));
  (*index)->serve();
}

// Another process rewrites one entry of the index without pause, between
// two values of different lengths; a million reads see one or the other,
// whole.
TEST_F(IndexTest, EntryRewrittenWithoutPause_NeverReadsTorn) {
  std::unique_ptr<ZemdbdDb> db;
  ZemdbdSender sender;
  std::unique_ptr<ZemdbdIndex> served;
  ASSERT_NO_FATAL_FAILURE(serve_in_process(st_, &db, &sender, &served));
  ZemdbdIndex &index = *served;
  const std::string name = "hw.product.zem.zemdb_rootnode";
  const std::string a(40, 'a'), b(3000, 'b');
  index.changed(ZemdbdChange{ZemdbdChange::kValueChanged, name, 0, a.data(),
                             a.size(), sender});
  // Mapped before the writer starts: it soon replaces this index with a
  // larger one (retired, so no longer to be mapped), which the reads below
  // look for in the writer's descriptors.
  ASSERT_TRUE(map_live_index_of(getpid()));
  unsigned long changes = 0;
  const pid_t writer = fork_repeating([&] {
    const std::string &v = (changes++ & 1) ? b : a;
    index.changed(ZemdbdChange{ZemdbdChange::kValueChanged, name, 0, v.data(),
                               v.size(), sender});
  });
  ASSERT_GT(writer, 0);
  const char *root = st_.root().c_str();
  const size_t rlen = st_.root().size();
  long torn = 0, fallbacks = 0, as = 0, bs = 0, reads = 0;
  static char buf[4096];
  for (ReadsAgainstAWriter race; race.more(reads, as > 0 && bs > 0); reads++) {
    size_t len = sizeof(buf);
    // Nothing but the value answered may land in the buffer: a caller of
    // zemdb_get_value does not learn the length.
    memset(buf, 0, 64);
    int rc = zemdb_linux_index_read(root, rlen, name.c_str(), buf, &len);
    if (rc == -1) {
      // Its retry limit met, or the index replaced by a larger one (new
      // values go to new room): the host would read the file, and ask for
      // the new index, which the writer holds.
      fallbacks++;
      map_live_index_of(writer);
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
  EXPECT_GT(reads - fallbacks, 10000);
  printf("%ld reads: torn %ld, answered by the index %ld (%ld a, %ld b), by "
         "the file %ld\n", reads, torn, as + bs, as, bs, fallbacks);
}

// Another process makes new names without pause, so that its index is
// made anew again and again as it grows (each keeping the heap of the one
// before, its slots placed anew); reads of names made before each read
// find each one's own value, whole, or go to the file: never another
// name's value, nor a name missing.
TEST_F(IndexTest, IndexGrownWhileRead_EveryNameMadeReadsItsOwnValue) {
  std::unique_ptr<ZemdbdDb> db;
  ZemdbdSender sender;
  std::unique_ptr<ZemdbdIndex> served;
  ASSERT_NO_FATAL_FAILURE(serve_in_process(st_, &db, &sender, &served));
  ZemdbdIndex &index = *served;
  // How many the writer has made, in memory both processes share.
  void *shared = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  uint64_t *made = static_cast<uint64_t *>(shared);
  auto name_of = [](uint64_t i) {
    return std::string(kBase) + ".grown.a" + std::to_string(i);
  };
  auto value_of = [](uint64_t i) {
    return "v" + std::to_string(i * 7919) + std::string(i % 41, 'x');
  };
  ASSERT_TRUE(map_live_index_of(getpid()));
  uint64_t next = 0;
  const pid_t writer = fork_repeating([&] {
    if (next >= 200000) return;  // enough: it reads as it is from then on
    const std::string n = name_of(next), v = value_of(next);
    index.changed(ZemdbdChange{ZemdbdChange::kAttributeMade, n, 1, v.data(),
                               v.size(), sender});
    __atomic_store_n(made, ++next, __ATOMIC_RELEASE);
  });
  ASSERT_GT(writer, 0);
  const char *root = st_.root().c_str();
  const size_t rlen = st_.root().size();
  long wrong = 0, fallbacks = 0, reads = 0;
  uint64_t seen = 0, x = 88172645463325252ull;
  std::string first_wrong;
  // Past 30,000 names the index has been made anew more than a dozen times
  // (it grows by half each time).
  for (ReadsAgainstAWriter race; race.more(reads, seen >= 30000); reads++) {
    seen = __atomic_load_n(made, __ATOMIC_ACQUIRE);
    if (seen == 0) continue;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const uint64_t i = x % seen;
    const std::string name = name_of(i);
    char buf[128];
    size_t len = sizeof(buf);
    const int rc = zemdb_linux_index_read(root, rlen, name.c_str(), buf, &len);
    if (rc == -1) {
      // Retired: the host would ask for the new index, which the writer
      // holds.
      fallbacks++;
      map_live_index_of(writer);
      continue;
    }
    if (rc != 0 || std::string(buf, len) != value_of(i)) {
      if (wrong++ == 0)
        first_wrong = name + ": " +
                      (rc != 0 ? "errno " + std::to_string(rc)
                               : "\"" + std::string(buf, len) + "\"");
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  munmap(shared, sizeof(uint64_t));
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
  EXPECT_GE(seen, 30000u) << "the writer made too few to grow the index";
  EXPECT_GT(reads - fallbacks, 10000);
  printf("%ld reads of %llu names: wrong %ld, by the file %ld\n", reads,
         static_cast<unsigned long long>(seen), wrong, fallbacks);
}

// A read that the index gives back to the file read (-1: the tree changed
// while it looked) leaves the caller's buffer as it was.  The file read then
// copies the value of now, which may be shorter than what the index saw:
// a caller of zemdb_get_value does not learn the length, and would take the
// rest of the older value for part of the new one.
TEST_F(IndexTest, ReadGivenBackToTheFile_LeavesTheBufferUntouched) {
  std::unique_ptr<ZemdbdDb> db;
  ZemdbdSender sender;
  std::unique_ptr<ZemdbdIndex> served;
  ASSERT_NO_FATAL_FAILURE(serve_in_process(st_, &db, &sender, &served));
  ZemdbdIndex &index = *served;
  const std::string name = "hw.product.zem.zemdb_rootnode";
  const std::string a(40, 'a'), b(300, 'b');
  // Mapped before the writer starts, which may replace this index.
  ASSERT_TRUE(map_live_index_of(getpid()));
  // Each change as the database makes it: the window opens, the index
  // takes the value, the window closes.
  unsigned long changes = 0;
  const pid_t writer = fork_repeating([&] {
    const std::string &v = (changes++ & 1) ? b : a;
    index.changing();
    index.changed(ZemdbdChange{ZemdbdChange::kValueChanged, name, 0, v.data(),
                               v.size(), sender});
    index.settled();
  });
  ASSERT_GT(writer, 0);
  const char *root = st_.root().c_str();
  const size_t rlen = st_.root().size();
  long touched = 0, given_back = 0, reads = 0;
  static char buf[512];
  for (ReadsAgainstAWriter race; race.more(reads, given_back > 0); reads++) {
    size_t len = sizeof(buf);
    memset(buf, 0, b.size());
    const int rc = zemdb_linux_index_read(root, rlen, name.c_str(), buf, &len);
    if (rc != -1) continue;
    given_back++;
    if (len != sizeof(buf) || buf[0] != 0 || buf[a.size() - 1] != 0 ||
        buf[b.size() - 1] != 0)
      touched++;
    // Mostly the window, seldom a new index the writer made (which the
    // host would ask for): looked for now and then.
    if (given_back % 64 == 0) map_live_index_of(writer);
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
  ASSERT_TRUE(st_.wait_for_index());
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
      {"fewer slots than names", field(offsetof(zemdb_index_header, slot_count), 3, 4)},
      {"owner word beyond its room", field(offsetof(zemdb_index_header, owner_word), 4096, 4)},
      {"owner word misaligned", field(offsetof(zemdb_index_header, owner_word), 66, 4)},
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

// What happens to the index behind the daemon's back, by an administrator
// or a restore: a reader must answer as the tree does afterwards, however
// long it runs.
struct BehindTheDaemon {
  const char *what;
  // Done to the system of the fixture (and other, a second system that
  // holds n.v = "other" and n.only) before the reader's first reads.
  std::function<void(Standin &st, Standin &other)> before_reads;
  // Done after the reader mapped an index, before n.v is changed (when it
  // is to read "changed").
  std::function<void(Standin &st)> after_reads;
  // What n.v reads as at the end, and n.only.
  std::string value;
  std::string only;
};

void PrintTo(const BehindTheDaemon &c, std::ostream *os) { *os << c.what; }

class IndexBehindTheDaemonTest
    : public IndexTest,
      public ::testing::WithParamInterface<BehindTheDaemon> {};

TEST_P(IndexBehindTheDaemonTest, Reader_AnswersAsTheTreeDoes) {
  const BehindTheDaemon &c = GetParam();
  const std::string v = std::string(kBase) + ".n.v";
  const std::string only = std::string(kBase) + ".n.only";
  make("n", "v");
  Standin other;
  ASSERT_TRUE(other.start()) << other.last_error();
  // By the tool: this process keeps the system root of its first call.
  ASSERT_EQ(system(("ZEMDB_ROOT=" + other.root() + " " ZEMDB_TOOL_PATH
                    " add n.v other && ZEMDB_ROOT=" + other.root() +
                    " " ZEMDB_TOOL_PATH " add n.only other")
                       .c_str()),
            0);

  c.before_reads(st_, other);
  map_by_reading(v);
  c.after_reads(st_);
  // Where n.v is there to change.
  if (c.value == "changed") {
    ASSERT_EQ(write(v, "changed"), 0);
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(host_read(v), c.value) << c.what << ", read " << i;
    EXPECT_EQ(host_read(only), c.only) << c.what << ", read " << i;
  }
}

const std::string kInitial = "initial" + std::string(249, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexBehindTheDaemonTest,
    ::testing::Values(
        BehindTheDaemon{
            "the index removed while the daemon was down",
            [](Standin &, Standin &) {},
            [](Standin &st) {
              st.kill();
              unlink((st.root() + "/" ZEMDBD_LEFT_INDEX_PATH).c_str());
              ASSERT_TRUE(st.start()) << st.last_error();
            },
            "changed", "errno 2"},
        BehindTheDaemon{
            "var/run/zemdbd removed while the daemon was down",
            [](Standin &, Standin &) {},
            [](Standin &st) {
              st.kill();
              ASSERT_EQ(system(("rm -rf " + st.root() + "/var/run/zemdbd")
                                   .c_str()),
                        0);
              ASSERT_TRUE(st.start()) << st.last_error();
            },
            "errno 2", "errno 2"},
        BehindTheDaemon{
            "a copy of the live index moved over it",
            [](Standin &st, Standin &) {
              plant_index(st, live_index_bytes(st));
            },
            [](Standin &) {}, "changed", "errno 2"},
        BehindTheDaemon{
            "a copy of another system's index moved over it",
            [](Standin &st, Standin &other) {
              plant_index(st, live_index_bytes(other));
            },
            [](Standin &) {}, "changed", "errno 2"},
        BehindTheDaemon{
            "another system's index moved over it while the daemon was down",
            [](Standin &, Standin &) {},
            [](Standin &st) {
              st.kill();
              Standin third;
              ASSERT_TRUE(third.start()) << third.last_error();
              plant_index(st, live_index_bytes(third));
              // A daemon that is not running leaves its tree as it was.
            },
            kInitial, "errno 2"}),
    case_name<BehindTheDaemon>);

// Whoever may truncate the index does: no reader that has it mapped, and
// not the daemon, dies of it, and every read still answers as the tree.
TEST_F(IndexTest, IndexTruncated_NoReaderNorTheDaemonDies) {
  make("n", "v");
  const std::string v = std::string(kBase) + ".n.v";
  map_by_reading(v);
  const std::vector<std::string> files = index_files(st_);
  ASSERT_FALSE(files.empty());
  for (const std::string &f : files) {
    int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!ftruncate(fd, 0);  // refused, or done
    close(fd);
  }
  auto reads = [&](const std::string &want) {
    return st_.run([&] {
      for (int i = 0; i < 20; i++)
        if (host_read(v) != want) return 1;
      return 0;
    });
  };
  // In a child, which has the mapping of this process.
  EXPECT_EQ(reads(kInitial), 0) << "128 + 7 is SIGBUS";
  EXPECT_EQ(write(v, "changed"), 0);
  EXPECT_TRUE(st_.running());
  EXPECT_EQ(::kill(st_.pid(), 0), 0) << "the daemon died";
  EXPECT_EQ(reads("changed"), 0);
  EXPECT_EQ(host_read(v), "changed");
}

// A value overwritten or removed leaves no trace in any index the daemon
// made, mapped or not, within a few seconds, however quiet the database
// (nothing more happens) or busy (the daemon makes a new index meanwhile,
// and this reader keeps the old one mapped): the index is as readable as
// the tree, which holds only what is live.
struct Meanwhile {
  const char *what;
  int large_values;  // written meanwhile: a new index, packed
  int new_names;     // made meanwhile: a new index that keeps its heap
};

class IndexValuesGoneTest : public IndexTest,
                            public ::testing::WithParamInterface<Meanwhile> {
};

INSTANTIATE_TEST_SUITE_P(
    Databases, IndexValuesGoneTest,
    ::testing::Values(Meanwhile{"Quiet", 0, 0}, Meanwhile{"Busy", 40, 0},
                      Meanwhile{"Growing", 0, 60}),
    case_name<Meanwhile>);

TEST_P(IndexValuesGoneTest, ValuesOverwrittenOrRemoved_AreGoneFromEveryIndex) {
  make("n", "v");
  make("n", "w");
  const std::string v = std::string(kBase) + ".n.v";
  const std::string w = std::string(kBase) + ".n.w";
  const std::string big = std::string(kBase) + ".n.big";
  make("n", "big");
  ASSERT_EQ(write(v, "secret-one-31415"), 0);
  map_by_reading(v);
  ASSERT_EQ(host_read(v), "secret-one-31415");
  ASSERT_EQ(write(v, "public"), 0);
  ASSERT_EQ(write(w, "secret-two-27182"), 0);
  ASSERT_EQ(record(w, 0, 0, "", ZEMDB_ACTION_REMOVE), 0);
  // Enough large values, or new names, that the daemon makes a new index
  // within the grace of the values given up, while this process keeps the
  // old one mapped (it reads nothing meanwhile).
  // The generation of the index before (its bytes 8 to 15).
  const std::string before = zemdb_test::read_file(index_path()).substr(8, 8);
  for (int i = 0; i < GetParam().large_values; i++)
    ASSERT_EQ(write(big, std::string(kZemdbdWriteMax, 'a' + i % 26)), 0);
  for (int i = 0; i < GetParam().new_names; i++)
    ASSERT_NO_FATAL_FAILURE(make("g", "a" + std::to_string(i)));
  if (GetParam().large_values + GetParam().new_names > 0) {
    const std::string bytes = zemdb_test::read_file(index_path());
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_NE(before, bytes.substr(8, 8)) << "no new index was made";
  }
  const std::string marks[] = {"secret-one-31415", "secret-two-27182"};
  auto found = [&] {
    std::string where;
    for (const std::string &f : index_files(st_)) {
      std::string bytes = zemdb_test::read_file(f);
      for (const std::string &m : marks)
        if (bytes.find(m) != std::string::npos) where += " " + f + ": " + m;
    }
    for (const std::string &line : index_mappings()) {
      unsigned long start = 0, end = 0;
      if (sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
      const char *p = reinterpret_cast<const char *>(start);
      for (const std::string &m : marks)
        if (memmem(p, end - start, m.data(), m.size()) != nullptr)
          where += " this reader's mapping " + line + ": " + m;
    }
    return where;
  };
  std::string where;
  for (int i = 0; i < 100; i++) {
    where = found();
    if (where.empty()) break;
    usleep(100000);
  }
  EXPECT_EQ(where, "") << "still there after 10 seconds";
  EXPECT_EQ(host_read(v), "public");
  EXPECT_EQ(host_read(w), "errno 2");
}

// Who hands a reader the index, and what: a reader takes only a sealed
// memfd, and only from root or the owner of the daemon's directory.  A
// server of the test stands at the index socket of a killed daemon and
// hands out that daemon's index as it was before a change the tree holds.
struct Offer {
  const char *what;
  uid_t uid;          // the server's user
  bool memfd;         // else a regular file
  bool sealed;
  bool taken;         // the reader answers from it
  // What else the offer's message carries: a second descriptor (of the
  // same file), or bytes after the offer.
  enum Extra { kNothing, kTwoDescriptors, kLonger } extra = kNothing;
};

void PrintTo(const Offer &o, std::ostream *os) { *os << o.what; }

class IndexOfferTest : public IndexTest,
                       public ::testing::WithParamInterface<Offer> {};

TEST_P(IndexOfferTest, Reader_TakesOnlyASealedIndexOfTheDaemonsUser) {
  const Offer &o = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  make("n", "v");
  const std::string v = std::string(kBase) + ".n.v";
  const std::string old = live_index_bytes(st_);
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(write(v, "changed"), 0);
  st_.kill();

  int fd = o.memfd ? memfd_create("offer", MFD_CLOEXEC | MFD_ALLOW_SEALING)
                   : open(st_.root().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::write(fd, old.data(), old.size()),
            static_cast<ssize_t>(old.size()));
  if (o.sealed) {
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW |
                                         F_SEAL_FUTURE_WRITE | F_SEAL_SEAL),
              0);
  }
  const std::string sock = st_.root() + "/" ZEMDBD_INDEX_SOCK;
  unlink(sock.c_str());
  int ls = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof(sun.sun_path));
  memcpy(sun.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
  chmod(sock.c_str(), 0666);
  int listening[2];
  ASSERT_EQ(pipe2(listening, O_CLOEXEC), 0);
  pid_t server = fork();
  if (server == 0) {
    alarm(20);  // never outlives a reader that does not come
    // The peer's credentials are the listener's, as of listen(2).
    if (setresgid(o.uid, o.uid, o.uid) != 0 || setresuid(o.uid, o.uid, o.uid) != 0)
      _exit(2);
    if (listen(ls, 4) != 0) _exit(3);
    if (::write(listening[1], "l", 1) != 1) _exit(3);
    int s = accept(ls, nullptr, nullptr);
    if (s < 0) _exit(4);
    struct {
      zemdb_index_offer offer;
      char more[8];
    } m = {{ZEMDB_INDEX_MAGIC, ZEMDB_INDEX_VERSION, 1}, {}};
    size_t length = sizeof(m.offer);
    if (o.extra == Offer::kLonger) length = sizeof(m);
    ssize_t n;
    if (o.extra == Offer::kTwoDescriptors) {
      const int fds[2] = {fd, fd};
      n = zemdb_send_fds(s, &m, length, fds, 2, MSG_NOSIGNAL);
    } else {
      n = zemdb_send_fd(s, &m, length, fd, MSG_NOSIGNAL);
    }
    // A reader that refuses the peer may hang up before the offer is sent.
    const bool sent = n == static_cast<ssize_t>(length);
    _exit(sent || errno == EPIPE || errno == ECONNRESET ? 0 : 5);
  }
  close(ls);
  close(fd);
  close(listening[1]);
  char l;
  ASSERT_EQ(read(listening[0], &l, 1), 1) << "the server did not listen";
  close(listening[0]);
  // The first eight through the file, the ninth asks the server.
  std::string last;
  for (int i = 0; i < 12; i++) last = host_read(v);
  EXPECT_EQ(last, o.taken ? kInitial : "changed") << o.what;
  EXPECT_EQ(Standin::wait(server), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexOfferTest,
    ::testing::Values(
        Offer{"a sealed memfd from root", 0, true, true, true},
        Offer{"a sealed memfd from another user", 65534, true, true, false},
        Offer{"a memfd without seals from root", 0, true, false, false},
        Offer{"a file from root", 0, false, false, false},
        Offer{"a sealed memfd sent twice in one message", 0, true, true, false,
              Offer::kTwoDescriptors},
        Offer{"a sealed memfd with bytes after the offer", 0, true, true,
              false, Offer::kLonger}),
    case_name<Offer>);

// ---------------------------------------------------------------------------
// The index a start builds while it serves, and the summary of it a clean
// stop leaves for the next start.

// The last build's counts in the log of a daemon run with -v: values reused
// from the summary, and read from the tree; false when none is logged.
bool build_counts(const std::string &log, long *reused, long *read) {
  const size_t at = log.rfind(" values reused, ");
  if (at == std::string::npos) return false;
  const size_t start = log.rfind("; ", at);
  if (start == std::string::npos) return false;
  *reused = atol(log.c_str() + start + 2);
  *read = atol(log.c_str() + at + strlen(" values reused, "));
  return true;
}

class SummaryTest : public IndexTest {
 protected:
  // Two attributes of values of their own, then a clean stop, which leaves
  // a summary.
  void fill_and_stop() {
    make("s", "a");
    make("s", "b");
    ASSERT_EQ(write(a_, "first"), 0);
    ASSERT_EQ(write(b_, "second"), 0);
    // Past the coarse change time's tick: entries changed just before a
    // stop are read again by the next start, whatever the summary says.
    usleep(200 * 1000);
    ASSERT_EQ(st_.stop(), 0);
    ASSERT_TRUE(zemdb_test::exists(summary_path()));
  }
  void start_verbose() {
    zemdb_test::DaemonOptions o;
    o.args = {"-v"};
    ASSERT_TRUE(st_.start(o)) << st_.last_error();
    ASSERT_TRUE(st_.wait_for_index());
    zemdb_linux_index_unmap();
  }
  // Each attribute as the index answers it, the same as from its file.
  void expect_served(const std::string &a, const std::string &b) {
    const std::pair<std::string, std::string> want[] = {{a_, a}, {b_, b}};
    for (const auto &[name, value] : want) {
      const Answer index = by_index(name.c_str(), 300, true);
      const Answer file = by_file(name.c_str(), 300, true);
      EXPECT_TRUE(index == file) << name << ": file " << describe(file)
                                 << ", index " << describe(index);
      EXPECT_EQ(index.buffer.substr(0, index.length), value) << name;
    }
  }
  std::string summary_path() const { return st_.path(ZEMDBD_SUMMARY_PATH); }
  // The file of an attribute of the stopped tree.
  std::string stopped_file(const std::string &name) const {
    std::string path = st_.path(ZEMDBD_STOPPED_DIR) + "/" + name;
    for (size_t i = st_.path(ZEMDBD_STOPPED_DIR).size() + 1; i < path.size(); i++)
      if (path[i] == '.') path[i] = '/';
    return path;
  }
  void rewrite(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  const std::string a_ = std::string(kBase) + ".s.a";
  const std::string b_ = std::string(kBase) + ".s.b";
};

TEST_F(SummaryTest, CleanStop_TheNextStartReusesEveryValue) {
  ASSERT_NO_FATAL_FAILURE(fill_and_stop());
  ASSERT_NO_FATAL_FAILURE(start_verbose());
  // Taken by the start: a start after this daemon is killed finds none.
  EXPECT_FALSE(zemdb_test::exists(summary_path()));
  long reused = -1, read = -1;
  const std::string log = zemdb_test::read_file(st_.log_path());
  ASSERT_TRUE(build_counts(log, &reused, &read)) << log;
  EXPECT_EQ(read, 0) << log;
  EXPECT_GE(reused, 4) << log;  // a, b and the two built-ins
  EXPECT_EQ(log.find(ZEMDBD_SUMMARY_PATH ":"), std::string::npos) << log;
  expect_served("first", "second");
  // And the summary of a start that reused one is as good.
  ASSERT_EQ(write(a_, "third"), 0);
  usleep(200 * 1000);
  ASSERT_EQ(st_.stop(), 0);
  ASSERT_NO_FATAL_FAILURE(start_verbose());
  ASSERT_TRUE(build_counts(zemdb_test::read_file(st_.log_path()), &reused, &read));
  EXPECT_EQ(read, 0);
  expect_served("third", "second");
}

// A summary that does not check out, or no longer tells the tree, is not
// used where it does not: the index holds what the tree holds.
struct Spoiled {
  const char *what;
  void (*spoil)(SummaryTest *t);
  const char *note;  // logged as why it is not used; null: none
  bool reuses;       // some values are still reused
  const char *a, *b; // the values served then
};

class SpoiledSummaryTest : public SummaryTest,
                           public ::testing::WithParamInterface<Spoiled> {
 public:
  using SummaryTest::rewrite;
  using SummaryTest::stopped_file;
  using SummaryTest::summary_path;
  Standin &standin() { return st_; }
  const std::string &b() const { return b_; }
  const std::string &a() const { return a_; }
};

TEST_P(SpoiledSummaryTest, IsNotUsed_TheIndexHoldsTheTree) {
  const Spoiled &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(fill_and_stop());
  c.spoil(this);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_verbose());
  const std::string log = zemdb_test::read_file(st_.log_path());
  if (c.note != nullptr) {
    EXPECT_NE(log.find(std::string(ZEMDBD_SUMMARY_PATH ": ") + c.note + ": not used"),
              std::string::npos)
        << log;
  }
  long reused = -1, read = -1;
  ASSERT_TRUE(build_counts(log, &reused, &read)) << log;
  if (c.reuses) {
    EXPECT_GT(reused, 0) << log;
    EXPECT_GT(read, 0) << log;
  } else {
    EXPECT_EQ(reused, 0) << log;
  }
  EXPECT_FALSE(zemdb_test::exists(summary_path() + ".new"));
  expect_served(c.a, c.b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoiledSummaryTest,
    ::testing::Values(
        Spoiled{"damaged", [](SummaryTest *t) {
                  auto *s = static_cast<SpoiledSummaryTest *>(t);
                  std::string bytes = zemdb_test::read_file(s->summary_path());
                  const size_t at = bytes.find("second");
                  ASSERT_NE(at, std::string::npos);
                  const int fd = open(s->summary_path().c_str(), O_WRONLY);
                  ASSERT_GE(fd, 0);
                  ASSERT_EQ(pwrite(fd, "SECOND", 6, off_t(at)), 6);
                  close(fd);
                }, "damaged (its checksum)", false, "first", "second"},
        Spoiled{"cut short", [](SummaryTest *t) {
                  auto *s = static_cast<SpoiledSummaryTest *>(t);
                  std::string bytes = zemdb_test::read_file(s->summary_path());
                  ASSERT_EQ(truncate(s->summary_path().c_str(), off_t(bytes.size() / 2)), 0);
                }, "damaged (its header)", false, "first", "second"},
        Spoiled{"of another tree", [](SummaryTest *t) {
                  auto *s = static_cast<SpoiledSummaryTest *>(t);
                  // Another system's, of the same names, put in its place.
                  Standin other;
                  ASSERT_TRUE(other.start()) << other.last_error();
                  ASSERT_TRUE(other.wait_for_index());
                  ASSERT_EQ(other.stop(), 0);
                  ASSERT_EQ(rename(other.path(ZEMDBD_SUMMARY_PATH).c_str(),
                                   s->summary_path().c_str()),
                            0);
                }, "of another tree", false, "first", "second"},
        Spoiled{"left by a stop cut short", [](SummaryTest *t) {
                  // Killed before it renamed the summary in place.
                  auto *s = static_cast<SpoiledSummaryTest *>(t);
                  ASSERT_EQ(rename(s->summary_path().c_str(),
                                   (s->summary_path() + ".new").c_str()),
                            0);
                }, nullptr, false, "first", "second"},
        Spoiled{"the tree served since", [](SummaryTest *t) {
                  // A start takes it; killed, it leaves the tree published,
                  // which a hand then changes.
                  auto *s = static_cast<SpoiledSummaryTest *>(t);
                  ASSERT_TRUE(s->standin().start()) << s->standin().last_error();
                  s->standin().kill();
                  s->rewrite(s->standin().tree_path(s->b()), "SECOND");
                }, nullptr, false, "first", "SECOND"},
        Spoiled{"a value changed after the stop", [](SummaryTest *t) {
                  auto *s = static_cast<SpoiledSummaryTest *>(t);
                  s->rewrite(s->stopped_file(s->b()), "SECOND");
                }, nullptr, true, "first", "SECOND"}),
    case_name<Spoiled>);

// Changes by hand that leave a summary's records looking right: the
// entry's file and directory match what the summary says of them, yet the
// tree no longer holds what the index held.  The next start serves the
// tree: each attribute's value and type code from the index are its file's
// and side entry's.
struct HandChange {
  const char *what;
  void (*served)(SummaryTest *t);   // while the first daemon serves
  void (*stopped)(SummaryTest *t);  // once it stopped, before the next start
};

class HandChangeTest : public SummaryTest,
                       public ::testing::WithParamInterface<HandChange> {
 public:
  using SummaryTest::rewrite;
  using SummaryTest::start_verbose;
  using SummaryTest::stopped_file;
  Standin &standin() { return st_; }
  const std::string &b() const { return b_; }
  // The side entry of b in the live (served) or stopped tree.
  std::string side_of_b(bool served) const {
    const std::string file = served ? st_.tree_path(b_) : stopped_file(b_);
    const size_t slash = file.rfind('/');
    return file.substr(0, slash + 1) + ".zemdbd-type." + file.substr(slash + 1);
  }
  // What the index serves of name: its value and type code.
  std::pair<std::string, int> served(const std::string &name) {
    EXPECT_TRUE(zemdb_linux_index_map_path(index_path().c_str()));
    const char *root = getenv("ZEMDB_ROOT");
    char buf[300];
    size_t len = sizeof(buf);
    uint8_t type = 0;
    const int rc = zemdb_linux_index_read_typed(root, strlen(root), name.c_str(),
                                                buf, &len, &type);
    zemdb_linux_index_unmap();
    EXPECT_EQ(rc, 0) << name;
    return {rc == 0 ? std::string(buf, len) : std::string(), type};
  }
};

TEST_P(HandChangeTest, TheNextStartServesWhatTheTreeHolds) {
  const HandChange &c = GetParam();
  make("s", "a");
  make("s", "b");
  ASSERT_EQ(write(a_, "first"), 0);
  ASSERT_EQ(write(b_, "second"), 0);
  if (c.served != nullptr) c.served(this);
  if (HasFatalFailure()) return;
  // Long enough before the stop for the change to look settled.
  usleep(200 * 1000);
  ASSERT_EQ(st_.stop(), 0);
  ASSERT_TRUE(zemdb_test::exists(summary_path()));
  if (c.stopped != nullptr) c.stopped(this);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_verbose());
  for (const std::string &name : {a_, b_}) {
    const std::string file = st_.tree_path(name);
    const std::pair<std::string, int> tree{zemdb_test::read_file(file),
                                           zemdb_test::type_code(file)};
    EXPECT_EQ(served(name), tree) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandChangeTest,
    ::testing::Values(
        HandChange{"a regular side entry rewritten in place after the stop",
                   [](SummaryTest *t) {
                     // As an earlier daemon kept type codes: a file holding
                     // the code, which a start reads and a stop summarises.
                     auto *h = static_cast<HandChangeTest *>(t);
                     ASSERT_EQ(h->standin().stop(), 0);
                     const std::string side = h->side_of_b(false);
                     ASSERT_EQ(unlink(side.c_str()), 0);
                     const int fd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                     ASSERT_GE(fd, 0);
                     ASSERT_EQ(::write(fd, "7\n", 2), 2);
                     close(fd);
                     ASSERT_NO_FATAL_FAILURE(h->start_verbose());
                   },
                   [](SummaryTest *t) {
                     auto *h = static_cast<HandChangeTest *>(t);
                     h->rewrite(h->side_of_b(false), "5\n");
                   }},
        HandChange{"a value rewritten in place while served",
                   [](SummaryTest *t) {
                     auto *h = static_cast<HandChangeTest *>(t);
                     h->rewrite(h->standin().tree_path(h->b()), "SECOND");
                   },
                   nullptr},
        HandChange{"a file renamed over an attribute while served",
                   [](SummaryTest *t) {
                     auto *h = static_cast<HandChangeTest *>(t);
                     const std::string temp = h->standin().path("by-hand");
                     const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                     ASSERT_GE(fd, 0);
                     ASSERT_EQ(::write(fd, "SECOND", 6), 6);
                     close(fd);
                     ASSERT_EQ(rename(temp.c_str(), h->standin().tree_path(h->b()).c_str()), 0);
                   },
                   nullptr},
        HandChange{"a side entry replaced while served",
                   [](SummaryTest *t) {
                     auto *h = static_cast<HandChangeTest *>(t);
                     const std::string temp = h->standin().path("by-hand");
                     ASSERT_EQ(symlink("5", temp.c_str()), 0);
                     ASSERT_EQ(rename(temp.c_str(), h->side_of_b(true).c_str()), 0);
                   },
                   nullptr}),
    case_name<HandChange>);

// Changes made while the index is built are what it holds once handed
// out, whatever the build read of those names before: here each is made
// after the build read the attribute it changes.
TEST_F(IndexTest, ChangesWhileItIsBuilt_WinOverWhatTheBuildRead) {
  make("w", "v");
  make("w", "gone");
  std::unique_ptr<ZemdbdDb> db;
  ZemdbdSender sender;
  ASSERT_NO_FATAL_FAILURE(open_in_process(st_, &db, &sender));
  ZemdbdIndex index(db->root_fd());
  db->observe(&index);
  const std::string v = std::string(kBase) + ".w.v";
  const std::string gone = std::string(kBase) + ".w.gone";
  int reached[2], go[2];
  ASSERT_EQ(pipe(reached), 0);
  ASSERT_EQ(pipe(go), 0);
  // The build waits after it read v (and gone, whichever comes last) until
  // the changes are made.
  int seen = 0;
  index.start_build(*db, -1, [&](const std::string &name) {
    if ((name == v || name == gone) && ++seen == 2) {
      char c = 1;
      if (::write(reached[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) abort();
    }
  });
  ASSERT_TRUE(index.building());
  char c;
  ASSERT_EQ(read(reached[0], &c, 1), 1);
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  h.magic = kZemdbdWriteMagic;
  h.length = 5;
  memcpy(h.name, v.c_str(), v.size());
  std::string m(reinterpret_cast<const char *>(&h), sizeof(h));
  m += "after";
  ASSERT_EQ(db->apply_write(sender, m.data(), m.size()), 0);
  struct zemdb_request r;
  memset(&r, 0, sizeof(r));
  r.action = ZEMDB_ACTION_REMOVE;
  memcpy(r.name, gone.c_str(), gone.size());
  ASSERT_EQ(db->apply_record(sender, &r, sizeof(r)), 0);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  index.wait_build();
  ASSERT_FALSE(index.building());
  ASSERT_TRUE(index.published());
  index.serve();
  ASSERT_TRUE(map_live_index_of(getpid()));
  const char *root = st_.root().c_str();
  char buf[300];
  size_t len = sizeof(buf);
  ASSERT_EQ(zemdb_linux_index_read(root, strlen(root), v.c_str(), buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "after");
  len = sizeof(buf);
  EXPECT_EQ(zemdb_linux_index_read(root, strlen(root), gone.c_str(), buf, &len),
            ENOENT);
  zemdb_linux_index_unmap();
  for (int fd : {reached[0], reached[1], go[0], go[1]}) close(fd);
}

// More changes while it is built than it keeps (8 MiB) make the build start
// over from the tree, which then holds them all: what it hands out is still
// what the tree holds.
TEST_F(IndexTest, ManyChangesWhileItIsBuilt_StartItOver) {
  constexpr int kAttributes = 140;  // of 64 KiB each: more than 8 MiB
  ASSERT_EQ(record("m", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE), 0);
  for (int i = 0; i < kAttributes; i++) {
    ASSERT_EQ(record("m", ZEMDB_ANCHOR_FIRST, ZEMDB_TYPE_NODE), 0);
    ASSERT_EQ(record("a" + std::to_string(i), ZEMDB_ANCHOR_FIRST, 7, "x"), 0);
  }
  std::unique_ptr<ZemdbdDb> db;
  ZemdbdSender sender;
  ASSERT_NO_FATAL_FAILURE(open_in_process(st_, &db, &sender));
  ZemdbdIndex index(db->root_fd());
  db->observe(&index);
  int reached[2], go[2];
  ASSERT_EQ(pipe(reached), 0);
  ASSERT_EQ(pipe(go), 0);
  bool waited = false;  // the first build's thread only
  index.start_build(*db, -1, [&](const std::string &) {
    if (waited) return;
    waited = true;
    char c = 1;
    if (::write(reached[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) abort();
  });
  char c;
  ASSERT_EQ(read(reached[0], &c, 1), 1);
  const std::string value(kZemdbdWriteMax, 'v');
  for (int i = 0; i < kAttributes; i++) {
    const std::string name = std::string(kBase) + ".m.a" + std::to_string(i);
    ZemdbdWriteHeader h;
    memset(&h, 0, sizeof(h));
    h.magic = kZemdbdWriteMagic;
    h.length = static_cast<uint32_t>(value.size() - size_t(i));
    memcpy(h.name, name.c_str(), name.size());
    std::string m(reinterpret_cast<const char *>(&h), sizeof(h));
    m.append(value, 0, h.length);
    ASSERT_EQ(db->apply_write(sender, m.data(), m.size()), 0) << name;
  }
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  index.wait_build();
  EXPECT_TRUE(index.building()) << "the build did not start over";
  index.wait_build();
  ASSERT_TRUE(index.published());
  index.serve();
  ASSERT_TRUE(map_live_index_of(getpid()));
  const char *root = st_.root().c_str();
  std::string buf(kZemdbdWriteMax + 1, '\0');
  for (int i = 0; i < kAttributes; i++) {
    const std::string name = std::string(kBase) + ".m.a" + std::to_string(i);
    size_t len = buf.size();
    ASSERT_EQ(zemdb_linux_index_read(root, strlen(root), name.c_str(), &buf[0], &len), 0)
        << name;
    EXPECT_EQ(len, value.size() - size_t(i)) << name;
  }
  zemdb_linux_index_unmap();
  for (int fd : {reached[0], reached[1], go[0], go[1]}) close(fd);
}

}  // namespace
