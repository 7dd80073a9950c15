// sysctl_names.h: the database's entries by their full sysctl names, read
// and written through the library as a program does, for the sysctl front
// (sysctl.cc).
#ifndef ZEMDB_TOOL_SYSCTL_NAMES_H
#define ZEMDB_TOOL_SYSCTL_NAMES_H

#include <string>
#include <string_view>
#include <vector>

#include "published_tree.h"

namespace zemdb_tool {

// A name as sysctl(8) takes it: '/' may stand for '.'.  When a '/' comes
// before any '.', the two trade places, as procps reads
// "net/ipv4/conf/eth0.100/rp_filter"; a '.' so made part of a component
// names nothing here, since no component holds one.
std::string sysctl_name(std::string_view given);

// The names under which the database lives, in the order a listing of
// everything shows them: the product's node, which holds the root nodes
// and the root node's name, and the support flag.
extern const char *const kSysctlTopNames[2];

// What a sysctl name shows as a string: the bytes up to the first NUL of
// the value; the support flag, a 4-byte integer, in decimal.
std::string sysctl_string(const std::string &full_name, std::string_view value);

// Reads and writes full names through the library's calls: a name under
// the root node the process uses is a key under it; any other is the last
// component under its parent node, chosen as the root first
// (zemdb_set_rootnode), as a program that works elsewhere does.
class SysctlNames {
 public:
  explicit SysctlNames(double timeout_s) : timeout_s_(timeout_s) {}

  // Reads full_name: an attribute's exact bytes, or a node with every
  // entry under it (from the published tree).  0, or an errno value:
  // ENOENT (or ENOTDIR) for a name that does not exist, ENAMETOOLONG,
  // ENODEV for no database to ask (none on this system, or no daemon
  // serving the names).  A system without the database still shows its
  // published names.
  int read(const std::string &full_name, Entry *entry);

  // Replaces the value of the attribute full_name with exactly bytes,
  // keeping its type.  0, or an errno value: ENOENT (or ENOTDIR) for a
  // name that does not exist, EISDIR for a node, EPERM or EACCES for a
  // write refused, EINVAL for a value refused, ETIMEDOUT for the writers'
  // lock not had in time, ENODEV for no database to ask.
  int write(const std::string &full_name, std::string_view bytes);

 private:
  // The key of full_name under a root node the library now uses.  0, or
  // the errno value of a name that cannot exist.
  int key_of(const std::string &full_name, std::string *key);
  int read_name(const std::string &full_name, Entry *entry);
  int write_name(const std::string &full_name, std::string_view bytes);

  double timeout_s_;
  bool rooted_ = false;      // root_ and default_root_ are read
  std::string default_root_;  // the process's root node at the start
  std::string root_;          // the one the library uses now
};

// Every attribute at and under entry, with its full name, in the tree's
// order (nodes are not listed, as sysctl lists leaves).
void sysctl_leaves(const Entry &entry, const std::string &full_name,
                   std::vector<std::pair<std::string, const Entry *>> *out);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_SYSCTL_NAMES_H
