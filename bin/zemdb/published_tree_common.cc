// published_tree_common.cc: what the tool reads of the published tree the
// same way on every platform, over read_subtree and system_root.
#include "published_tree.h"

#include <errno.h>
#include <sys/stat.h>

#include <zemdb.h>

#include "libzemdb/zemdb_record.h"

namespace zemdb_tool {

std::string not_running_message() {
  std::string why;
  if (!root_trusted(&why))
    return "the system root is not used, as another user could redirect it (" +
           why + ")";
  std::string root = system_root();
  std::string what = "the database service zemdbd is not running";
  if (root != "/") {
    root.pop_back();
    what += " (system root " + root + ")";
  }
  return what;
}

// The library's lock file under the system root.
std::string lock_file_path() { return system_root() + &ZEMDB_LOCK_PATH[1]; }

bool lock_file_exists() {
  struct stat st;
  return stat(lock_file_path().c_str(), &st) == 0;
}

int read_attribute(const std::string &full_name, std::string *value) {
  Entry entry;
  const int rc = read_subtree(full_name, &entry);
  if (rc != 0) return rc;
  if (entry.node) return EISDIR;
  *value = std::move(entry.value);
  return 0;
}

std::string default_root_node() {
  std::string value;
  if (read_attribute(ZEMDB_SYSCTL_ROOTNODE, &value) == 0) {
    const size_t nul = value.find('\0');
    if (nul != std::string::npos && nul < ZEMDB_NAME_MAX)
      return value.substr(0, nul);
  }
  return ZEMDB_DEFAULT_ROOT;
}

}  // namespace zemdb_tool
