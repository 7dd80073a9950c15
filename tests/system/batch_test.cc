// batch_test.cc: batches of device records and value writes, as zemdbd
// applies them (without sockets): each item's result as its own message
// would have it, the first failure ending the batch, the connection's own
// root and chain, the exact creation of an attribute and its value, and
// what the observers, the trace and the fault rules see of it.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zemdb_standin.h"
#include "db.h"
#include "fault.h"
#include "observer.h"
#include "peer.h"
#include "processes.h"
#include "self_sender.h"
#include "standin/wire.h"

namespace {

using zemdb_test::Standin;

constexpr char kRoot[] = "hw.product.zem.config";

// A batch message, item by item.
class Batch {
 public:
  Batch &record(const std::string &name, uint8_t anchor, uint8_t type, uint8_t action,
                const std::string &value = "") {
    zemdb_request r;
    memset(&r, 0, sizeof(r));
    memcpy(r.name, name.data(), std::min(name.size(), sizeof(r.name) - 1));
    memcpy(r.value, value.data(), std::min(value.size(), sizeof(r.value)));
    r.anchor = anchor;
    r.type = type;
    r.action = action;
    return item(kZemdbdBatchRecord, std::string(reinterpret_cast<char *>(&r), sizeof(r)));
  }
  Batch &root(const std::string &node) { return record(node, 2, 9, 0); }
  Batch &node(const std::string &name, bool first = true) {
    return record(name, first ? 0 : 1, 9, 0);
  }
  Batch &attr(const std::string &name, uint8_t type, const std::string &area = "") {
    return record(name, 0, type, 0, area);
  }
  Batch &remove(const std::string &full) { return record(full, 0, 0, 1); }
  Batch &write(const std::string &full, const std::string &value) {
    ZemdbdWriteHeader h;
    memset(&h, 0, sizeof(h));
    h.magic = kZemdbdWriteMagic;
    h.length = static_cast<uint32_t>(value.size());
    memcpy(h.name, full.data(), full.size());
    return item(kZemdbdBatchWrite,
                std::string(reinterpret_cast<char *>(&h), sizeof(h)) + value);
  }
  Batch &raw(uint32_t kind, const std::string &bytes) { return item(kind, bytes); }

  std::string message() const {
    ZemdbdBatchHeader h;
    h.magic = kZemdbdBatchMagic;
    h.release = kZemdbdRelease;
    h.count = count_;
    h.length = static_cast<uint32_t>(sizeof(h) + items_.size());
    return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + items_;
  }

 private:
  Batch &item(uint32_t kind, const std::string &bytes) {
    ZemdbdBatchItem i = {kind, static_cast<uint32_t>(bytes.size())};
    items_ += std::string(reinterpret_cast<char *>(&i), sizeof(i)) + bytes;
    count_++;
    return *this;
  }
  std::string items_;
  uint32_t count_ = 0;
};

std::unique_ptr<ZemdbdDb> open_db(const Standin &st, const std::string &trace = "") {
  ZemdbdOptions o;
  o.root = st.root();
  o.trace = trace;
  std::string error;
  std::unique_ptr<ZemdbdDb> db = ZemdbdDb::open(o, &error);
  EXPECT_TRUE(db) << error;
  return db;
}

std::string full(const std::string &key) { return std::string(kRoot) + "." + key; }

// The bytes of the attribute at a full name, or "(none)".
std::string bytes_of(const Standin &st, const std::string &name) {
  const int fd = open(st.tree_path(name).c_str(), O_RDONLY);
  if (fd < 0) return "(none)";
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

struct Case {
  const char *name;
  Batch batch;
  uint32_t taken;
  int item_error;
  const char *made;     // a key that is then an attribute holding value, or null
  std::string value;
  const char *missing;  // a key that is then absent, or null
};

class BatchItems : public testing::TestWithParam<Case> {};

TEST_P(BatchItems, EachItemAnswersAsItsOwnMessage) {
  const Case &c = GetParam();
  Standin st;
  auto db = open_db(st);
  ASSERT_TRUE(db);
  ZemdbdSender me = self();
  ZemdbdProcessState own;
  const std::string m = c.batch.message();
  ASSERT_TRUE(ZemdbdDb::is_batch(m.data(), m.size()));
  const ZemdbdBatchAnswer a = db->apply_batch(me, m.data(), m.size(), &own);
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.magic, kZemdbdBatchAnswerMagic);
  EXPECT_EQ(a.taken, c.taken);
  EXPECT_EQ(a.item_error, c.item_error) << strerror(a.item_error);
  if (c.made != nullptr) {
    EXPECT_EQ(bytes_of(st, full(c.made)), c.value);
  }
  if (c.missing != nullptr) {
    EXPECT_EQ(bytes_of(st, full(c.missing)), "(none)");
  }
}

const std::string kArea(256, '\0');

INSTANTIATE_TEST_SUITE_P(
    Table, BatchItems,
    testing::Values(
        Case{"ExactCreation",
             Batch().node("a").attr("b", 7, "xyz").write(full("a.b"), "xyz"), 3, 0, "a.b",
             "xyz", nullptr},
        Case{"AreaWhenNoWriteFollows", Batch().node("a").attr("b", 7, "xyz"), 2, 0, "a.b",
             "xyz" + std::string(253, '\0'), nullptr},
        Case{"WriteOfAnotherNameIsItsOwn",
             Batch().node("a").attr("b", 7).write(full("a.c"), "v"), 3, ENOENT, "a.b", kArea,
             "a.c"},
        Case{"AttributeWithoutAChain", Batch().attr("b", 0), 1, EINVAL, nullptr, "", "b"},
        Case{"NextNodeWithoutAChain", Batch().node("a", false), 1, EINVAL, nullptr, "", "a"},
        Case{"AttributeTwice",
             Batch().node("a").attr("b", 0).node("a").attr("b", 0).node("a").attr("c", 0), 4,
             EEXIST, "a.b", kArea, "a.c"},
        Case{"NodeWhereAnAttributeIs", Batch().node("a").attr("b", 0).node("a").node("b", false),
             4, EEXIST, nullptr, "", nullptr},
        Case{"BuiltInName", Batch().root("hw").node("re").attr("zemdb_present", 0), 3, EPERM,
             nullptr, "", nullptr},
        Case{"ProtectedRootNode", Batch().remove(kRoot), 1, EPERM, nullptr, "", nullptr},
        Case{"MissingRoot", Batch().root(full("nosuch")).node("a"), 1, ENOENT, nullptr, "", nullptr},
        Case{"RootThatIsAnAttribute",
             Batch().node("a").attr("b", 0).root(full("a.b")), 3, ENOTDIR, nullptr, "", nullptr},
        Case{"WriteOfANode", Batch().node("a").write(full("a"), "v"), 2, EISDIR, nullptr, "",
             nullptr},
        Case{"ValueTooLong",
             Batch().node("a").attr("b", 0).write(full("a.b"), std::string(65537, 'v')), 3,
             EINVAL, "a.b", kArea, nullptr},
        Case{"RemovalOfAMissingName", Batch().remove(full("nosuch")), 1, ENOENT, nullptr, "",
             nullptr},
        Case{"NodeNotEmpty", Batch().node("a").attr("b", 0).remove(full("a")), 3, ENOTEMPTY,
             "a.b", kArea, nullptr},
        Case{"StopsAtTheFirstFailure",
             Batch().node("a").attr("x", 0).remove(full("nosuch")).node("a").attr("y", 0), 3,
             ENOENT, "a.x", kArea, "a.y"},
        Case{"RemovedAndMadeAgain",
             Batch().node("a").attr("b", 0, "old").remove(full("a.b")).node("a").attr("b", 4).write(
                 full("a.b"), "new"),
             6, 0, "a.b", "new", nullptr},
        Case{"AnotherRootOfItsOwn",
             Batch().node("s").attr("t", 0).root(full("s")).node("u").attr("v", 2).write(
                 full("s.u.v"), "w"),
             6, 0, "s.u.v", "w", nullptr},
        Case{"APadChangesNothing", Batch().raw(kZemdbdBatchPad, "").node("a"), 2, 0, nullptr, "",
             nullptr}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Malformed batches: refused whole, nothing applied.
TEST(Batch, AMalformedBatchAppliesNothing) {
  Standin st;
  auto db = open_db(st);
  ASSERT_TRUE(db);
  ZemdbdSender me = self();
  ZemdbdProcessState own;
  const std::vector<std::string> bad = {
      Batch().node("a").raw(kZemdbdBatchRecord, std::string(519, '\0')).message(),
      Batch().node("a").raw(kZemdbdBatchPad, "x").message(),
      Batch().node("a").raw(99, "").message(),
      Batch().node("a").message() + "extra",
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    std::string m = bad[i];
    if (i == 3) {
      // A header that counts the extra bytes, which no item holds.
      ZemdbdBatchHeader h;
      memcpy(&h, m.data(), sizeof(h));
      h.length = static_cast<uint32_t>(m.size());
      memcpy(&m[0], &h, sizeof(h));
    }
    ASSERT_TRUE(ZemdbdDb::is_batch(m.data(), m.size())) << i;
    const ZemdbdBatchAnswer a = db->apply_batch(me, m.data(), m.size(), &own);
    EXPECT_EQ(a.error, EINVAL) << i;
    EXPECT_EQ(a.taken, 0u) << i;
    EXPECT_EQ(bytes_of(st, full("a")), "(none)") << i;
  }
}

// A message of a record's length is a record, whatever its first bytes.
TEST(Batch, AMessageOfARecordsLengthIsNoBatch) {
  std::string m = Batch().node("a").message();
  m.resize(ZEMDB_REQUEST_SIZE);
  ZemdbdBatchHeader h;
  memcpy(&h, m.data(), sizeof(h));
  h.length = ZEMDB_REQUEST_SIZE;
  memcpy(&m[0], &h, sizeof(h));
  EXPECT_FALSE(ZemdbdDb::is_batch(m.data(), m.size()));
  m.resize(ZEMDB_REQUEST_SIZE + sizeof(ZemdbdImageTrailer));
  h.length = static_cast<uint32_t>(m.size());
  memcpy(&m[0], &h, sizeof(h));
  EXPECT_FALSE(ZemdbdDb::is_batch(m.data(), m.size()));
  m.resize(ZEMDB_REQUEST_SIZE + 8);
  h.length = static_cast<uint32_t>(m.size());
  memcpy(&m[0], &h, sizeof(h));
  EXPECT_TRUE(ZemdbdDb::is_batch(m.data(), m.size()));
}

// A sender that may not write registers a root and no more, as with records.
TEST(Batch, ASenderThatMayNotWriteIsRefusedEachChange) {
  Standin st;
  auto db = open_db(st);
  ASSERT_TRUE(db);
  ZemdbdSender nobody = self();
  nobody.uid = 65534;
  nobody.gid = 65534;
  ZemdbdProcessState own;
  for (const Batch &b : {Batch().root(kRoot).node("a"), Batch().write("hw.re.zemdb_present", "x"),
                         Batch().remove(full("x"))}) {
    const std::string m = b.message();
    const ZemdbdBatchAnswer a = db->apply_batch(nobody, m.data(), m.size(), &own);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.item_error, EPERM);
  }
  EXPECT_EQ(bytes_of(st, full("a")), "(none)");
}

// The batch's root and chain are the connection's: the process's own,
// registered by a record, stays as it was.
TEST(Batch, TheConnectionsRootIsNotTheProcesss) {
  Standin st;
  ZemdbdOptions o;
  o.root = st.root();
  o.nodes = {"sys.alt"};
  std::string error;
  auto db = ZemdbdDb::open(o, &error);
  ASSERT_TRUE(db) << error;
  ZemdbdSender me = self();
  zemdb_request r;
  memset(&r, 0, sizeof(r));
  strcpy(r.name, "sys.alt");
  r.anchor = 2;
  r.type = 9;
  ASSERT_EQ(db->apply_record(me, &r, sizeof(r)), 0);
  ZemdbdProcessState own;
  const std::string m = Batch().root(full("")).message();  // "...config." : the default
  ASSERT_EQ(db->apply_batch(me, m.data(), m.size(), &own).item_error, 0);
  const std::string n = Batch().node("b").attr("c", 0).message();
  ASSERT_EQ(db->apply_batch(me, n.data(), n.size(), &own).item_error, 0);
  EXPECT_NE(bytes_of(st, full("b.c")), "(none)");
  // A node request of the process's own goes under sys.alt.
  memset(&r, 0, sizeof(r));
  strcpy(r.name, "d");
  r.type = 9;
  ASSERT_EQ(db->apply_record(me, &r, sizeof(r)), 0);
  memset(&r, 0, sizeof(r));
  strcpy(r.name, "e");
  ASSERT_EQ(db->apply_record(me, &r, sizeof(r)), 0);
  EXPECT_NE(bytes_of(st, "sys.alt.d.e"), "(none)");
  // And the batch's chain is not the process's: a chained request of the
  // batch, after the process's node request, has none.
  memset(&r, 0, sizeof(r));
  strcpy(r.name, "f");
  r.type = 9;
  ASSERT_EQ(db->apply_record(me, &r, sizeof(r)), 0);
  const std::string g = Batch().attr("g", 0).message();
  EXPECT_EQ(db->apply_batch(me, g.data(), g.size(), &own).item_error, EINVAL);
}

// What the observers are told, and the trace lines: those of the records
// and the write, with one creation holding the value written.
struct Recorder : ZemdbdObserver {
  std::vector<std::string> seen;
  void changed(const ZemdbdChange &c) override {
    seen.push_back(std::to_string(c.kind) + " " + c.name + " " + std::to_string(c.type) + " " +
                   std::string(static_cast<const char *>(c.value ? c.value : ""),
                               c.value ? c.length : 0));
  }
};

TEST(Batch, ObserversSeeOneCreationHoldingTheValueAndTheTraceEachMessage) {
  Standin st;
  auto db = open_db(st, st.trace_path());
  ASSERT_TRUE(db);
  Recorder rec;
  db->observe(&rec);
  ZemdbdSender me = self();
  ZemdbdProcessState own;
  const std::string m =
      Batch().node("a").attr("b", 7, "xyz").write(full("a.b"), "xyz").write(full("a.b"), "2").message();
  const ZemdbdBatchAnswer a = db->apply_batch(me, m.data(), m.size(), &own);
  ASSERT_EQ(a.item_error, 0);
  ASSERT_EQ(a.taken, 4u);
  EXPECT_EQ(rec.seen, (std::vector<std::string>{
                          std::to_string(ZemdbdChange::kNodeMade) + " " + full("a") + " 0 ",
                          std::to_string(ZemdbdChange::kAttributeMade) + " " + full("a.b") + " 7 xyz",
                          std::to_string(ZemdbdChange::kValueChanged) + " " + full("a.b") + " 7 2"}));
  std::vector<std::string> ops;
  for (const std::string &line : st.trace_lines()) {
    const size_t at = line.find("\"op\":\"");
    ASSERT_NE(at, std::string::npos) << line;
    ops.push_back(line.substr(at + 6, line.find('"', at + 6) - at - 6));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"record", "record", "write", "write"}));
}

// With a fault rule set, the attribute request and the write are each
// applied on their own and consulted as the two messages would be: a
// refused write leaves the attribute made with its area, as it leaves the
// library's.
TEST(Batch, FaultRulesActOnEachItem) {
  Standin st;
  auto db = open_db(st);
  ASSERT_TRUE(db);
  ZemdbdFaults faults;
  std::string error;
  ASSERT_GT(faults.add("write *.a.b ENOSPC", &error), 0) << error;
  ASSERT_GT(faults.add("attribute *.a.c EIO", &error), 0) << error;
  ASSERT_GT(faults.add("node *.d delay=10", &error), 0) << error;
  db->set_faults(&faults);
  ZemdbdSender me = self();
  ZemdbdProcessState own;
  std::string m = Batch().node("a").attr("b", 1, "xyz").write(full("a.b"), "xyz").message();
  ZemdbdBatchAnswer a = db->apply_batch(me, m.data(), m.size(), &own);
  EXPECT_EQ(a.taken, 3u);
  EXPECT_EQ(a.item_error, ENOSPC);
  EXPECT_EQ(bytes_of(st, full("a.b")), "xyz" + std::string(253, '\0'));
  m = Batch().node("a").attr("c", 1, "v").write(full("a.c"), "v").message();
  a = db->apply_batch(me, m.data(), m.size(), &own);
  EXPECT_EQ(a.taken, 2u);
  EXPECT_EQ(a.item_error, EIO);
  EXPECT_EQ(bytes_of(st, full("a.c")), "(none)");
  // A delayed answer stops the batch after its item: the rest comes again.
  m = Batch().node("d").attr("e", 1).message();
  a = db->apply_batch(me, m.data(), m.size(), &own);
  EXPECT_EQ(a.taken, 1u);
  EXPECT_EQ(a.item_error, 0);
  EXPECT_EQ(db->last_fault().delay_ms, 10);
  m = Batch().attr("e", 1).message();
  a = db->apply_batch(me, m.data(), m.size(), &own);
  EXPECT_EQ(a.taken, 1u);
  EXPECT_EQ(a.item_error, 0);
  EXPECT_NE(bytes_of(st, full("d.e")), "(none)");
  // A rule that closes the connection: the items before are answered, its
  // own is not applied and reads as the connection's end.
  ASSERT_GT(faults.add("attribute *.f.g close", &error), 0) << error;
  m = Batch().node("f").attr("g", 1).write(full("f.g"), "v").message();
  a = db->apply_batch(me, m.data(), m.size(), &own);
  EXPECT_EQ(a.taken, 2u);
  EXPECT_EQ(a.item_error, ECONNRESET);
  EXPECT_TRUE(db->last_fault().close);
  EXPECT_EQ(bytes_of(st, full("f.g")), "(none)");
}

}  // namespace
