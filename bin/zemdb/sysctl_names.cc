// sysctl_names.cc: full sysctl names read and written through the library,
// for the sysctl front.
#include "sysctl_names.h"

#include <errno.h>
#include <string.h>

#include <zemdb.h>

#include "database.h"
#include "libzemdb/zemdb_record.h"
#include "lock_wait.h"
#include "report.h"

namespace zemdb_tool {
namespace {

int missing(const std::string &full_name);

}  // namespace

const char *const kSysctlTopNames[2] = {"hw.product.zem", ZEMDB_SYSCTL_PRESENT};

std::string sysctl_name(std::string_view given) {
  std::string name(given);
  const size_t first = name.find_first_of("./");
  const bool slashed = first != std::string::npos && name[first] == '/';
  for (char &c : name) {
    if (c == '/')
      c = '.';
    else if (c == '.' && slashed)
      c = '/';
  }
  return name;
}

std::string sysctl_string(const std::string &full_name, std::string_view value) {
  if (full_name == ZEMDB_SYSCTL_PRESENT && value.size() == sizeof(int)) {
    int flag;
    memcpy(&flag, value.data(), sizeof(flag));
    return std::to_string(flag);
  }
  return std::string(value.substr(0, value.find('\0')));
}

int SysctlNames::key_of(const std::string &full_name, std::string *key) {
  if (!rooted_) {
    default_root_ = default_root_node();
    root_ = default_root_;
    rooted_ = true;
  }
  const auto under = [&full_name](const std::string &node) {
    return full_name.size() > node.size() + 1 &&
           full_name.compare(0, node.size(), node) == 0 &&
           full_name[node.size()] == '.';
  };
  std::string node;
  if (under(root_)) {
    node = root_;
  } else if (under(default_root_)) {
    node = default_root_;
  } else {
    const size_t dot = full_name.rfind('.');
    if (dot == std::string::npos) return ENOENT;
    node = full_name.substr(0, dot);
  }
  if (node != root_) {
    errno = 0;
    const int rc = zemdb_set_rootnode(node.c_str());
    if (rc == ZEMDB_UNSUPPORTED) return ENODEV;
    if (rc != ZEMDB_OK) {
      // The parent is missing, or an attribute: the name cannot exist.
      Entry parent;
      const int error = read_subtree(node, &parent);
      if (error != 0) return error;
      return parent.node ? EIO : ENOTDIR;
    }
    root_ = node;
  }
  *key = full_name.substr(node.size() + 1);
  return 0;
}

namespace {

// ENOENT for a name not there, or ENOTDIR where an attribute holds the
// name above it, as a path below a file is no directory.
int missing(const std::string &full_name) {
  const size_t dot = full_name.rfind('.');
  Entry parent;
  if (dot != std::string::npos && read_subtree(full_name.substr(0, dot), &parent) == 0 &&
      !parent.node)
    return ENOTDIR;
  return ENOENT;
}

}  // namespace

// A name missing because no daemon serves the names at all is no
// database to ask, not a name that does not exist.
int unless_down(int error) {
  return (error == ENOENT || error == ENOTDIR) && service_down() ? ENODEV : error;
}

int SysctlNames::read(const std::string &full_name, Entry *entry) {
  return unless_down(read_name(full_name, entry));
}

int SysctlNames::write(const std::string &full_name, std::string_view bytes) {
  return unless_down(write_name(full_name, bytes));
}

int SysctlNames::read_name(const std::string &full_name, Entry *entry) {
  const std::string problem = key_problem(full_name);
  if (!problem.empty())
    return full_name.size() >= ZEMDB_NAME_MAX ? ENAMETOOLONG : ENOENT;
  std::string key;
  int error = key_of(full_name, &key);
  if (error == 0) {
    entry->name = full_name;
    entry->node = false;
    entry->children.clear();
    const int rc = read_value(key, &entry->value, &error);
    if (rc == ZEMDB_OK) return 0;
    if (rc == ZEMDB_NOT_FOUND) return missing(full_name);
    if (rc == ZEMDB_FAILURE && error != EISDIR) return error != 0 ? error : EIO;
  } else if (error != ENODEV && full_name.find('.') != std::string::npos) {
    return error;
  }
  // A node, a name above every root node ("hw"), or a system without the
  // database: the published tree.
  return read_subtree(full_name, entry);
}

int SysctlNames::write_name(const std::string &full_name, std::string_view bytes) {
  if (!key_problem(full_name).empty())
    return full_name.size() >= ZEMDB_NAME_MAX ? ENAMETOOLONG : ENOENT;
  std::string key;
  if (const int error = key_of(full_name, &key); error != 0) {
    if (error != ENOENT || full_name.find('.') != std::string::npos) return error;
    // A name of one component: a node above every root, or nothing.
    Entry top;
    return read_subtree(full_name, &top) == 0 ? EISDIR : ENOENT;
  }
  if (!wait_for_writers(program_name(), timeout_s_)) return ETIMEDOUT;
  errno = 0;
  // The library takes no null value, even of no bytes.
  const int rc = zemdb_set_value(key.c_str(), bytes.empty() ? "" : bytes.data(),
                                 bytes.size());
  const int error = errno;
  if (rc == ZEMDB_OK) return 0;
  if (rc == ZEMDB_UNSUPPORTED) return ENODEV;
  // Absent, whatever else the write's errno says, unless it was refused
  // for want of rights first.
  if (error != EPERM && error != EACCES &&
      (error == ENOENT || zemdb_check_presence(key.c_str()) == 0))
    return ENOENT;
  return error != 0 ? error : EIO;
}

void sysctl_leaves(const Entry &entry, const std::string &full_name,
                   std::vector<std::pair<std::string, const Entry *>> *out) {
  if (!entry.node) {
    out->emplace_back(full_name, &entry);
    return;
  }
  for (const Entry &child : entry.children)
    sysctl_leaves(child, full_name + "." + child.name, out);
}

}  // namespace zemdb_tool
