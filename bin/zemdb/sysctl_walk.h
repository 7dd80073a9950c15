// sysctl_walk.h: the database's entries as the kernel publishes them,
// read through sysctl(3)'s MIB interface, with the sysctl call given.
#ifndef ZEMDB_TOOL_SYSCTL_WALK_H
#define ZEMDB_TOOL_SYSCTL_WALK_H

#include <stddef.h>

#include <string>

#include "published_tree.h"

namespace zemdb_tool {

// sysctl(3) itself, or a stand-in for it: returns 0, or -1 with errno set;
// a buffer too small for the data gets what fits, its size in *oldlenp, and
// ENOMEM.
using SysctlCall = int (*)(const int *name, unsigned namelen, void *oldp,
                           size_t *oldlenp, const void *newp, size_t newlen);

// The kernel's own names under CTL_SYSCTL, as sys/sysctl.h numbers them
// (published_tree_bsd.cc checks that they agree).
namespace mib {
constexpr int kSysctl = 0;     // CTL_SYSCTL
constexpr int kName = 1;       // {0, 1, OID...}: the OID's name and a NUL
constexpr int kNext = 2;       // {0, 2, OID...}: the first leaf after OID
constexpr int kNameToOid = 3;  // {0, 3}, a name as the new value: its OID
constexpr int kFormat = 4;     // {0, 4, OID...}: its kind (u_int) and format
constexpr unsigned kTypeMask = 0xf;  // CTLTYPE: the kind's type bits
constexpr unsigned kTypeNode = 1;    // CTLTYPE_NODE
constexpr size_t kMaxLevels = 24;    // CTL_MAXNAME: components of an OID
}  // namespace mib

// Reads the entry full_name and everything under it, as read_subtree
// (published_tree.h) does, through call: the name to its OID, then each
// following leaf until one outside the entry, with its name, kind and
// value.  Nodes are the entries the kernel calls nodes, and every name
// between full_name and a leaf.  Type codes are kTypeUnknown: the kernel
// does not publish them.  An entry that is gone at any step is left out;
// the walk goes on from where it was.  Children are in natural order.
int walk_subtree(SysctlCall call, const std::string &full_name, Entry *entry);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_SYSCTL_WALK_H
