// load_index_test.cc: zemdb load reads the database's entries from the
// daemon's read index only where it answers for the tree: with an index
// whose change window is open, a retired one, or one withdrawn, each behind
// the tree, the load decides from the tree, as with a live index.
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <zemdb.h>

#include "dump.h"
#include "exit_codes.h"
#include "standin/index.h"
#include "standin/index_read.h"
#include "tool_run.h"

namespace {

using namespace zemdb_tool_test;

constexpr char kBase[] = "hw.product.zem.config";

// How the index the load maps stands when it reads the database.
enum class IndexState {
  kLive,        // the daemon's own, as it serves it
  kWindowOpen,  // a copy taken before the last changes, its window open
  kRetired,     // that copy with its window closed, then retired
  kWithdrawn,   // the daemon's own, withdrawn (a file put in the tree by
                // hand was written to), then the tree changed
};

struct Case {
  const char *name;
  IndexState state;
};

// The path of the daemon's index memfd among its descriptors, or "".
std::string index_fd_of(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  std::string found;
  while (d != nullptr && found.empty()) {
    const struct dirent *e = readdir(d);
    if (e == nullptr) break;
    const std::string fd = fds + "/" + e->d_name;
    char link[256];
    const ssize_t n = readlink(fd.c_str(), link, sizeof(link) - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)).find(ZEMDB_INDEX_MEMFD_NAME) !=
                     std::string::npos)
      found = fd;
  }
  if (d != nullptr) closedir(d);
  return found;
}

// A field of the index header at path set to value, in place.
bool set_header_field(const std::string &path, size_t offset, uint64_t value) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, &value, sizeof(value), static_cast<off_t>(offset)) ==
                  static_cast<ssize_t>(sizeof(value));
  close(fd);
  return ok;
}

class LoadIndex : public ::testing::TestWithParam<Case> {};

// Before: x.gone (to be removed) and x.kept.  The changes: x.gone removed,
// x.made made.  The file: x.gone made again with a new value, x.made and
// x.kept as the tree holds them (nothing to do).  An index behind the tree
// that answered would find x.gone taken and x.made missing, and fail.
TEST_P(LoadIndex, DecidesFromTheTreeWhereTheIndexDoesNotAnswer) {
  const IndexState state = GetParam().state;
  Standin standin;
  ASSERT_TRUE(standin.start()) << standin.last_error();
  ASSERT_TRUE(standin.wait_for_index());
  ASSERT_EQ(standin.run([] { return make("x.gone", "old", 1) | make("x.kept", "same", 2) << 2; }),
            0);
  const std::string daemon_index = index_fd_of(standin.pid());
  ASSERT_FALSE(daemon_index.empty()) << "the daemon holds no index";
  const std::string copy = standin.path("index.copy");
  if (state == IndexState::kWindowOpen || state == IndexState::kRetired) {
    std::string bytes = zemdb_test::read_file(daemon_index);
    ASSERT_GE(bytes.size(), sizeof(zemdb_index_header));
    spit(copy, bytes);
    if (state == IndexState::kWindowOpen) {
      zemdb_index_header h;
      memcpy(&h, bytes.data(), sizeof(h));
      ASSERT_TRUE(set_header_field(copy, offsetof(zemdb_index_header, changing), h.changing | 1));
    }
  }
  const std::string error_path = standin.path("load.error");
  const std::string tree_path = standin.tree_path(std::string(kBase) + ".x.byhand");
  const int rc = standin.run([&] {
    // The load maps what this process maps: the tool's reader is linked in.
    const std::string mapped =
        state == IndexState::kWindowOpen || state == IndexState::kRetired ? copy : daemon_index;
    if (!zemdb_linux_index_map_path(mapped.c_str())) return 100;
    if (state == IndexState::kRetired &&
        !set_header_field(copy, offsetof(zemdb_index_header, generation), 0))
      return 101;
    if (state == IndexState::kWithdrawn) {
      spit(tree_path, "by hand");
      if (zemdb_set_value("x.byhand", "by hand", 7) != ZEMDB_OK) return 102;
    }
    if (zemdb_delete_attribute("x.gone") != ZEMDB_OK || make("x.made", "v", 5) != 0) return 103;
    zemdb_tool::LoadOptions options;
    options.name = "f";
    options.root = kBase;
    std::string error;
    const int load = zemdb_tool::load_database(
        "attr x.gone 1 3 \"new\"\nattr x.made 5 1 \"v\"\nattr x.kept 2 4 \"same\"\n", options,
        &error);
    spit(error_path, error);
    return load;
  });
  EXPECT_EQ(rc, zemdb_tool::kExitOk) << zemdb_test::read_file(error_path);
  EXPECT_EQ(zemdb_test::read_file(error_path), "");
  if (state == IndexState::kWithdrawn) {
    const std::string log = zemdb_test::read_file(standin.log_path());
    EXPECT_NE(log.find("reads go through the tree"), std::string::npos) << log;
  }
  const Result dump = run_tool(standin, {"dump", "x"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, std::string("node x\n") +
                          (state == IndexState::kWithdrawn ? "attr x.byhand 0 7 \"by hand\"\n" : "") +
                          "attr x.gone 1 3 \"new\"\n"
                          "attr x.kept 2 4 \"same\"\n"
                          "attr x.made 5 1 \"v\"\n");
}

INSTANTIATE_TEST_SUITE_P(
    States, LoadIndex,
    ::testing::Values(Case{"Live", IndexState::kLive},
                      Case{"WindowOpen", IndexState::kWindowOpen},
                      Case{"Retired", IndexState::kRetired},
                      Case{"Withdrawn", IndexState::kWithdrawn}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
