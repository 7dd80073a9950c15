// sysctl_walk.cc: the published tree through the kernel's sysctl name walk
// ({0, 3} name to OID, {0, 2} next, {0, 1} name, {0, 4} kind), any platform.
#include "sysctl_walk.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include <zemdb.h>

#include "database.h"
#include "libzemdb/zemdb_record.h"
#include "value.h"

namespace zemdb_tool {
namespace {

// A value that keeps growing between the size query and the read is asked
// for again this many times before the walk gives up with ENOMEM.
constexpr int kReadAttempts = 8;

using Oid = std::vector<int>;

// The sysctl calls of a walk, each answering 0 or an errno value.
class Mib {
 public:
  explicit Mib(SysctlCall call) : call_(call) {}

  int oid_of(const std::string &name, Oid *oid) const {
    int out[mib::kMaxLevels];
    size_t size = sizeof(out);
    const int query[] = {mib::kSysctl, mib::kNameToOid};
    if (call_(query, 2, out, &size, name.data(), name.size()) != 0) return errno;
    if (size % sizeof(int) != 0 || size == 0) return EIO;
    oid->assign(out, out + size / sizeof(int));
    return 0;
  }

  // The first leaf after from, in the kernel's order; ENOENT past the last.
  int next(const Oid &from, Oid *oid) const {
    int out[mib::kMaxLevels];
    size_t size = sizeof(out);
    const Oid query = about(mib::kNext, from);
    if (call_(query.data(), static_cast<unsigned>(query.size()), out, &size,
              nullptr, 0) != 0)
      return errno;
    if (size % sizeof(int) != 0 || size == 0) return EIO;
    oid->assign(out, out + size / sizeof(int));
    return 0;
  }

  int name_of(const Oid &oid, std::string *name) const {
    const int rc = read(about(mib::kName, oid), name);
    if (rc != 0) return rc;
    name->resize(strnlen(name->data(), name->size()));
    return 0;
  }

  // Whether oid is a node, from its kind.
  int is_node(const Oid &oid, bool *node) const {
    std::string format;
    const int rc = read(about(mib::kFormat, oid), &format);
    if (rc != 0) return rc;
    unsigned kind;
    if (format.size() < sizeof(kind)) return EIO;
    memcpy(&kind, format.data(), sizeof(kind));
    *node = (kind & mib::kTypeMask) == mib::kTypeNode;
    return 0;
  }

  int value_of(const Oid &oid, std::string *value) const { return read(oid, value); }

 private:
  static Oid about(int what, const Oid &oid) {
    Oid query = {mib::kSysctl, what};
    query.insert(query.end(), oid.begin(), oid.end());
    return query;
  }

  // The whole of what name answers: its size first, then the data; asked
  // again when it grew in between.
  int read(const Oid &name, std::string *out) const {
    const auto levels = static_cast<unsigned>(name.size());
    std::string buffer;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      size_t size = 0;
      if (call_(name.data(), levels, nullptr, &size, nullptr, 0) != 0) return errno;
      if (size == 0) {
        out->clear();
        return 0;
      }
      buffer.assign(std::max(size, buffer.size() * 2), '\0');
      size = buffer.size();
      if (call_(name.data(), levels, buffer.data(), &size, nullptr, 0) == 0) {
        buffer.resize(std::min(size, buffer.size()));
        *out = std::move(buffer);
        return 0;
      }
      if (errno != ENOMEM) return errno;
    }
    return ENOMEM;
  }

  SysctlCall call_;
};

// An entry as the walk finds it, its children by name.
struct Found {
  bool node = false;
  std::string value;
  std::map<std::string, Found> children;
};

void to_entry(std::string name, Found &&found, Entry *entry) {
  entry->name = std::move(name);
  entry->node = found.node;
  entry->type = found.node ? 0 : kTypeUnknown;
  entry->value = std::move(found.value);
  entry->children.clear();
  entry->children.reserve(found.children.size());
  for (auto &[child_name, child] : found.children) {
    entry->children.emplace_back();
    to_entry(child_name, std::move(child), &entry->children.back());
  }
  std::sort(entry->children.begin(), entry->children.end(),
            [](const Entry &a, const Entry &b) { return natural_less(a.name, b.name); });
}

// The name as the kernel is asked for it, one trailing dot dropped as
// sysctl does: ENAMETOOLONG over 255 characters, as the Linux reader
// answers, and ENOENT when empty or with a NUL, which would cut the name
// the kernel looks up; every other name is the kernel's to answer.
int checked_name(const std::string &full_name, std::string *name) {
  std::string out = full_name;
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.size() > ZEMDB_MAX_NAME_LENGTH) return ENAMETOOLONG;
  if (out.empty() || out.find('\0') != std::string::npos) return ENOENT;
  *name = std::move(out);
  return 0;
}

bool is_under(const Oid &oid, const Oid &top) {
  return oid.size() > top.size() && std::equal(top.begin(), top.end(), oid.begin());
}

// Places the entry named by the components of rest (dot-separated) under
// top: every component but the last a node, the last as found.
void place(Found *top, const std::string &rest, bool node, std::string &&value) {
  Found *at = top;
  size_t start = 0;
  for (;;) {
    const size_t dot = rest.find('.', start);
    Found &child = at->children[rest.substr(start, dot == std::string::npos
                                                       ? std::string::npos
                                                       : dot - start)];
    if (dot == std::string::npos) {
      // A name that is a node's on the way to another leaf stays a node.
      if (!child.node) {
        child.node = node;
        child.value = node ? std::string() : std::move(value);
      }
      return;
    }
    child.node = true;
    child.value.clear();
    at = &child;
    start = dot + 1;
  }
}

}  // namespace

int walk_subtree(SysctlCall call, const std::string &full_name, Entry *entry) {
  std::string name;
  if (const int rc = checked_name(full_name, &name); rc != 0) return rc;
  const Mib mib(call);
  Oid top;
  if (const int rc = mib.oid_of(name, &top); rc != 0) return rc;
  Found found;
  if (const int rc = mib.is_node(top, &found.node); rc != 0) return rc;
  if (!found.node) {
    if (const int rc = mib.value_of(top, &found.value); rc != 0) return rc;
    to_entry(full_name, std::move(found), entry);
    return 0;
  }
  const std::string prefix = name + ".";
  Oid at = top;
  for (;;) {
    Oid oid;
    const int rc = mib.next(at, &oid);
    if (rc == ENOENT) break;  // past the last entry of all
    if (rc != 0) return rc;
    if (!is_under(oid, top)) break;
    at = oid;
    std::string leaf;
    bool node = false;
    std::string value;
    int step = mib.name_of(oid, &leaf);
    if (step == 0) step = mib.is_node(oid, &node);
    if (step == 0 && !node) step = mib.value_of(oid, &value);
    if (step == ENOENT) continue;  // removed since the walk reached it
    if (step != 0) return step;
    // Under top by number, and so by name; a component is never empty.
    if (leaf.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = leaf.substr(prefix.size());
    if (rest.empty() || rest.back() == '.' || rest.find("..") != std::string::npos)
      continue;
    place(&found, rest, node, std::move(value));
  }
  to_entry(full_name, std::move(found), entry);
  return 0;
}

}  // namespace zemdb_tool
