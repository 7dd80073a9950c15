// published_tree_bsd.cc: the published tree on the target system, where the
// kernel itself serves it: read through its sysctl name walk.
#include "published_tree.h"

#include <sys/types.h>
#include <sys/sysctl.h>

#include <errno.h>
#include <unistd.h>

#include "libzemdb/zemdb_record.h"
#include "sysctl_walk.h"

namespace zemdb_tool {

static_assert(CTL_SYSCTL == mib::kSysctl && CTL_SYSCTL_NAME == mib::kName &&
                  CTL_SYSCTL_NEXT == mib::kNext &&
                  CTL_SYSCTL_NAME2OID == mib::kNameToOid &&
                  CTL_SYSCTL_OIDFMT == mib::kFormat,
              "the sysctl walk's names are the kernel's");
static_assert(CTLTYPE == mib::kTypeMask && CTLTYPE_NODE == mib::kTypeNode &&
                  CTL_MAXNAME == mib::kMaxLevels,
              "the sysctl walk's kinds and bounds are the kernel's");

// The kernel's tree has no system root to choose or to distrust.
std::string system_root() { return "/"; }

bool root_trusted(std::string *) { return true; }

bool device_writable() { return access(ZEMDB_DEVICE_PATH, W_OK) == 0; }

// No stand-in: the kernel serves the database, or the support flag says
// there is none.
Service probe_service() { return Service::kUnknown; }

int read_subtree(const std::string &full_name, Entry *entry) {
  return walk_subtree(sysctl, full_name, entry);
}

int read_one(const std::string &full_name, Entry *entry) {
  const int rc = walk_subtree(sysctl, full_name, entry);
  entry->children.clear();
  return rc;
}

// No stand-in, no index: the kernel's tree answers.
int read_indexed_entry(const std::string &, Entry *) { return -1; }

namespace {

bool visit_all(const Entry &entry, const std::string &key, const TreeVisitor &visit) {
  Entry alone;
  alone.name = entry.name;
  alone.node = entry.node;
  alone.value = entry.value;
  alone.type = entry.type;
  if (!visit(key, alone)) return false;
  for (const Entry &child : entry.children)
    if (!visit_all(child, key.empty() ? child.name : key + "." + child.name, visit))
      return false;
  return true;
}

}  // namespace

int walk_tree(const std::string &full_name, const TreeVisitor &visit) {
  Entry top;
  if (const int rc = walk_subtree(sysctl, full_name, &top); rc != 0) return rc;
  return visit_all(top, "", visit) ? 0 : ECANCELED;
}

}  // namespace zemdb_tool
