// access_test.cc: who may do what on the stand-in: root, a member of the
// writers' group and another user, reading, writing, creating, deleting and
// choosing a root, with and without a writers' group; and the modes.
//
// Every operation runs through the real library in a child process that
// holds the credentials of its row.  A refused operation must leave the
// tree exactly as it was: every entry, mode, owner, value and type code.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin/wire.h"
#include "zemdb.h"
#include "zemdb_standin.h"

using zemdb_test::DaemonOptions;
using zemdb_test::Standin;
using zemdb_test::exists;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr char kAltRoot[] = "hw.product.zem.alt";

// The writers' group: a group every Debian system has, named to the daemon
// with --writers, so the test needs no groupadd and runs in parallel.
struct Group {
  std::string name;
  gid_t gid = 0;
};
Group writers_group() {
  for (const char *name : {"staff", "users", "src"}) {
    if (struct group *g = getgrnam(name)) return Group{name, g->gr_gid};
  }
  return Group{};
}

enum class Who { kRoot, kMember, kOther };
enum class What { kRead, kWrite, kCreate, kDelete, kChooseRoot };

const char *who_name(Who w) {
  switch (w) {
    case Who::kRoot: return "Root";
    case Who::kMember: return "WritersMember";
    default: return "OtherUser";
  }
}
const char *what_name(What w) {
  switch (w) {
    case What::kRead: return "Read";
    case What::kWrite: return "Write";
    case What::kCreate: return "Create";
    case What::kDelete: return "Delete";
    default: return "ChooseRoot";
  }
}

// Runs fn in a child with ZEMDB_ROOT set and the credentials of who: root
// as it is; the others as uid/gid 65534, the member with the writers' group
// as its one supplementary group.  Returns fn's result, 126 when the
// credentials could not be taken, 128 + signal when the child was killed.
int run_as(const Standin &s, Who who, gid_t writers, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("ZEMDB_ROOT", s.root().c_str(), 1);
    if (who != Who::kRoot) {
      gid_t groups[1] = {writers};
      size_t n = who == Who::kMember ? 1 : 0;
      if (setgroups(n, groups) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
        _exit(126);
      if (getuid() != kNobody || geteuid() != kNobody) _exit(126);
    }
    _exit(fn() & 0xff);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything of the tree a change could touch.
using Tree = zemdb_test::TreeSnapshot;

Tree snapshot(const Standin &s) { return zemdb_test::snapshot_tree(s.tree()); }

std::string file_bytes(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string out(4096, '\0');
  ssize_t n = read(fd, out.data(), out.size());
  close(fd);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// One row: the daemon's configuration, the caller, the operation, and what
// the library must answer.
struct Row {
  bool with_writers;  // zemdbd --writers GROUP
  Who who;
  What what;
  int expect;  // ZEMDB_OK or ZEMDB_FAILURE
};

std::string row_name(const testing::TestParamInfo<Row> &info) {
  return std::string(info.param.with_writers ? "WithWriters_" : "NoWriters_") +
         who_name(info.param.who) + "_" + what_name(info.param.what);
}

// Only root, the daemon's own user (root here) and, with --writers, the
// members of that group may change the database; the tree is
// world-readable, and anyone may register a root, which changes nothing.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (bool with : {true, false})
    for (Who who : {Who::kRoot, Who::kMember, Who::kOther})
      for (What what :
           {What::kRead, What::kWrite, What::kCreate, What::kDelete, What::kChooseRoot}) {
        bool may_change = who == Who::kRoot || (with && who == Who::kMember);
        out.push_back(Row{with, who, what,
                          what == What::kRead || what == What::kChooseRoot || may_change
                              ? ZEMDB_OK
                              : ZEMDB_FAILURE});
      }
  return out;
}

class AccessTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    group_ = writers_group();
    ASSERT_FALSE(group_.name.empty()) << "no group staff, users or src on this system";
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    DaemonOptions options;
    options.args = {"--node", kAltRoot};
    if (GetParam().with_writers) {
      options.args.push_back("--writers");
      options.args.push_back(group_.name);
    }
    ASSERT_TRUE(standin_.start(options)) << standin_.last_error();
    // What every row starts from, made by root: an attribute to read, one
    // to write, one to delete, and one under the other root.  The lock file
    // exists, as on a running system, so a refusal is the daemon's.
    ASSERT_EQ(as_root([] {
                int rc = zemdb_add_attribute("acc.read.v", "hello", 5, 1);
                rc |= zemdb_add_attribute("acc.write.v", "old", 3, 1);
                rc |= zemdb_add_attribute("acc.delete.v", "doomed", 6, 1);
                rc |= zemdb_set_rootnode(kAltRoot);
                rc |= zemdb_add_attribute("alt.v", "alt", 3, 1);
                return rc;
              }),
              ZEMDB_OK);
    ASSERT_EQ(chmod(standin_.path("var/run/zemdb").c_str(), 0644), 0);
  }

  int as_root(const std::function<int()> &fn) {
    return run_as(standin_, Who::kRoot, group_.gid, fn);
  }

  std::string attr(const std::string &key) {
    return standin_.tree_path(std::string("hw.product.zem.config.") + key);
  }

  Standin standin_;
  Group group_;
};

TEST_P(AccessTest, GetsWhatItsRightsAllowAndChangesNothingElse) {
  const Row row = GetParam();
  const Tree before = snapshot(standin_);
  int rc = run_as(standin_, row.who, group_.gid, [&]() -> int {
    switch (row.what) {
      case What::kRead: {
        char buf[ZEMDB_VALUE_MAX] = {};  // a created value fills 256 bytes
        int r = zemdb_get_value("acc.read.v", buf, sizeof(buf));
        return r == ZEMDB_OK && memcmp(buf, "hello", 5) != 0 ? 99 : r;
      }
      case What::kWrite:
        return zemdb_set_value("acc.write.v", "new", 3);
      case What::kCreate:
        return zemdb_add_attribute("acc.create.v", "fresh", 5, 1);
      case What::kDelete:
        return zemdb_delete_attribute("acc.delete.v");
      default: {
        int r = zemdb_set_rootnode(kAltRoot);
        // The choice holds for this process: alt.v resolves under the new
        // root exactly when the choice succeeded.
        char buf[ZEMDB_VALUE_MAX] = {};
        int g = zemdb_get_value("alt.v", buf, sizeof(buf));
        bool consistent = r == ZEMDB_OK ? g == ZEMDB_OK && memcmp(buf, "alt", 3) == 0
                                        : g == ZEMDB_NOT_FOUND;
        return consistent ? r : 98;
      }
    }
  });
  ASSERT_EQ(rc, row.expect);
  const Tree after = snapshot(standin_);
  if (rc != ZEMDB_OK || row.what == What::kRead || row.what == What::kChooseRoot) {
    // Reads and root choices change nothing; neither does any refusal.
    EXPECT_TRUE(before == after) << "the tree changed";
    return;
  }
  switch (row.what) {
    case What::kWrite:
      EXPECT_EQ(file_bytes(attr("acc.write.v")), "new");
      break;
    case What::kCreate:
      EXPECT_EQ(file_bytes(attr("acc.create.v")).substr(0, 5), "fresh");
      break;
    default:
      EXPECT_FALSE(exists(attr("acc.delete.v")));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AccessTest, testing::ValuesIn(rows()), row_name);

// The sockets and the tree have the modes the daemon promises: the
// privileged sockets 0600 (0660 and the writers' group with --writers), the
// device and the sysctl socket open to all, every node 0755 and every attribute 0644, all owned by the
// daemon's user.
class ModesTest : public testing::TestWithParam<bool> {};

TEST_P(ModesTest, SocketsAndTreeHaveTheirModes) {
  const bool with_writers = GetParam();
  // A daemon run by another user than root may name only a group of its
  // own: its primary group then.
  Group group = writers_group();
  if (geteuid() != 0) {
    const struct group *own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    group = Group{own->gr_name, own->gr_gid};
  }
  ASSERT_FALSE(group.name.empty());
  Standin s;
  DaemonOptions options;
  if (with_writers) options.args = {"--writers", group.name};
  ASSERT_TRUE(s.start(options)) << s.last_error();
  ASSERT_EQ(run_as(s, Who::kRoot, group.gid,
                   [] { return zemdb_add_attribute("modes.a.b", "x", 1, 1); }),
            ZEMDB_OK);

  struct stat st;
  for (const char *priv : {"var/run/zemdbd/privileged-device.sock",
                           "var/run/zemdbd/privileged-sysctl.sock"}) {
    ASSERT_EQ(lstat(s.path(priv).c_str(), &st), 0) << priv;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, with_writers ? 0660u : 0600u) << priv;
    EXPECT_EQ(st.st_uid, geteuid());
    if (with_writers) {
      EXPECT_EQ(st.st_gid, group.gid);
    }
  }
  // Anyone may connect to the device: a root registration is anyone's.
  ASSERT_EQ(lstat(s.path("dev/zemdb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  ASSERT_EQ(lstat(s.path("var/run/zemdbd/sysctl.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  ASSERT_EQ(lstat(s.tree().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  Tree t = snapshot(s);
  ASSERT_TRUE(t.count("/hw/product/zem/config/modes/a/b")) << "the attribute is missing";
  for (auto &[path, n] : t) {
    EXPECT_TRUE(S_ISDIR(n.mode) || S_ISREG(n.mode)) << path;
    EXPECT_EQ(n.mode & 07777, S_ISDIR(n.mode) ? 0755u : 0644u) << path;
    EXPECT_EQ(n.uid, geteuid()) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, ModesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return i.param ? "WithWriters" : "NoWriters";
                         });

// Below the library: what the sockets themselves answer another user.  The
// privileged sockets do not let it connect; the device and the sysctl socket
// take the connection and refuse the record or write with EPERM, leaving the
// tree alone.
TEST(AccessSockets, OtherUserIsRefusedAtTheSockets) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  Group group = writers_group();
  ASSERT_FALSE(group.name.empty());
  Standin s;
  ASSERT_TRUE(s.start(DaemonOptions{{"--writers", group.name}})) << s.last_error();
  ASSERT_EQ(run_as(s, Who::kRoot, group.gid,
                   [] { return zemdb_add_attribute("sock.a.b", "keep", 4, 1); }),
            ZEMDB_OK);
  const Tree before = snapshot(s);
  auto connect_to = [&](const std::string &path, int *fd) {
    *fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    return connect(*fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0 ? 0
                                                                                    : errno;
  };
  const std::string sysctl = s.path("var/run/zemdbd/sysctl.sock");
  for (const char *priv : {"var/run/zemdbd/privileged-device.sock",
                           "var/run/zemdbd/privileged-sysctl.sock"}) {
    int priv_errno = run_as(s, Who::kOther, group.gid, [&] {
      int fd;
      return connect_to(s.path(priv), &fd);
    });
    EXPECT_EQ(priv_errno, EACCES) << priv;
  }
  // The device anyone may reach refuses every record but a root
  // registration.
  int record_errno = run_as(s, Who::kOther, group.gid, [&]() -> int {
    int fd;
    if (connect_to(s.path("dev/zemdb"), &fd) != 0) return 200;
    unsigned char r[520] = {};
    snprintf(reinterpret_cast<char *>(r) + 256, 256, "sock");
    r[512] = 0;  // under the root
    r[513] = 9;  // a node
    if (send(fd, r, sizeof(r), MSG_NOSIGNAL) != ssize_t(sizeof(r))) return 201;
    ZemdbdAnswer answer;
    if (recv(fd, &answer, sizeof(answer), 0) != ssize_t(sizeof(answer))) return 202;
    return answer.error;
  });
  EXPECT_EQ(record_errno, EPERM);
  int write_errno = run_as(s, Who::kOther, group.gid, [&]() -> int {
    int fd;
    if (connect_to(sysctl, &fd) != 0) return 200;
    struct {
      ZemdbdWriteHeader h;
      char value[4];
    } msg = {};
    msg.h.magic = kZemdbdWriteMagic;
    msg.h.length = 4;
    snprintf(msg.h.name, sizeof(msg.h.name), "hw.product.zem.config.sock.a.b");
    memcpy(msg.value, "lost", 4);
    if (send(fd, &msg, sizeof(msg), MSG_NOSIGNAL) != ssize_t(sizeof(msg))) return 201;
    ZemdbdAnswer answer;
    if (recv(fd, &answer, sizeof(answer), 0) != ssize_t(sizeof(answer))) return 202;
    return answer.error;
  });
  EXPECT_EQ(write_errno, EPERM);
  EXPECT_TRUE(before == snapshot(s)) << "a refused write changed the tree";
}

}  // namespace
