// release_test.cc: a library and a daemon of different releases.  The
// library against a daemon of the first release (answers without a release,
// no image trailer taken) and against one that takes no record of the
// library's form; zemdbd given a record of a later form than it takes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_io.h"
#include "program_run.h"
#include "standin/wire.h"
#include "zemdb_standin.h"

namespace {

using zemdb_test::exists;
using zemdb_test::read_file;
using zemdb_test::Standin;

// In place of a test's zemdbd at its device: a daemon of another release.
//   kFirstRelease    answers with the error alone (4 bytes), refuses with
//                    EINVAL every message that is not a bare 520-byte
//                    record, and hands those to the test's zemdbd
//   kRefusesTheForm  answers every message EPROTONOSUPPORT, as a daemon of
//                    release 9.0.0 that takes no record of this form
// The privileged device socket is moved away too, so that the library's
// records all come here.
class OtherDaemon {
 public:
  enum Kind { kFirstRelease, kRefusesTheForm };

  OtherDaemon(const Standin &st, Kind kind)
      : kind_(kind),
        device_(st.path("dev/zemdb")),
        served_(st.path("dev/zemdb.served")),
        priv_(st.path("var/run/zemdbd/privileged-device.sock")) {
    EXPECT_EQ(rename(device_.c_str(), served_.c_str()), 0);
    EXPECT_EQ(rename(priv_.c_str(), (priv_ + ".away").c_str()), 0);
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun = address(device_);
    EXPECT_EQ(bind(listener_, reinterpret_cast<struct sockaddr *>(&sun),
                   sizeof(sun)), 0);
    EXPECT_EQ(chmod(device_.c_str(), 0666), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherDaemon() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(device_.c_str());
    rename(served_.c_str(), device_.c_str());
    rename((priv_ + ".away").c_str(), priv_.c_str());
  }

  // The length of every message received, in order.
  std::vector<size_t> lengths() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lengths_;
  }

 private:
  static struct sockaddr_un address(const std::string &path) {
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    return sun;
  }
  // Whether fd is readable before the test stops this daemon.
  bool wait_for(int fd) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0;
  }
  void serve() {
    while (wait_for(listener_)) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      unsigned char buf[1024];
      ssize_t n;
      while (wait_for(c) && (n = recv(c, buf, sizeof(buf), MSG_TRUNC)) > 0) {
        {
          std::lock_guard<std::mutex> hold(mutex_);
          lengths_.push_back(static_cast<size_t>(n));
        }
        answer(c, buf, static_cast<size_t>(n));
      }
      close(c);
    }
  }
  void answer(int c, const unsigned char *buf, size_t n) {
    if (kind_ == kRefusesTheForm) {
      ZemdbdAnswer a;
      a.error = EPROTONOSUPPORT;
      a.release = zemdbd_release(9, 0, 0);
      send(c, &a, sizeof(a), MSG_NOSIGNAL);
      return;
    }
    int32_t error = EINVAL;
    if (n == ZEMDB_REQUEST_SIZE) {
      const int s = zemdb_test::connect_seqpacket(served_);
      error = s < 0 ? errno : zemdb_test::exchange_message(s, buf, n);
      if (s >= 0) close(s);
    }
    send(c, &error, sizeof(error), MSG_NOSIGNAL);
  }

  Kind kind_;
  std::string device_, served_, priv_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<size_t> lengths_;
};

using zemdb_test::count;
using zemdb_test::ProgramRun;

ProgramRun create_keys(const Standin &st, const std::vector<std::string> &keys) {
  return zemdb_test::run_program(st, ZEMDB_CREATE_KEYS_PATH, st.root(), keys);
}

TEST(Release, FirstReleaseDaemon_TakesTheRecordsWithoutTheTrailer) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  OtherDaemon first(st, OtherDaemon::kFirstRelease);
  const ProgramRun r = create_keys(st, {"a.b.c", "d.e"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(exists(st.tree_path("hw.product.zem.config.a.b.c")));
  EXPECT_TRUE(exists(st.tree_path("hw.product.zem.config.d.e")));
  // The first record with the trailer, refused; the same without it; and
  // every later one without it: 3 records and 2.
  const std::vector<size_t> seen = first.lengths();
  const size_t bare = ZEMDB_REQUEST_SIZE;
  EXPECT_EQ(seen, std::vector<size_t>({bare + sizeof(ZemdbdImageTrailer), bare,
                                       bare, bare, bare, bare}));
  EXPECT_EQ(count(r.err, "zemdb: zemdbd answers as its release 1.0.0 did, "
                         "taking no image token: libzemdb " ZEMDBD_TEST_VERSION
                         " sends its records without one"),
            1u)
      << r.err;
}

TEST(Release, DaemonRefusingTheForm_FailsWithOneLineNamingBoth) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  OtherDaemon later(st, OtherDaemon::kRefusesTheForm);
  const ProgramRun r = create_keys(st, {"a.b", "c.d"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(later.lengths().size(), 2u);  // one record of each, refused
  EXPECT_EQ(count(r.err, "zemdb: zemdbd 9.0.0 takes no records of the form "
                         "libzemdb " ZEMDBD_TEST_VERSION " sends"),
            1u)
      << r.err;
  EXPECT_FALSE(exists(st.tree_path("hw.product.zem.config.a")));
}

// A record followed by a trailer of a later form (the image family's magic
// with another form, the sender's release, and what that form adds).
std::string later_form_message(const zemdb_request &r) {
  struct {
    uint32_t magic;
    uint32_t release;
    uint64_t token;
    uint64_t more;
  } trailer = {(kZemdbdImageMagic & ~0xffu) | '2', zemdbd_release(9, 1, 2), 7,
               0};
  std::string m(reinterpret_cast<const char *>(&r), sizeof(r));
  m.append(reinterpret_cast<const char *>(&trailer), sizeof(trailer));
  return m;
}

TEST(Release, LaterForm_IsRefusedWithOneLineNamingBoth) {
  Standin st;
  ASSERT_TRUE(st.start()) << st.last_error();
  const int s = zemdb_test::connect_seqpacket(st.path("dev/zemdb"));
  ASSERT_GE(s, 0);
  const std::string m = later_form_message(zemdb_test::node_record("a", 0));
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(send(s, m.data(), m.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(m.size()));
    ZemdbdAnswer a;
    ASSERT_EQ(recv(s, &a, sizeof(a), 0), static_cast<ssize_t>(sizeof(a)));
    EXPECT_EQ(a.error, EPROTONOSUPPORT);
    EXPECT_EQ(a.release, kZemdbdRelease);
  }
  EXPECT_FALSE(exists(st.tree_path("hw.product.zem.config.a")));
  // A bare record, as the first release's library sends it, reading the
  // answer's first 4 bytes as that library does.
  const zemdb_request r = zemdb_test::node_record("a", 0);
  ASSERT_EQ(send(s, &r, sizeof(r), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(r)));
  int32_t error = -1;
  ASSERT_EQ(recv(s, &error, sizeof(error), 0), static_cast<ssize_t>(sizeof(error)));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(exists(st.tree_path("hw.product.zem.config.a")));
  close(s);
  EXPECT_EQ(st.stop(), 0);
  EXPECT_EQ(count(read_file(st.log_path()),
                  "a device record of libzemdb 9.1.2, of a form zemdbd " +
                      std::string(ZEMDBD_TEST_VERSION) +
                      " does not take: refused"),
            1u)
      << read_file(st.log_path());
}

}  // namespace
