// command.cc: what zemdb(1)'s commands share: the root node they work
// under, the wait for the writers' lock, and files named on the command
// line.
#include "command.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <zemdb.h>

#include "lock_wait.h"
#include "published_tree.h"
#include "report.h"

namespace zemdb_tool {

std::string current_root(const Options &options) {
  return options.given & kOptRoot ? options.root_node : default_root_node();
}

// The node's name was checked with the options: it is one the tree can
// hold.
int select_root(const Options &options) {
  if (!(options.given & kOptRoot)) return kExitOk;
  const std::string &node = options.root_node;
  errno = 0;
  const int rc = zemdb_set_rootnode(node.c_str());
  const int error = errno;
  if (rc == ZEMDB_OK) return kExitOk;
  if (rc != ZEMDB_UNSUPPORTED && service_down())
    return report(kExitNoService, node, not_running_message());
  return report_failure(kActChooseRoot, node, rc, error);
}

bool read_file(const std::string &path, std::string *bytes, int *error, size_t limit) {
  const bool is_stdin = path == "-";
  const int fd = is_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  std::string out;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - out.size()) {
      *error = EFBIG;
      ok = false;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (!is_stdin) close(fd);
  if (ok) *bytes = std::move(out);
  return ok;
}

}  // namespace zemdb_tool
