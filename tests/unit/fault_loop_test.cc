// fault_loop_test.cc: moves one fault from the first host call of a kind to
// the last, once and for good, and checks that every run ends cleanly.
#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include "fixture.h"

namespace zemdb_test {
namespace {

constexpr const char *kOther = "hw.product.zem.other";
char g_buffer[64];

// One exported call of a scenario, with the answers it may give.
struct Op {
  const char *what;
  std::function<int()> call;
  std::set<int> allowed;
  bool silent_failure;  // a failed read or write that is not logged
};

struct Scenario {
  const char *name;
  std::function<void()> setup;
  std::vector<Op> ops;
  // A failed root selection changes the names later steps send, so only
  // scenarios without one after other steps compare records with the
  // clean run's.
  bool same_names = true;
};

struct Outcome {
  std::vector<int> statuses;
  std::vector<size_t> logs_added;
};

Outcome run(const Scenario &scenario) {
  Outcome result;
  for (const Op &op : scenario.ops) {
    const size_t before = host().logs.size();
    result.statuses.push_back(op.call());
    result.logs_added.push_back(host().logs.size() - before);
  }
  return result;
}

void seed() {
  set_node(kOther);
  set_node(std::string(kRoot) + ".a");
  set_attribute(std::string(kRoot) + ".a.b", bytes("old"));
}

const std::set<int> kStatus = {ZEMDB_OK, ZEMDB_FAILURE};

std::vector<Scenario> scenarios() {
  Op create{"create", [] { return zemdb_add_attribute("a.x.c", "val", 3, 1); },
            {ZEMDB_OK, ZEMDB_FAILURE, ZEMDB_EXISTS}, false};
  Op update{"update", [] { return zemdb_set_value("a.b", "new", 3); }, kStatus, true};
  Op remove{"delete", [] { return zemdb_delete_attribute("a.b"); }, kStatus, false};
  Op select{"select", [] { return zemdb_set_rootnode(kOther); }, kStatus, false};
  Op get{"get", [] { return zemdb_get_value("a.b", g_buffer, sizeof g_buffer); },
         {ZEMDB_OK, ZEMDB_FAILURE, ZEMDB_NOT_FOUND}, true};
  Op presence{"presence", [] { return zemdb_check_presence("a.b"); }, {0, 1}, true};
  Op create_other{"create_other", [] { return zemdb_add_attribute("p.q", "v", 1, 2); },
                  {ZEMDB_OK, ZEMDB_FAILURE, ZEMDB_EXISTS}, false};
  Op remove_other{"delete_other", [] { return zemdb_delete_attribute("p.q"); },
                  kStatus, false};
  return {
      {"create", seed, {create}},
      {"create_lock_missing", [] { seed(); host().lock_file_exists = false; }, {create}},
      {"update", seed, {update}},
      {"delete", seed, {remove}},
      {"select", seed, {select}},
      {"queries", seed, {get, presence}},
      {"cycle", seed, {create, get, update, remove, presence, select, create_other,
                       remove_other}, false},
  };
}

// Every record of the faulty run was also sent by the clean run, in the
// same order: a fault never makes the library send something new.
bool is_subsequence(const std::vector<Record> &part, const std::vector<Record> &whole) {
  size_t i = 0;
  for (const Record &r : whole)
    if (i < part.size() && part[i] == r) ++i;
  return i == part.size();
}

bool has_log_starting(const std::string &prefix) {
  return std::any_of(host().logs.begin(), host().logs.end(), [&](const LogLine &l) {
    return l.text.compare(0, prefix.size(), prefix) == 0;
  });
}

struct FaultShape {
  bool persistent;
  ssize_t result;  // device writes: -1 a failed write, else a short one
};

class FaultLoop : public HostTest,
                  public ::testing::WithParamInterface<std::tuple<Call, int>> {};

TEST_P(FaultLoop, EveryRunEndsCleanly) {
  const Call kind = std::get<0>(GetParam());
  const int error = std::get<1>(GetParam());
  const std::string errno_text = "(errno " + std::to_string(error) + ")";
  std::vector<FaultShape> shapes = {{false, -1}, {true, -1}};
  if (kind == Call::kDeviceWrite) shapes.push_back({false, 519});

  for (const Scenario &scenario : scenarios()) {
    reset();
    scenario.setup();
    const Outcome clean = run(scenario);
    const std::vector<Record> clean_records = records();
    const int clean_calls = host().calls[kind];
    ASSERT_EQ(host().faults_fired, 0);
    int faulty_runs = 0;

    for (const FaultShape &shape : shapes) {
      for (int nth = 1; nth < 200; ++nth) {
        SCOPED_TRACE(std::string(scenario.name) + ": " + call_name(kind) + " #" +
                     std::to_string(nth) + (shape.persistent ? " for good" : " once") +
                     (shape.result >= 0 ? " short" : ""));
        reset();
        scenario.setup();
        Fault fault(kind, error, nth);
        if (shape.persistent) fault.for_good();
        add_fault(fault.returning(shape.result));
        const Outcome faulty = run(scenario);

        if (host().faults_fired == 0) {
          EXPECT_EQ(faulty.statuses, clean.statuses);
          EXPECT_EQ(records(), clean_records);
          break;
        }
        ++faulty_runs;
        // The lock: released exactly once per acquisition, never left held
        // unless releasing it was the fault.
        EXPECT_EQ(host().calls[Call::kFlockUnlock], host().lock_calls_ok);
        if (kind != Call::kFlockUnlock) {
          EXPECT_EQ(host().lock_holder, -1);
        }
        // Descriptors: every device descriptor closed once, none misused.
        EXPECT_TRUE(host().open_device_fds.empty());
        EXPECT_EQ(host().bad_fd_uses, 0);
        if (scenario.same_names) {
          EXPECT_TRUE(is_subsequence(records(), clean_records));
        }

        for (size_t i = 0; i < scenario.ops.size(); ++i) {
          const Op &op = scenario.ops[i];
          SCOPED_TRACE(op.what);
          EXPECT_TRUE(op.allowed.count(faulty.statuses[i]))
              << "status " << faulty.statuses[i];
          if (faulty.statuses[i] == ZEMDB_FAILURE && !op.silent_failure &&
              clean.statuses[i] != ZEMDB_FAILURE) {
            EXPECT_GT(faulty.logs_added[i], 0u) << "failure without a log line";
          }
        }
        switch (kind) {
          case Call::kLockOpen:
            // A missing file is created; only a second failure is fatal.
            if (error == ENOENT) {
              EXPECT_TRUE(has_log_starting("Creating /var/run/zemdb"));
            }
            if (error != ENOENT || shape.persistent) {
              EXPECT_TRUE(has_log_starting("Unable to create /var/run/zemdb " + errno_text));
            }
            break;
          case Call::kFlockLock:
            EXPECT_TRUE(has_log_starting("Unable to acquire lock " + errno_text));
            break;
          case Call::kFlockUnlock:
            // The caller's result does not change.
            EXPECT_EQ(faulty.statuses, clean.statuses);
            EXPECT_TRUE(has_log_starting("Unable to release lock " + errno_text));
            break;
          case Call::kDeviceClose:
            EXPECT_EQ(faulty.statuses, clean.statuses);
            EXPECT_TRUE(host().logs.empty() || faulty.logs_added == clean.logs_added);
            break;
          default:
            break;
        }
      }
    }
    // The loop is not vacuous: every call of the kind was faulted in turn.
    EXPECT_GE(faulty_runs, clean_calls) << scenario.name;
  }
}

// EIO stands for any failure; ENOENT is the one errno the library tells
// apart (a missing name, a missing lock file).
INSTANTIATE_TEST_SUITE_P(Calls, FaultLoop,
                         ::testing::Combine(::testing::ValuesIn(kAllCalls),
                                            ::testing::Values(EIO, ENOENT)),
                         [](const auto &info) {
                           std::string name = call_name(std::get<0>(info.param));
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name + (std::get<1>(info.param) == EIO ? "_eio" : "_enoent");
                         });

}  // namespace
}  // namespace zemdb_test
