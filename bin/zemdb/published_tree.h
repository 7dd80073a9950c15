// published_tree.h: what the zemdb tool reads beside the library: the
// published tree, and whether the stand-in serves it.  On Linux the
// stand-in's files (published_tree.cc); elsewhere the kernel's sysctl name
// walk (published_tree_bsd.cc, over sysctl_walk.h).
#ifndef ZEMDB_TOOL_PUBLISHED_TREE_H
#define ZEMDB_TOOL_PUBLISHED_TREE_H

#include <functional>
#include <string>
#include <vector>

namespace zemdb_tool {

// The system root: $ZEMDB_ROOT (ignored by set-id programs), "/" when
// unset or empty, and always "/" but on Linux.  Always ends in "/".
std::string system_root();
// Whether the system root may be used, by the rule the library applies
// once per process: it and every directory and link above it belong to
// root or to this user and no one else may write them.  An untrusted root
// is no database: the tool reads nothing under it.  *why (when not null)
// says which directory is to blame.
bool root_trusted(std::string *why);

// Whether the library's lock file, "/var/run/zemdb" (under the system
// root on Linux), exists: a caller who may change the database but not
// create that file cannot take the writers' lock.
bool lock_file_exists();
// Whether this caller may open the device "/dev/zemdb" (under the system
// root on Linux) for writing, as every creation and removal does.
bool device_writable();

enum class Service {
  kRunning,     // a daemon listens on the system root's sockets
  kNotRunning,  // no daemon serves the system root
  kUnknown,     // no stand-in on this platform, or it cannot be told
};
// Whether the stand-in serves the system root, told by connecting to its
// sysctl socket (which any user may reach) and hanging up at once.
Service probe_service();
// The words that say no daemon serves the system root, naming a root other
// than "/", or why the root is not used at all.
std::string not_running_message();

// One entry of the published tree, with everything under it.
struct Entry {
  std::string name;  // the component; the full name for the top entry
  bool node = false;
  std::string value;  // an attribute's bytes
  int type = 0;       // an attribute's type code, 0 to 255, or kTypeUnknown
                      // (database.h) where the system does not publish it
  std::vector<Entry> children;  // a node's entries, in natural order of
                                // name (natural_less)
};

// Outcome of a read of the published tree: 0, or an errno value: ENOENT
// for a name that does not exist (or cannot: an empty component, a '/'),
// ENAMETOOLONG for one over 255 characters, or the error of the file
// system or sysctl call that failed.
//
// Reads the entry full_name (a full sysctl name) and, for a node,
// everything under it.  On Linux, entries whose names contain a dot are
// the stand-in's own files and are skipped.  An entry removed while the
// read goes on is left out.
int read_subtree(const std::string &full_name, Entry *entry);

// Reads the entry full_name alone, as read_subtree does but for a node's
// children: a node comes back without them.
int read_one(const std::string &full_name, Entry *entry);

// Reads the entry full_name alone from the stand-in's read index, for a
// caller that asks for many names one at a time (load's checks): 0 with an
// attribute's type code and value, or a node, in *entry (its name and
// children as they were); ENOENT when the tree holds no entry of that name; or -1 when the
// index does not answer for the tree (none handed out yet, withdrawn,
// retired, its daemon dead, a change of the tree under way, a value longer
// than any the tree holds), and always on the target: the caller reads the
// tree (read_one) instead.  The rules are the library's own reads'
// (standin/index_read.h): a value of one moment, whole.
int read_indexed_entry(const std::string &full_name, Entry *entry);

// Called for each entry of a walk with its key relative to where the walk
// started ("" for that entry itself) and the entry as read_one reads it;
// false ends the walk.
using TreeVisitor = std::function<bool(const std::string &key, const Entry &entry)>;

// Visits the entry full_name and everything under it, in natural order, a
// node before what it holds, holding no more than one node's names at a
// time where the platform allows (on the target, the kernel's walk is
// read whole first).  Outcome as read_subtree's, and ECANCELED when visit
// ended the walk.
int walk_tree(const std::string &full_name, const TreeVisitor &visit);

// The published file of the library's lock file, "/var/run/zemdb" under
// the system root.
std::string lock_file_path();

// Reads one published attribute's bytes, such as "hw.re.zemdb_present".
int read_attribute(const std::string &full_name, std::string *value);

// The root node under which the library resolves keys in a process that
// chose none: the published "hw.product.zem.zemdb_rootnode" up to its NUL,
// or "hw.product.zem.config" when it cannot be read, as the library does.
std::string default_root_node();

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_PUBLISHED_TREE_H
