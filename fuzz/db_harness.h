// db_harness.h: what the two daemon fuzz targets share: a database on a
// fresh tree per input, the senders, and the checks made after each message.
//
// An input is a run of messages, each: one byte choosing the sender, two
// bytes of length (little-endian), then that many bytes (cut at the end of
// the input); at most 16 messages.  Each message goes through the function the server calls for
// it (first from a user who may not write, which must change nothing, then
// from the chosen sender), and after each one the tree must be valid:
//   - every entry is a directory or a regular file whose name has no dot
//     (so no temporary is left), and every file has its type code in its
//     side entry (".zemdbd-type.NAME"), which is part of the file's entry;
//   - the built-in names are there, as published;
//   - a message that failed, or came from a sender that may not write,
//     changed nothing;
//   - a message that succeeded changed at most one entry (one atomic step).
#ifndef ZEMDB_FUZZ_DB_HARNESS_H
#define ZEMDB_FUZZ_DB_HARNESS_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "peer.h"
#include "standin/layout.h"
#include "standin/type_code.h"
#include "standin/wire.h"

namespace zemdb_fuzz {

constexpr gid_t kWritersGid = 4321;

[[noreturn]] inline void violated(const char *what, const std::string &detail) {
  fprintf(stderr, "fuzz invariant violated: %s: %s\n", what, detail.c_str());
  abort();
}

// One entry of a tree snapshot.
struct Entry {
  bool dir = false;
  std::string bytes;  // a file's content
  int type = -1;      // a file's type code, -1 when it has none
  bool operator==(const Entry &o) const {
    return dir == o.dir && bytes == o.bytes && type == o.type;
  }
};
using Snapshot = std::map<std::string, Entry>;

// Reads the directory dirfd (closed here), key rel, into *out.  Relative to
// descriptors and by the entries' d_type where the file system gives it, so
// that a snapshot costs few path walks: it is most of every input's time.
inline void snapshot_dir(int dirfd, const std::string &rel, Snapshot *out) {
  DIR *d = fdopendir(dirfd);
  if (d == nullptr) violated("tree directory unreadable", rel + ": " + strerror(errno));
  struct Name {
    std::string name;
    unsigned char kind;
  };
  std::vector<Name> names;
  std::set<std::string> all;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    all.insert(name);
    names.push_back({name, e->d_type});
  }
  const size_t side_len = strlen(kZemdbdTypePrefix);
  for (const Name &listed : names) {
    const std::string &name = listed.name;
    std::string key = rel.empty() ? name : rel + "/" + name;
    unsigned char kind = listed.kind;
    if (kind == DT_UNKNOWN || kind == DT_LNK) {
      struct stat st;
      if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        violated("lstat", key + ": " + strerror(errno));
      kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (name.compare(0, side_len, kZemdbdTypePrefix) == 0 && kind == DT_LNK &&
        all.count(name.substr(side_len)) != 0) {
      struct stat attr;  // read with its attribute, when that is a file
      if (fstatat(dirfd, name.substr(side_len).c_str(), &attr, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(attr.st_mode))
        continue;
    }
    if (name.find('.') != std::string::npos)
      violated("a name with a dot (a temporary) is left in the tree", key);
    Entry entry;
    if (kind == DT_DIR) {
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) violated("tree directory unreadable", key + ": " + strerror(errno));
      entry.dir = true;
      (*out)[key] = entry;
      snapshot_dir(sub, key, out);
      continue;
    }
    if (kind != DT_REG) violated("entry neither directory nor file", key);
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) violated("open", key + ": " + strerror(errno));
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof(buf))) > 0) entry.bytes.append(buf, size_t(got));
    close(fd);
    if (got < 0) violated("read", key);
    uint8_t type = 0;
    const char *problem = nullptr;
    // The daemon makes every side entry a link whose text is the code.
    if (zemdb_linux_read_type_side(dirfd, (kZemdbdTypePrefix + name).c_str(), &type,
                                   &problem) != ZEMDB_TYPE_SIDE_LINK)
      violated("attribute without its type code", key);
    entry.type = int(type);
    (*out)[key] = entry;
  }
  closedir(d);
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

class Harness {
 public:
  Harness() {
    // Under ZEMDB_FUZZ_TMPDIR when fuzz/run sets it (it removes it, even
    // after a crash), else on a tmpfs when there is one: every input builds
    // a tree of its own.
    std::string root;
    const char *env = getenv("ZEMDB_FUZZ_TMPDIR");
    for (const char *dir : {env, "/dev/shm", "/tmp"}) {
      if (dir == nullptr) continue;
      std::string tmpl = std::string(dir) + "/zemdb-fuzz.XXXXXX";
      if (mkdtemp(tmpl.data()) != nullptr) {
        root = tmpl;
        break;
      }
    }
    if (root.empty()) violated("mkdtemp", strerror(errno));
    root_ = root;
    tree_ = root_ + "/" + ZEMDBD_TREE_DIR;
    // Senders: root; a member of the writers' group; a user who may not
    // write; root again from another process (a chain of its own).
    uid_t other = geteuid() == 65534 ? 65533 : 65534;
    senders_.resize(4);
    senders_[0].pid = 100;
    senders_[1].pid = 200;
    senders_[1].uid = 1000;
    senders_[1].gid = 1000;
    senders_[1].groups = {kWritersGid};
    senders_[2].pid = 300;
    senders_[2].uid = other;
    senders_[2].gid = other;
    senders_[3].pid = 101;
    for (size_t i = 0; i < senders_.size(); ++i) senders_[i].start_time = 1000 + i;
  }
  ~Harness() { nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

  // A fresh database on an empty root, with one node besides the default
  // root.
  void open_fresh() {
    db_.reset();
    std::string var = root_ + "/var";
    nftw(var.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    ZemdbdOptions options;
    options.root = root_;
    options.nodes = {"hw.product.zem.other"};
    options.have_writers = true;
    options.writers = kWritersGid;
    std::string error;
    db_ = ZemdbdDb::open(options, &error);
    if (!db_) violated("the database does not open", error);
    check_builtins(snapshot());
  }

  ZemdbdDb &db() { return *db_; }
  // A record fills what the database learns of its sender.
  ZemdbdSender &sender(unsigned char selector) {
    return senders_[selector % senders_.size()];
  }

  Snapshot snapshot() const {
    Snapshot s;
    int fd = open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) violated("tree directory unreadable", tree_ + ": " + strerror(errno));
    snapshot_dir(fd, "", &s);
    return s;
  }

  void check_builtins(const Snapshot &s) const {
    auto present = s.find("hw/re/zemdb_present");
    int one = 1;
    if (present == s.end() || present->second.dir ||
        present->second.bytes != std::string(reinterpret_cast<char *>(&one), 4))
      violated("built-in changed", "hw.re.zemdb_present");
    auto rootnode = s.find("hw/product/zem/zemdb_rootnode");
    if (rootnode == s.end() ||
        rootnode->second.bytes != std::string(ZEMDB_DEFAULT_ROOT, sizeof(ZEMDB_DEFAULT_ROOT)))
      violated("built-in changed", "hw.product.zem.zemdb_rootnode");
    for (const char *node : {"hw/product/zem/config", "hw/product/zem/other"}) {
      auto it = s.find(node);
      if (it == s.end() || !it->second.dir) violated("root node removed", node);
    }
  }

  // The sender who may not write.
  ZemdbdSender &outsider() { return senders_[2]; }

  // Checks one message's effect on the tree.
  void check(const Snapshot &before, const Snapshot &after, const ZemdbdSender &who,
             int result, const std::string &what) const {
    check_builtins(after);
    if (result < 0) violated("negative result", what);
    bool may = db_->may_write(who);
    if ((result != 0 || !may) && before != after)
      violated(result != 0 ? "a refused message changed the tree"
                           : "a sender that may not write changed the tree",
               what + " errno " + std::to_string(result));
    size_t differ = 0;
    for (auto &[path, entry] : before) {
      auto it = after.find(path);
      if (it == after.end() || !(it->second == entry)) ++differ;
    }
    for (auto &[path, entry] : after)
      if (before.find(path) == before.end()) ++differ;
    if (differ > 1) violated("one message changed more than one entry", what);
  }

  // The tree path of a full sysctl name, as a reader maps it: one trailing
  // dot dropped, dots to slashes; false for a name no entry can have.
  static bool name_path(std::string name, std::string *path) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos ||
        name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
      return false;
    *path = name;
    for (char &c : *path)
      if (c == '.') c = '/';
    return true;
  }

  // Splits the input into (selector, message) pairs, at most kMaxMessages:
  // every message costs two walks of the tree.
  static constexpr int kMaxMessages = 16;
  template <typename F>
  static void for_each_message(const uint8_t *data, size_t size, F &&f) {
    size_t pos = 0;
    for (int n = 0; n < kMaxMessages && pos + 3 <= size; ++n) {
      unsigned char selector = data[pos];
      size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
      pos += 3;
      if (len > size - pos) len = size - pos;
      f(selector, data + pos, len);
      pos += len;
    }
  }

 private:
  std::string root_, tree_;
  std::vector<ZemdbdSender> senders_;
  std::unique_ptr<ZemdbdDb> db_;
};

}  // namespace zemdb_fuzz

#endif  // ZEMDB_FUZZ_DB_HARNESS_H
