// trace_test.cc: zemdbd's --trace lines read with a JSON parser: who sent
// each message, when, and the bytes it wrote; and the trace's size bound.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_io.h"
#include "trace.h"
#include "standin/layout.h"
#include "standin/wire.h"
#include "zemdb.h"
#include "zemdb_standin.h"

using zemdb_test::DaemonOptions;
using zemdb_test::Privilege;
using zemdb_test::Standin;
using zemdb_test::connect_seqpacket;
using zemdb_test::exchange_message;
using zemdb_test::hex_of;
using zemdb_test::parse_json_lines;
using zemdb_test::read_file;
using zemdb_test::sysctl_write_message;

namespace {

class TraceTest : public ::testing::Test {
 protected:
  void TearDown() override { st_.kill(); }
  void start(const std::vector<std::string> &args = {}) {
    DaemonOptions o;
    o.args = args;
    ASSERT_TRUE(st_.start(o)) << st_.last_error();
  }
  // A value write from a child of the given privilege: the daemon's answer.
  int write_as(Privilege who, const std::string &name,
               const std::string &value) {
    const std::string path = st_.path(ZEMDBD_SYSCTL_PATH);
    return st_.run(
        [&] {
          int s = connect_seqpacket(path);
          std::string m = sysctl_write_message(name, value);
          int rc = exchange_message(s, m.data(), m.size());
          close(s);
          return rc < 0 ? 255 : rc;
        },
        who);
  }
  off_t trace_size() {
    struct stat sb;
    return stat(st_.trace_path().c_str(), &sb) == 0 ? sb.st_size : -1;
  }
  // How often text occurs in the daemon's log.
  size_t log_count(const std::string &text) {
    const std::string log = read_file(st_.log_path());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1))
      n++;
    return n;
  }

  Standin st_;
};

std::string own_command() {
  std::string comm = read_file("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"; -1 when the
// text is not of that form.
double parse_time(const std::string &t) {
  static const std::regex form(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z$)");
  std::smatch m;
  if (!std::regex_match(t, m, form)) return -1;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return static_cast<double>(timegm(&tm)) + std::stoi(m[7]) / 1e6;
}

TEST_F(TraceTest, EveryLine_HasTimeUidAndCommandOfItsSender) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start());
  const double before = static_cast<double>(time(nullptr));
  ASSERT_EQ(st_.run([] {
    return zemdb_add_attribute("who.k", "v", 1, 1);
  }), ZEMDB_OK);
  EXPECT_EQ(write_as(Privilege::kUnprivileged, "hw.product.zem.config.who.k",
                     "mine"),
            EPERM);
  const double after = static_cast<double>(time(nullptr)) + 1;

  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_EQ(lines.size(), 3u);
  const int uids[] = {0, 0, 65534};
  double last = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const nlohmann::json &l = lines[i];
    SCOPED_TRACE(l.dump());
    ASSERT_TRUE(l.contains("time") && l["time"].is_string());
    double t = parse_time(l["time"].get<std::string>());
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_GE(t, last);  // in the order the daemon answered
    last = t;
    EXPECT_EQ(l.value("uid", -1), uids[i]);
    // The children are forks of this program: its command name.
    EXPECT_EQ(l.value("comm", ""), own_command());
    EXPECT_GT(l.value("pid", 0), 0);
  }
  EXPECT_EQ(lines[2].value("op", ""), "write");
  // Refused for a sender that may not write: its bytes are not shown.
  EXPECT_EQ(lines[2].value("len", 0), 4);
  EXPECT_FALSE(lines[2].contains("value"));
}

TEST_F(TraceTest, ValueWrite_CarriesTheBytesWrittenInHex) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(st_.run([] {
    return zemdb_add_attribute("bytes.k", "v", 1, 1);
  }), ZEMDB_OK);
  // Zero bytes inside and at the end belong to a written value.
  const std::string cases[] = {std::string("a\0b\0\0", 5),
                               std::string("\xff\x01", 2), std::string()};
  for (const std::string &value : cases)
    EXPECT_EQ(write_as(Privilege::kCaller, "hw.product.zem.config.bytes.k",
                       value),
              0);
  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_EQ(lines.size(), 2u + 3u);
  for (size_t i = 0; i < 3; i++) {
    const nlohmann::json &l = lines[2 + i];
    EXPECT_EQ(l.value("op", ""), "write") << l.dump();
    EXPECT_EQ(l.value("len", -1), static_cast<int>(cases[i].size()));
    EXPECT_EQ(l.value("value", "?"), hex_of(cases[i])) << l.dump();
  }
  EXPECT_EQ(read_file(st_.tree_path("hw.product.zem.config.bytes.k")),
            cases[2]);
}

// Refused messages from anyone used to be traced without end.
TEST_F(TraceTest, RefusedFlood_StopsAtTheLimit_SaysSoOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_NO_FATAL_FAILURE(start({"--trace-limit", "64K"}));
  const std::string path = st_.path(ZEMDBD_SYSCTL_PATH);
  // About 200 bytes a line: 2000 of them are 400 KB.
  EXPECT_EQ(st_.run([&] {
    int s = connect_seqpacket(path);
    std::string m = sysctl_write_message("hw.product.zem.config.x",
                                         std::string(4096, 'n'));
    for (int i = 0; i < 2000; i++)
      if (exchange_message(s, m.data(), m.size()) != ENOENT) return 1;
    close(s);
    return 0;
  }, Privilege::kUnprivileged), 0);
  EXPECT_LE(trace_size(), 64 * 1024);
  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().value("op", ""), "stopped") << lines.back().dump();
  EXPECT_EQ(lines.back().value("limit", 0), 64 * 1024);
  for (size_t i = 0; i + 1 < lines.size(); i++)
    EXPECT_EQ(lines[i].value("errno", 0), ENOENT) << lines[i].dump();
  EXPECT_EQ(log_count("tracing stopped"), 1u);

  // The daemon goes on serving; the trace stays as it is, across a restart
  // too (what the file holds counts).
  const off_t stopped = trace_size();
  EXPECT_EQ(st_.run([] {
    return zemdb_add_attribute("after.k", "v", 1, 1);
  }), ZEMDB_OK);
  EXPECT_EQ(trace_size(), stopped);
  ASSERT_TRUE(st_.restart()) << st_.last_error();
  EXPECT_EQ(st_.run([] {
    return zemdb_add_attribute("after.l", "v", 1, 1);
  }), ZEMDB_OK);
  EXPECT_LE(trace_size(), 64 * 1024);
}

TEST_F(TraceTest, WithoutALimitGiven_TheDefaultBoundsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string path = st_.path(ZEMDBD_SYSCTL_PATH);
  // 200 writes of 64 KiB from a writer (refused: no such name), each shown
  // in hex: 25 MiB of trace lines, unbounded.
  EXPECT_EQ(st_.run([&] {
    int s = connect_seqpacket(path);
    std::string m = sysctl_write_message("hw.product.zem.config.x",
                                         std::string(kZemdbdWriteMax, 'n'));
    for (int i = 0; i < 200; i++)
      if (exchange_message(s, m.data(), m.size()) != ENOENT) return 1;
    close(s);
    return 0;
  }), 0);
  EXPECT_GT(trace_size(), 0);
  EXPECT_LE(static_cast<unsigned long long>(trace_size()),
            kZemdbdTraceLimitDefault);
  std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("op", ""), "stopped");
  EXPECT_EQ(log_count("tracing stopped"), 1u);
}

// A link at the trace's path (another user's, in a directory anyone may
// write) must not redirect the trace into the file it names: the trace is
// a new file put in the link's place, and the file linked stays as it was.
TEST_F(TraceTest, ALinkAtItsPath_IsReplaced_NotWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  for (const bool hard : {false, true}) {
    const std::string victim = st_.path(hard ? "victim-hard" : "victim-soft");
    {
      std::ofstream out(victim);
      out << "keep me\n";
    }
    unlink(st_.trace_path().c_str());
    ASSERT_EQ(hard ? link(victim.c_str(), st_.trace_path().c_str())
                   : symlink(victim.c_str(), st_.trace_path().c_str()),
              0);
    if (!hard) {
      ASSERT_EQ(lchown(st_.trace_path().c_str(), 65534, 65534), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(write_as(Privilege::kCaller, "hw.product.zem.config.none", "v"),
              ENOENT);
    st_.kill();
    EXPECT_EQ(read_file(victim), "keep me\n") << (hard ? "hard" : "symbolic");
    struct stat sb;
    ASSERT_EQ(lstat(st_.trace_path().c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_nlink, 1u);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    std::vector<nlohmann::json> lines = parse_json_lines(st_.trace_lines());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("errno", 0), ENOENT);
  }
}

// A link of the daemon's own user (or root's), such as /dev/stdout, is
// followed: it says where the caller wants the lines.
TEST_F(TraceTest, ALinkOfItsOwnUser_IsFollowed) {
  const std::string target = st_.path("trace-target");
  {
    std::ofstream out(target);
    out << "{\"before\":1}\n";
  }
  unlink(st_.trace_path().c_str());
  ASSERT_EQ(symlink(target.c_str(), st_.trace_path().c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(write_as(Privilege::kCaller, "hw.product.zem.config.none", "v"), ENOENT);
  st_.kill();
  struct stat sb;
  ASSERT_EQ(lstat(st_.trace_path().c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  std::vector<nlohmann::json> lines;
  {
    std::vector<std::string> text;
    std::ifstream in(target);
    for (std::string line; std::getline(in, line);) text.push_back(line);
    lines = parse_json_lines(text);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].value("errno", 0), ENOENT);
}

// Such a link to what has no path of its own (/dev/stdout on a pipe) is
// written through, and stays a link.
TEST_F(TraceTest, ALinkOfItsOwnUserToAPipe_IsWrittenThrough) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  unlink(st_.trace_path().c_str());
  ASSERT_EQ(symlink("/proc/self/fd/1", st_.trace_path().c_str()), 0);
  DaemonOptions o;
  o.before_exec = [&] { dup2(out[1], STDOUT_FILENO); };
  ASSERT_TRUE(st_.start(o)) << st_.last_error();
  close(out[1]);
  EXPECT_EQ(write_as(Privilege::kCaller, "hw.product.zem.config.none", "v"), ENOENT);
  st_.kill();
  char buf[4096];
  const ssize_t n = read(out[0], buf, sizeof(buf));
  close(out[0]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("\"errno\":2}"),
            std::string::npos);
  struct stat sb;
  ASSERT_EQ(lstat(st_.trace_path().c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
}

TEST_F(TraceTest, BadLimit_IsAUsageError) {
  for (const char *bad : {"", "x", "12Q", "-1", "99999999999G"}) {
    DaemonOptions o;
    o.args = {"--trace-limit", bad};
    EXPECT_FALSE(st_.start(o)) << bad;
    EXPECT_EQ(st_.last_error().rfind("zemdbd exited with status 2", 0), 0u)
        << bad << ": " << st_.last_error();
  }
}

}  // namespace
