// published_tree.cc: reading the stand-in's published tree and probing its
// socket.  Linux only (the target's is published_tree_bsd.cc).
#include "published_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <zemdb.h>

#include "libzemdb/zemdb_record.h"
#include "database.h"
#include "standin/index_read.h"
#include "standin/layout.h"
#include "standin/name.h"
#include "standin/retry.h"
#include "standin/root.h"
#include "standin/type_code.h"
#include "value.h"

namespace zemdb_tool {
namespace {

// Closes a descriptor on every way out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path under the tree of a full sysctl name, by the stand-in's rule
// (standin/name.h).  ENOENT for a name that cannot exist; of those, one
// over 255 characters is ENAMETOOLONG, which the tool reports as such.
int name_to_path(const std::string &full_name, std::string *path) {
  char out[ZEMDB_NAME_MAX];
  if (full_name.find('\0') != std::string::npos) return ENOENT;
  const int rc = zemdb_linux_name_path(full_name.c_str(), out, sizeof(out));
  if (rc == 0) {
    *path = out;
    return 0;
  }
  size_t length = full_name.size();
  if (length > 0 && full_name[length - 1] == '.') length--;
  return length > ZEMDB_MAX_NAME_LENGTH ? ENAMETOOLONG : rc;
}

// Reads the regular file open at fd whole; size is its size as fstat gave
// it.  A read of a regular file that returns less than it asked for is at
// the end, so a file that did not grow takes one read.
int read_file(int fd, size_t size, std::string *bytes) {
  std::string out(size + 1, '\0');
  size_t have = 0;
  for (;;) {
    const ssize_t n =
        zemdb_retry([&] { return read(fd, &out[have], out.size() - have); });
    if (n < 0) return errno;
    have += static_cast<size_t>(n);
    if (have < out.size()) break;
    out.resize(out.size() * 2);
  }
  out.resize(have);
  *bytes = std::move(out);
  return 0;
}

// An attribute's type code, as zemdbd keeps it in the side entry
// ".zemdbd-type.NAME" beside the attribute NAME, in its directory dirfd, or
// where a daemon of an earlier release kept it, in the file's extended
// attribute (standin/type_code.h): none is type 0, and so is one zemdbd
// cannot have made (a socket, a directory, a damaged code), as the daemon
// serves it (and names it when it starts).  The one place of the tool that
// knows where types live.
int read_type(int dirfd, const std::string &name, int *type) {
  uint8_t code = 0;
  const char *problem = nullptr;
  zemdb_linux_read_type(dirfd, name.c_str(), -1, &code, &problem);
  *type = code;
  return 0;
}

// A name of a node's listing, and its kind as the listing gives it
// (DT_REG, DT_DIR, ..., or DT_UNKNOWN where the file system does not say).
struct Listed {
  std::string name;
  unsigned char kind;
};

// The names of the entries of the node open at fd, in natural order.
int list_names(int fd, std::vector<Listed> *names) {
  const int dup_fd = dup(fd);
  if (dup_fd < 0) return errno;
  DIR *dir = fdopendir(dup_fd);
  if (dir == nullptr) {
    const int error = errno;
    close(dup_fd);
    return error;
  }
  for (;;) {
    errno = 0;
    const struct dirent *d = readdir(dir);
    if (d == nullptr) break;
    // Dotted names are the stand-in's temporaries and its own files; no
    // sysctl name reaches them.
    if (strchr(d->d_name, '.') != nullptr) continue;
    names->push_back(Listed{d->d_name, d->d_type});
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) return error;
  std::sort(names->begin(), names->end(), [](const Listed &a, const Listed &b) {
    return natural_less(a.name, b.name);
  });
  return 0;
}

// The system root as the library's index reader takes it: absolute, with
// no trailing '/' ("" for "/"), at the same address for every read; null
// when it cannot be told (a relative root without a working directory).
const std::string *index_root() {
  static std::string root;
  static const bool known = [] {
    root = system_root();
    if (root[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
      root = std::string(cwd) + "/" + root;
    }
    while (!root.empty() && root.back() == '/') root.pop_back();
    return true;
  }();
  return known ? &root : nullptr;
}

// The entry full_name from the daemon's read index, as the library's reads
// take it (index_read.h): only from an index that answers for the tree,
// outside a change of the tree, a value of one moment, whole.  0 with an
// attribute's value and type code in *entry, EISDIR for a node (*entry as
// it was), ENOENT for none, -1 when the index does not answer so (none
// handed out, a value longer than any the tree holds).
int read_index(const std::string &full_name, Entry *entry) {
  static char value[kMaxValueLength + 1];
  const std::string *root = index_root();
  if (root == nullptr) return -1;
  size_t length = sizeof(value);
  uint8_t type = 0;
  const int rc = zemdb_linux_index_read_typed(root->c_str(), root->size(), full_name.c_str(),
                                              value, &length, &type);
  if (rc == EISDIR || rc == ENOENT) return rc;
  if (rc != 0 || length > kMaxValueLength) return -1;
  entry->node = false;
  entry->type = type;
  entry->value.assign(value, length);
  return 0;
}

// An attribute of a walk from the index; false when the index does not hold
// it as one: the file is read instead.
bool read_indexed(const std::string &full_name, Entry *entry) {
  return read_index(full_name, entry) == 0;
}

// Reads the entry that fd (opened without following links) refers to, the
// entry name in the directory dirfd: an attribute's type and value, or that
// it is a node.
int read_one_entry(int dirfd, const std::string &name, int fd, Entry *entry) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) {
    entry->node = false;
    if (const int rc = read_type(dirfd, name, &entry->type); rc != 0) return rc;
    return read_file(fd, static_cast<size_t>(st.st_size), &entry->value);
  }
  if (!S_ISDIR(st.st_mode)) return ENOENT;
  entry->node = true;
  return 0;
}

// Calls fn for each entry of the node full_name open at fd, in natural
// order, read as read_one_entry reads it, with its descriptor (-1 for an
// attribute the daemon's index gave).  fn returns 0, or an errno value that
// ends the loop and is returned.
int each_child(int fd, const std::string &full_name,
               const std::function<int(Entry *child, int child_fd)> &fn) {
  std::vector<Listed> names;
  if (const int rc = list_names(fd, &names); rc != 0) return rc;
  std::string child_name = full_name + ".";
  const size_t base = child_name.size();
  Entry child;
  for (const Listed &listed : names) {
    const std::string &name = listed.name;
    child.name = name;
    child.node = false;
    child.type = 0;
    child.value.clear();
    // A regular file is an attribute; the index has its value and type
    // without a system call, where it answers.
    if (listed.kind == DT_REG) {
      child_name.resize(base);
      child_name += name;
      if (read_indexed(child_name, &child)) {
        if (const int frc = fn(&child, -1); frc != 0) return frc;
        continue;
      }
    }
    const int child_fd =
        openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // An entry removed since the listing is simply no longer there, and
    // one zemdbd does not make (a link, a socket) is none.
    if (child_fd < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
      return errno;
    }
    Fd child_guard(child_fd);
    const int rc = read_one_entry(fd, name, child_fd, &child);
    if (rc == ENOENT) continue;
    if (rc != 0) return rc;
    if (const int frc = fn(&child, child_fd); frc != 0) return frc;
  }
  return 0;
}

// Calls visit for each entry under the node full_name open at fd, each node
// before what it holds; key is the node's key ("" for the top).
int walk_node(int fd, const std::string &full_name, const std::string &key,
              const TreeVisitor &visit) {
  std::string child_key;
  return each_child(fd, full_name, [&](Entry *child, int child_fd) {
    child_key = key;
    if (!key.empty()) child_key += '.';
    child_key += child->name;
    if (!visit(child_key, *child)) return ECANCELED;
    return child->node ? walk_node(child_fd, full_name + "." + child->name, child_key, visit)
                       : 0;
  });
}

// What the node full_name open at fd holds, into entry->children, all the
// way down.
int read_children(int fd, const std::string &full_name, Entry *entry) {
  return each_child(fd, full_name, [&](Entry *child, int child_fd) {
    Entry held;
    held.name = child->name;
    held.node = child->node;
    held.type = child->type;
    held.value = std::move(child->value);
    if (held.node)
      if (const int rc = read_children(child_fd, full_name + "." + held.name, &held); rc != 0)
        return rc;
    entry->children.push_back(std::move(held));
    return 0;
  });
}

// The entry of full_name opened in *fd_out; its directory in *dir_out and
// its name there in *entry_name (both descriptors the caller's to close).
int open_name(const std::string &full_name, int *fd_out, int *dir_out,
              std::string *entry_name) {
  std::string path;
  const int rc = name_to_path(full_name, &path);
  if (rc != 0) return rc;
  // An untrusted root is no database, as the library treats it.
  if (!root_trusted(nullptr)) return ENOENT;
  const std::string tree = system_root() + ZEMDBD_TREE_DIR;
  const int tree_fd =
      open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tree_fd < 0) return errno;
  Fd tree_guard(tree_fd);
  // Components one at a time, none followed if it is a link: the walk
  // stays inside the tree.
  int fd = dup(tree_fd);
  if (fd < 0) return errno;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string component = path.substr(start, slash - start);
    const int next = openat(fd, component.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int error = errno;
    if (next < 0 || slash < path.size()) close(fd);
    if (next < 0) return error == ELOOP || error == ENXIO ? ENOENT : error;
    if (slash == path.size()) {
      *dir_out = fd;
      *entry_name = component;
    }
    fd = next;
    start = slash + 1;
  }
  *fd_out = fd;
  return 0;
}

}  // namespace

bool root_trusted(std::string *why) {
  static int verdict = -1;
  static std::string reason;
  if (verdict < 0) {
    std::string root = system_root();
    if (root[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        if (why != nullptr) *why = root + ": " + strerror(errno);
        return false;
      }
      root = std::string(cwd) + "/" + root;
    }
    char text[512] = "";
    const zemdb_root_verdict v = zemdb_linux_walk_root(
        root.c_str(), geteuid(), false, nullptr, text, sizeof(text));
    // A root that does not exist yet serves nothing either way; only one
    // that another user could redirect is refused.
    if (v == ZEMDB_ROOT_REFUSED || v == ZEMDB_ROOT_FAILED) {
      reason = text;
      verdict = 0;
    } else {
      verdict = v == ZEMDB_ROOT_TRUSTED ? 1 : 2;
    }
  }
  if (verdict == 0 && why != nullptr) *why = reason;
  // Missing (2): rechecked at the next call, as the library does.
  if (verdict == 2) verdict = -1;
  return verdict != 0;
}

std::string system_root() {
  const char *env = secure_getenv("ZEMDB_ROOT");
  std::string root = env != nullptr && env[0] != '\0' ? env : "/";
  if (root.back() != '/') root.push_back('/');
  return root;
}

bool device_writable() {
  // Anyone may connect to the device (to choose a root); the stand-in's
  // privileged device is what only those who may change the database reach.
  return access((system_root() + ZEMDBD_PRIV_DEVICE_PATH).c_str(), W_OK) == 0;
}

Service probe_service() {
  if (!root_trusted(nullptr)) return Service::kNotRunning;
  const int fd = zemdb_linux_connect((system_root() + ZEMDBD_SYSCTL_PATH).c_str());
  if (fd >= 0) {
    close(fd);
    return Service::kRunning;
  }
  switch (errno) {
    case ENOENT:        // no socket: never started, or stopped cleanly
    case ECONNREFUSED:  // a socket nobody listens on: the daemon was killed
    case ENOTDIR:
      return Service::kNotRunning;
    default:
      return Service::kUnknown;
  }
}

namespace {

// Reads the entry full_name as read_one_entry does, then, for a node, what
// then(fd of the node, entry) does with it.
int read_top(const std::string &full_name, Entry *entry,
             const std::function<int(int fd, Entry *entry)> &then) {
  int fd = -1, dir = -1;
  std::string name;
  const int rc = open_name(full_name, &fd, &dir, &name);
  if (rc != 0) return rc;
  Fd guard(fd), dir_guard(dir);
  entry->name = full_name;
  entry->children.clear();
  entry->value.clear();
  if (const int orc = read_one_entry(dir, name, fd, entry); orc != 0) return orc;
  return entry->node ? then(fd, entry) : 0;
}

// full_name without the one trailing dot a name may have, as the names
// under it are spelled.
std::string node_name(const std::string &full_name) {
  if (!full_name.empty() && full_name.back() == '.')
    return full_name.substr(0, full_name.size() - 1);
  return full_name;
}

}  // namespace

int read_subtree(const std::string &full_name, Entry *entry) {
  return read_top(full_name, entry, [&](int fd, Entry *node) {
    // What is under a node is many names: the index, where there is one,
    // from the first.
    zemdb_linux_index_ask_now();
    return read_children(fd, node_name(full_name), node);
  });
}

int read_one(const std::string &full_name, Entry *entry) {
  return read_top(full_name, entry, [](int, Entry *) { return 0; });
}

int read_indexed_entry(const std::string &full_name, Entry *entry) {
  // An untrusted root is no database, as the library treats it.
  if (!root_trusted(nullptr)) return -1;
  const int rc = read_index(full_name, entry);
  if (rc != 0 && rc != EISDIR) return rc;
  if (rc == EISDIR) {
    entry->node = true;
    entry->type = 0;
    entry->value.clear();
  }
  return 0;
}

int walk_tree(const std::string &full_name, const TreeVisitor &visit) {
  Entry top;
  const int rc = read_top(full_name, &top, [&](int fd, Entry *node) {
    if (!visit("", *node)) return ECANCELED;
    zemdb_linux_index_ask_now();
    return walk_node(fd, node_name(full_name), "", visit);
  });
  if (rc != 0 || top.node) return rc;
  return visit("", top) ? 0 : ECANCELED;
}

}  // namespace zemdb_tool
