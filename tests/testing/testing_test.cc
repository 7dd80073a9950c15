// testing_test.cc: zemdb_testing::Daemon, the launcher that tests link: a
// fresh root, a daemon that serves it and ends with its test, a dump and a
// load through the library, and nothing left once it is gone.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zemdb.h>

#include "zemdb_testing.h"

#ifndef ZEMDBD_PATH
#error "the build defines ZEMDBD_PATH"
#endif

namespace {

// Whether process pid has ended: gone, or a zombie that its parent (not
// this test) has yet to reap.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(Daemon, ServesAFreshRootAndRemovesIt) {
  std::string root;
  {
    zemdb_testing::Daemon db(ZEMDBD_PATH);
    root = db.root();
    struct stat st;
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    zemdb_testing::Options options;
    options.nodes = {"hw.product.zem.alt"};
    ASSERT_TRUE(db.start(options)) << db.last_error();
    EXPECT_TRUE(db.running());
    EXPECT_EQ(db.run([] {
      return zemdb_add_attribute("a.b", "v", 1, 7) == ZEMDB_OK &&
                     zemdb_set_rootnode("hw.product.zem.alt") == ZEMDB_OK &&
                     zemdb_add_attribute("c.d", "w", 1, 0) == ZEMDB_OK
                 ? 0
                 : 1;
    }), 0);
    std::string text;
    ASSERT_TRUE(db.dump(&text, {"hw.product.zem.alt"})) << db.last_error();
    EXPECT_EQ(text,
              "node a\nattr a.b 7 256 \"v\"\nroot hw.product.zem.alt\nnode c\n"
              "attr c.d 0 256 \"w\"\n");
    // Stopped and started again, the database is the same.
    EXPECT_EQ(db.stop(), 0);
    EXPECT_FALSE(db.running());
    ASSERT_TRUE(db.restart()) << db.last_error();
    std::string again;
    ASSERT_TRUE(db.dump(&again, {"hw.product.zem.alt"})) << db.last_error();
    EXPECT_EQ(again, text);
  }
  EXPECT_FALSE(exists(root));
}

TEST(Daemon, LoadsWhatItDumpedIntoAnotherRoot) {
  zemdb_testing::Daemon first(ZEMDBD_PATH), second(ZEMDBD_PATH);
  ASSERT_TRUE(first.start()) << first.last_error();
  ASSERT_TRUE(second.start()) << second.last_error();
  ASSERT_TRUE(first.load("net.eth0.mtu = 1500\nattr net.eth0.mac 6 6 0x0002b3c4d5e6\n"))
      << first.last_error();
  std::string text, copy;
  ASSERT_TRUE(first.dump(&text)) << first.last_error();
  ASSERT_TRUE(second.load(text)) << second.last_error();
  ASSERT_TRUE(second.dump(&copy)) << second.last_error();
  EXPECT_EQ(copy, text);
  EXPECT_EQ(text, "node net\nnode net.eth0\nattr net.eth0.mac 6 6 0x0002b3c4d5e6\n"
                  "attr net.eth0.mtu 0 4 \"1500\"\n");
  // A second load of the same entries changes nothing; one that differs
  // from what is there is refused, naming the line, unless it replaces.
  EXPECT_TRUE(second.load(text)) << second.last_error();
  ASSERT_TRUE(second.dump(&copy)) << second.last_error();
  EXPECT_EQ(copy, text);
  const std::string other = "node net\nattr net.eth0.mac 6 6 0x0002b3c4d5e7\n";
  EXPECT_FALSE(second.load(other));
  EXPECT_EQ(second.last_error(), "(text):2: net.eth0.mac: already present");
  EXPECT_TRUE(second.load(other, true)) << second.last_error();
  ASSERT_TRUE(second.dump(&copy)) << second.last_error();
  EXPECT_EQ(copy, "node net\nnode net.eth0\nattr net.eth0.mac 6 6 0x0002b3c4d5e7\n"
                  "attr net.eth0.mtu 0 4 \"1500\"\n");
}

TEST(Daemon, SaysWhyADaemonDoesNotStart) {
  zemdb_testing::Daemon db(ZEMDBD_PATH);
  zemdb_testing::Options options;
  options.nodes = {"bad..name"};
  EXPECT_FALSE(db.start(options));
  EXPECT_EQ(db.last_error().rfind("zemdbd exited with status ", 0), 0u) << db.last_error();
  EXPECT_NE(db.last_error().find("bad..name"), std::string::npos) << db.last_error();
  EXPECT_FALSE(db.running());
  zemdb_testing::Daemon none("/nonexistent/zemdbd");
  EXPECT_FALSE(none.start());
  EXPECT_EQ(none.last_error(), "cannot run /nonexistent/zemdbd: No such file or directory");
}

// The changes a test's program made, with what each entry held before, in
// the order the daemon made them; none from before the recording began.
TEST(Daemon, RecordsTheChangesAProgramMade) {
  zemdb_testing::Daemon db(ZEMDBD_PATH);
  ASSERT_TRUE(db.start()) << db.last_error();
  ASSERT_TRUE(db.load("net.mtu = 1500\n")) << db.last_error();
  std::vector<std::string> lines;
  EXPECT_FALSE(db.changes(&lines));
  ASSERT_TRUE(db.record_changes()) << db.last_error();
  pid_t writer = -1;
  EXPECT_EQ(db.run([] {
    return zemdb_set_value("net.mtu", "9000", 4) == ZEMDB_OK &&
                   zemdb_add_attribute("net.mac", "\x00\x02\xb3", 3, 6) == ZEMDB_OK &&
                   zemdb_delete_attribute("net.mtu") == ZEMDB_OK
               ? 0
               : 1;
  }), 0);
  ASSERT_TRUE(db.changes(&lines)) << db.last_error();
  ASSERT_EQ(lines.size(), 3u);
  const std::string pid = lines[0].substr(lines[0].find(" pid ") + 5);
  writer = static_cast<pid_t>(atol(pid.c_str()));
  EXPECT_GT(writer, 0);
  const std::string by = " pid " + std::to_string(writer) + " comm zemdb_testing_t";
  EXPECT_EQ(lines[0].rfind("set attr hw.product.zem.config.net.mtu 0 4 \"1500\" -> 0 4 \"9000\"" + by, 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("add attr hw.product.zem.config.net.mac 6 256 0x0002b3" + by, 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("rm attr hw.product.zem.config.net.mtu 0 4 \"9000\"" + by, 0), 0u)
      << lines[2];
  // Asked again, the same list and what came since.
  EXPECT_EQ(db.run([] { return zemdb_add_attribute("b.c", nullptr, 0, 0) == ZEMDB_OK ? 0 : 1; }), 0);
  std::vector<std::string> again;
  ASSERT_TRUE(db.changes(&again)) << db.last_error();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[3].rfind("add node hw.product.zem.config.b pid ", 0), 0u) << again[3];
  EXPECT_EQ(again[4].rfind("add attr hw.product.zem.config.b.c 0 256 \"\" pid ", 0), 0u) << again[4];
}

TEST(Daemon, DetachedDaemonStopsToo) {
  zemdb_testing::Daemon db(ZEMDBD_PATH);
  zemdb_testing::Options options;
  options.detach = true;
  ASSERT_TRUE(db.start(options)) << db.last_error();
  const pid_t pid = db.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(db.stop(), 0);
  EXPECT_TRUE(ended(pid));
}

// A test process that dies without its destructors: its daemon ends too.
TEST(Daemon, EndsWithTheProcessThatStartedIt) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    zemdb_testing::Daemon *db = new zemdb_testing::Daemon(ZEMDBD_PATH);
    if (!db->start()) _exit(1);
    const pid_t daemon = db->pid();
    if (write(p[1], &daemon, sizeof(daemon)) != sizeof(daemon)) _exit(1);
    if (write(p[1], db->root().data(), db->root().size()) < 0) _exit(1);
    close(p[1]);
    pause();
    _exit(0);
  }
  close(p[1]);
  pid_t daemon = -1;
  ASSERT_EQ(read(p[0], &daemon, sizeof(daemon)), static_cast<ssize_t>(sizeof(daemon)));
  char root[4096];
  const ssize_t n = read(p[0], root, sizeof(root));
  close(p[0]);
  ASSERT_GT(n, 0);
  ASSERT_GT(daemon, 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended(daemon);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "zemdbd " << daemon << " outlived its test";
  // Its root is left, as nothing ran to remove it.
  std::filesystem::remove_all(std::string(root, static_cast<size_t>(n)));
}

}  // namespace
