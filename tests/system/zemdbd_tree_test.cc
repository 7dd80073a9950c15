// zemdbd_tree_test.cc: the tree's storage under the daemon's core: type
// codes in side entries, what a killed daemon leaves cleaned at start, and
// links planted in the tree, which no change goes through.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db.h"
#include "peer.h"
#include "standin/layout.h"
#include "standin/wire.h"
#include "zemdb_standin.h"

namespace {

using zemdb_test::Standin;
using zemdb_test::exists;
using zemdb_test::read_file;
using zemdb_test::snapshot_tree;
using zemdb_test::type_code;

zemdb_request record(const char *name, uint8_t anchor, uint8_t type,
                    const char *value = nullptr) {
  zemdb_request r;
  memset(&r, 0, sizeof(r));
  strcpy(r.name, name);
  r.anchor = anchor;
  r.type = type;
  if (value != nullptr) memcpy(r.value, value, strlen(value));
  return r;
}
zemdb_request node(const char *name, uint8_t anchor = 0) {
  return record(name, anchor, 9);
}
zemdb_request root(const char *name) { return record(name, 2, 9); }
zemdb_request removal(const char *name) {
  zemdb_request r = record(name, 0, 0);
  r.action = 1;
  return r;
}
// The text of the symbolic link at path, never followed; "" for none.
std::string link_text(const std::string &path) {
  char text[256];
  const ssize_t n = readlink(path.c_str(), text, sizeof(text));
  return n < 0 ? std::string() : std::string(text, size_t(n));
}

std::string write_message(const std::string &name, const std::string &value) {
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  h.magic = kZemdbdWriteMagic;
  h.length = static_cast<uint32_t>(value.size());
  strncpy(h.name, name.c_str(), sizeof(h.name) - 1);
  return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + value;
}

void put(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(fclose(f), 0);
}

class TreeTest : public ::testing::TestWithParam<bool> {
 public:
  void SetUp() override {
    sender_.pid = getpid();
    sender_.uid = geteuid();
    sender_.gid = getegid();
    ASSERT_TRUE(zemdbd_process_start_time(sender_.pid, &sender_.start_time));
    ASSERT_NO_FATAL_FAILURE(open());
  }
  // The parameter: resolve by O_NOFOLLOW steps, as without openat2, and
  // make files as named temporaries, as without O_TMPFILE.
  void open() {
    db_.reset();
    ZemdbdOptions o;
    o.root = st_.root();
    o.resolve_by_steps = GetParam();
    o.named_temporaries = GetParam();
    std::string error;
    db_ = ZemdbdDb::open(o, &error);
    ASSERT_TRUE(db_) << error;
  }
  int apply(const zemdb_request &r) {
    return db_->apply_record(sender_, &r, sizeof(r));
  }
  int write(const std::string &name, const std::string &value) {
    std::string m = write_message(name, value);
    return db_->apply_write(sender_, m.data(), m.size());
  }
  // The file of a name under the default root.
  std::string config(const std::string &rel) const {
    return st_.tree() + "/hw/product/zem/config/" + rel;
  }

  Standin st_;
  ZemdbdSender sender_;
  std::unique_ptr<ZemdbdDb> db_;
};

TEST_P(TreeTest, TypeCode_InASideEntryMadeFirstAndRemovedLast) {
  ASSERT_EQ(apply(node("t")), 0);
  ASSERT_EQ(apply(record("v", 0, 200, "abc")), 0);
  // The attribute holds its value area and nothing else; its type is beside
  // it, the text of a symbolic link in decimal.
  EXPECT_EQ(read_file(config("t/v")), std::string("abc") + std::string(253, '\0'));
  EXPECT_EQ(link_text(config("t/.zemdbd-type.v")), "200");
  EXPECT_EQ(write("hw.product.zem.config.t.v", "new"), 0);
  EXPECT_EQ(read_file(config("t/v")), "new");
  EXPECT_EQ(type_code(config("t/v")), 200);
  // An existing name keeps its own type.
  ASSERT_EQ(apply(node("t")), 0);
  EXPECT_EQ(apply(record("v", 0, 7, "other")), EEXIST);
  EXPECT_EQ(type_code(config("t/v")), 200);
  EXPECT_EQ(apply(removal("hw.product.zem.config.t.v")), 0);
  EXPECT_FALSE(exists(config("t/v")));
  EXPECT_FALSE(exists(config("t/.zemdbd-type.v")));
  // A name whose side entry is an orphan (a creation cut short): the new
  // attribute's type replaces it.
  put(config("t/.zemdbd-type.w"), "99\n");
  ASSERT_EQ(apply(node("t")), 0);
  ASSERT_EQ(apply(record("w", 0, 5, "x")), 0);
  EXPECT_EQ(type_code(config("t/w")), 5);
  // A file no daemon made (no side entry) reads as type 0, and a creation
  // of its name leaves no side entry behind.
  put(config("t/foreign"), "f");
  uint8_t type = 1;
  ASSERT_EQ(db_->attribute_type("hw/product/zem/config/t/foreign", &type), 0);
  EXPECT_EQ(type, 0);
  ASSERT_EQ(apply(node("t")), 0);
  EXPECT_EQ(apply(record("foreign", 0, 5, "x")), EEXIST);
  EXPECT_FALSE(exists(config("t/.zemdbd-type.foreign")));
  EXPECT_EQ(read_file(config("t/foreign")), "f");
  // A side entry is no entry of the database: its name has a dot.
  EXPECT_EQ(db_->attribute_type("hw/product/zem/config/t/.zemdbd-type.w", &type),
            ENOENT);
  EXPECT_EQ(db_->attribute_type("hw/product/zem/config/t", &type), EISDIR);
}

TEST_P(TreeTest, Start_CleansWhatAKilledDaemonLeft) {
  ASSERT_EQ(apply(node("k")), 0);
  ASSERT_EQ(apply(record("kept", 0, 17, "v")), 0);
  db_.reset();
  // A removal cut short between its two steps, a creation cut short before
  // its attribute got its name, a temporary, a side entry of a node, and a
  // file of an older daemon with its type in an extended attribute (where
  // the file system keeps them).
  put(config("k/.zemdbd-type.removed"), "3\n");
  put(config("k/.zemdbd-type.unborn"), "4\n");
  put(config("k/.zemdbd-tmp.12"), "half");
  ASSERT_EQ(mkdir(config("k/sub").c_str(), 0755), 0);
  put(config("k/.zemdbd-type.sub"), "1\n");
  put(config("k/old"), "old");
  const uint8_t legacy = 42;
  const bool xattrs =
      setxattr(config("k/old").c_str(), kZemdbdTypeXattr, &legacy, 1, 0) == 0;
  put(config("k/notes.txt"), "a human's");  // outside the database
  ASSERT_NO_FATAL_FAILURE(open());
  for (const char *gone : {".zemdbd-type.removed", ".zemdbd-type.unborn",
                           ".zemdbd-tmp.12", ".zemdbd-type.sub"})
    EXPECT_FALSE(exists(config("k/") + gone)) << gone;
  EXPECT_EQ(type_code(config("k/kept")), 17);
  // The older daemon's type is served, and kept in a side entry from its
  // first read on, so that a value write (a new file) keeps it too.
  uint8_t old_type = 0;
  ASSERT_EQ(db_->attribute_type("hw/product/zem/config/k/old", &old_type), 0);
  EXPECT_EQ(old_type, xattrs ? 42 : 0);
  EXPECT_EQ(type_code(config("k/old")), xattrs ? 42 : -1);
  EXPECT_EQ(read_file(config("k/old")), "old");
  EXPECT_EQ(write("hw.product.zem.config.k.old", "new"), 0);
  ASSERT_EQ(db_->attribute_type("hw/product/zem/config/k/old", &old_type), 0);
  EXPECT_EQ(old_type, xattrs ? 42 : 0);
  ASSERT_EQ(write("hw.product.zem.config.k.old", "old"), 0);
  EXPECT_EQ(read_file(config("k/notes.txt")), "a human's");
  // The type survives the restart, and the names work on.
  uint8_t type = 0;
  ASSERT_EQ(db_->attribute_type("hw/product/zem/config/k/kept", &type), 0);
  EXPECT_EQ(type, 17);
  ASSERT_EQ(apply(node("k")), 0);
  EXPECT_EQ(apply(record("unborn", 0, 6, "now")), 0);
  EXPECT_EQ(type_code(config("k/unborn")), 6);
}

// A type code's two forms: the link this daemon makes, whose text names
// the code and is never followed (here it would lead to the attribute "7"
// beside it), and the decimal file of an earlier daemon, served and kept by
// a value write; a damaged one of either reads as type 0.
TEST_P(TreeTest, TypeCode_FromALinkOrAnEarlierFile_NeverThroughTheLink) {
  ASSERT_EQ(apply(node("f")), 0);
  ASSERT_EQ(apply(record("7", 0, 0, "seven")), 0);
  ASSERT_EQ(apply(node("f")), 0);
  ASSERT_EQ(apply(record("x", 0, 7, "ex")), 0);
  db_.reset();
  EXPECT_EQ(link_text(config("f/.zemdbd-type.x")), "7");
  put(config("f/old"), "o");
  put(config("f/.zemdbd-type.old"), "200\n");
  put(config("f/bad"), "b");
  ASSERT_EQ(symlink("300", config("f/.zemdbd-type.bad").c_str()), 0);
  put(config("f/worse"), "w");
  ASSERT_EQ(symlink("1\n", config("f/.zemdbd-type.worse").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(open());
  const std::pair<const char *, int> cases[] = {
      {"x", 7}, {"7", 0}, {"old", 200}, {"bad", 0}, {"worse", 0}};
  for (const auto &[name, code] : cases) {
    uint8_t type = 99;
    ASSERT_EQ(db_->attribute_type(std::string("hw/product/zem/config/f/") + name, &type), 0)
        << name;
    EXPECT_EQ(type, code) << name;
  }
  EXPECT_EQ(type_code(config("f/old")), 200);
  EXPECT_EQ(write("hw.product.zem.config.f.old", "new"), 0);
  ASSERT_NO_FATAL_FAILURE(open());
  uint8_t type = 0;
  ASSERT_EQ(db_->attribute_type("hw/product/zem/config/f/old", &type), 0);
  EXPECT_EQ(type, 200);
  EXPECT_EQ(read_file(config("f/old")), "new");
  EXPECT_EQ(read_file(config("f/7")).substr(0, 5), "seven");
}

// Links planted in the tree (only root can, but a change never follows one):
// as a node, as an attribute, and in the middle of a path that was a node's
// when the chain reached it.  No change reaches what they lead to, and each
// request gets a plain answer.
TEST_P(TreeTest, PlantedLinks_NoChangeGoesThroughThem) {
  const std::string outside = st_.path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((outside + "/n").c_str(), 0755), 0);
  put(outside + "/victim", "keep");
  put(outside + "/n/w", "keep");
  put(outside + "/n/.zemdbd-type.w", "1\n");
  // The nodes d and d.m.n, and the chain of a second sender at d.m.n.
  ZemdbdSender chained = sender_;
  chained.pid = 999999;  // the tree does not care who
  chained.start_time = sender_.start_time + 1;
  ASSERT_EQ(apply(node("d")), 0);
  for (const zemdb_request &r : {node("d"), node("m", 1), node("n", 1)})
    ASSERT_EQ(db_->apply_record(chained, &r, sizeof(r)), 0) << r.name;
  // Then the links: d.lnode, d.lattr, and d.m swapped for one.
  ASSERT_EQ(symlink(outside.c_str(), config("d/lnode").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), config("d/lattr").c_str()),
            0);
  ASSERT_EQ(rename(config("d/m").c_str(), st_.path("m.aside").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), config("d/m").c_str()), 0);
  const auto outside_before = snapshot_tree(outside);
  const auto tree_before = snapshot_tree(st_.tree());

  // The chained sender's attribute under d.m.n, now through the link.
  zemdb_request v = record("v", 0, 4, "x");
  EXPECT_EQ(db_->apply_record(chained, &v, sizeof(v)), ENOENT);
  const struct {
    const char *what;
    int (*run)(TreeTest &);
    int error;
  } cases[] = {
      {"node at a link", [](TreeTest &t) {
         t.apply(node("d"));
         return t.apply(node("lnode", 1));
       }, EEXIST},
      {"attribute at a link", [](TreeTest &t) {
         t.apply(node("d"));
         return t.apply(record("lattr", 0, 1, "x"));
       }, EEXIST},
      {"node under a link", [](TreeTest &t) {
         return t.apply(root("hw.product.zem.config.d.lnode"));
       }, ENOENT},
      {"root through a link", [](TreeTest &t) {
         return t.apply(root("hw.product.zem.config.d.m.n"));
       }, ENOENT},
      {"write of a link", [](TreeTest &t) {
         return t.write("hw.product.zem.config.d.lattr", "changed");
       }, ENOENT},
      {"write through a link", [](TreeTest &t) {
         return t.write("hw.product.zem.config.d.m.n.w", "changed");
       }, ENOENT},
      {"write through a link to its target", [](TreeTest &t) {
         return t.write("hw.product.zem.config.d.lnode.victim", "changed");
       }, ENOENT},
      {"removal of a link", [](TreeTest &t) {
         return t.apply(removal("hw.product.zem.config.d.lattr"));
       }, ENOENT},
      {"removal of a node link", [](TreeTest &t) {
         return t.apply(removal("hw.product.zem.config.d.lnode"));
       }, ENOENT},
      {"removal through a link", [](TreeTest &t) {
         return t.apply(removal("hw.product.zem.config.d.m.n.w"));
       }, ENOENT},
      {"removal of a directory through a link", [](TreeTest &t) {
         return t.apply(removal("hw.product.zem.config.d.m.n"));
       }, ENOENT},
  };
  for (const auto &c : cases) EXPECT_EQ(c.run(*this), c.error) << c.what;
  uint8_t type = 0;
  EXPECT_EQ(db_->attribute_type("hw/product/zem/config/d/lattr", &type), ENOENT);
  EXPECT_EQ(db_->attribute_type("hw/product/zem/config/d/lnode", &type), ENOENT);
  EXPECT_EQ(db_->attribute_type("hw/product/zem/config/d/m/n/w", &type), ENOENT);
  EXPECT_EQ(snapshot_tree(outside), outside_before);
  EXPECT_EQ(snapshot_tree(st_.tree()), tree_before);
  // The database around the links works on.
  ASSERT_EQ(apply(node("d")), 0);
  EXPECT_EQ(apply(record("real", 0, 1, "x")), 0);
  EXPECT_EQ(write("hw.product.zem.config.d.real", "y"), 0);
}

// A node written to over and over is kept open, and an attribute there is
// written without a look at its entry.  Whatever is moved, removed or put
// in place by hand afterwards, the next write goes nowhere but where the
// tree says: not into a directory moved away, not through a link, and not
// to an attribute removed by hand or replaced by a link or a FIFO.
TEST_P(TreeTest, KeptNode_ChangedByHand_NoWriteGoesAstray) {
  const std::string outside = st_.path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((outside + "/n").c_str(), 0755), 0);
  put(outside + "/n/w", "keep");
  put(outside + "/w", "keep");
  const struct {
    const char *node;         // under the default root, of two components
    void (*change)(const std::string &n, const std::string &aside,
                   const std::string &outside);  // n: the node's directory
  } cases[] = {
      {"up.n", [](const std::string &n, const std::string &aside,
                  const std::string &outside) {
         // The node above moved away, a link to outside in its place.
         const std::string up = n.substr(0, n.rfind('/'));
         ASSERT_EQ(rename(up.c_str(), aside.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), up.c_str()), 0);
       }},
      {"self.n", [](const std::string &n, const std::string &aside,
                    const std::string &outside) {
         // The node itself moved away, a link to outside/n in its place.
         ASSERT_EQ(rename(n.c_str(), aside.c_str()), 0);
         ASSERT_EQ(symlink((outside + "/n").c_str(), n.c_str()), 0);
       }},
      {"over.n", [](const std::string &n, const std::string &aside,
                    const std::string &) {
         // Another directory renamed over the node, emptied first.
         ASSERT_EQ(rename((n + "/w").c_str(), (aside + ".w").c_str()), 0);
         ASSERT_EQ(unlink((n + "/.zemdbd-type.w").c_str()), 0);
         ASSERT_EQ(mkdir(aside.c_str(), 0755), 0);
         ASSERT_EQ(rename(aside.c_str(), n.c_str()), 0);
       }},
      {"gone.n", [](const std::string &n, const std::string &,
                    const std::string &) {
         // The node removed and made again, empty.
         ASSERT_EQ(unlink((n + "/w").c_str()), 0);
         ASSERT_EQ(unlink((n + "/.zemdbd-type.w").c_str()), 0);
         ASSERT_EQ(rmdir(n.c_str()), 0);
         ASSERT_EQ(mkdir(n.c_str(), 0755), 0);
       }},
      {"file.n", [](const std::string &n, const std::string &,
                    const std::string &) {
         // The attribute's file removed.
         ASSERT_EQ(unlink((n + "/w").c_str()), 0);
       }},
      {"link.n", [](const std::string &n, const std::string &aside,
                    const std::string &outside) {
         // A link to outside renamed over the attribute from elsewhere.
         ASSERT_EQ(symlink((outside + "/w").c_str(), aside.c_str()), 0);
         ASSERT_EQ(rename(aside.c_str(), (n + "/w").c_str()), 0);
       }},
      {"linkhere.n", [](const std::string &n, const std::string &,
                        const std::string &outside) {
         // The same from a name beside it, as ln -sf does.
         ASSERT_EQ(symlink((outside + "/w").c_str(), (n + "/wlink").c_str()), 0);
         ASSERT_EQ(rename((n + "/wlink").c_str(), (n + "/w").c_str()), 0);
       }},
      {"fifo.n", [](const std::string &n, const std::string &,
                    const std::string &) {
         // A FIFO renamed over it from a name with a dot.
         ASSERT_EQ(mkfifo((n + "/.w.fifo").c_str(), 0644), 0);
         ASSERT_EQ(rename((n + "/.w.fifo").c_str(), (n + "/w").c_str()), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.node);
    const std::string node_name = c.node;
    const std::string up = node_name.substr(0, node_name.find('.'));
    const std::string leaf = node_name.substr(node_name.find('.') + 1);
    ASSERT_EQ(apply(node(up.c_str())), 0);
    ASSERT_EQ(apply(node(leaf.c_str(), 1)), 0);
    ASSERT_EQ(apply(record("w", 0, 4, "x")), 0);
    const std::string name = "hw.product.zem.config." + node_name + ".w";
    for (int i = 0; i < 4; i++) ASSERT_EQ(write(name, "v" + std::to_string(i)), 0);
    const std::string n = config(up + "/" + leaf);
    const std::string aside = st_.path(up + ".aside");
    ASSERT_NO_FATAL_FAILURE(c.change(n, aside, outside));
    const auto outside_before = snapshot_tree(outside);
    const auto tree_before = snapshot_tree(st_.tree());
    EXPECT_EQ(write(name, "astray"), ENOENT);
    EXPECT_EQ(snapshot_tree(outside), outside_before);
    EXPECT_EQ(snapshot_tree(st_.tree()), tree_before);
    for (const std::string &moved : {aside + "/" + leaf + "/w", aside + "/w",
                                     aside + ".w"})
      if (exists(moved)) {
        EXPECT_EQ(read_file(moved), "v3") << moved;
      }
  }
  // The database around them works on.
  ASSERT_EQ(apply(node("d")), 0);
  EXPECT_EQ(apply(record("real", 0, 1, "x")), 0);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(write("hw.product.zem.config.d.real", "y" + std::to_string(i)), 0);
  EXPECT_EQ(read_file(config("d/real")), "y3");
}

// A run that asks for its roots on a given file system (on_ramfs.sh sets
// ZEMDB_TEST_FS=ramfs) has them there, so that it cannot pass elsewhere.
TEST(TreeFileSystem, RootIsOnTheFileSystemTheRunAsksFor) {
  const char *want = getenv("ZEMDB_TEST_FS");
  if (want == nullptr || *want == '\0')
    GTEST_SKIP() << "no file system asked for (ZEMDB_TEST_FS)";
  ASSERT_STREQ(want, "ramfs") << "the only one this test knows";
  Standin st;
  struct statfs fs;
  ASSERT_EQ(statfs(st.root().c_str(), &fs), 0);
  EXPECT_EQ(static_cast<unsigned long>(fs.f_type), 0x858458f6ul)  // RAMFS_MAGIC
      << st.root();
}

INSTANTIATE_TEST_SUITE_P(Resolve, TreeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "StepsAndNamedTemporaries"
                                             : "Openat2AndTmpfile";
                         });

}  // namespace
