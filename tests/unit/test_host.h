// test_host.h: an in-process stand-in for the platform behind host.h, for
// the unit tests and the fuzz targets: records, faults and a small kernel.
#ifndef ZEMDB_TEST_HOST_H
#define ZEMDB_TEST_HOST_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zemdb_test {

// The kinds of host call a fault can target and the trace names.
enum class Call {
  kSysctlRead,   // zemdb_host_sysctl with an old-value buffer
  kSysctlWrite,  // zemdb_host_sysctl with a new value
  kDeviceOpen,
  kDeviceWrite,
  kDeviceClose,
  kLockOpen,
  kFlockLock,    // zemdb_host_flock with LOCK_EX
  kFlockUnlock,  // zemdb_host_flock with LOCK_UN
};
constexpr Call kAllCalls[] = {Call::kSysctlRead,  Call::kSysctlWrite,
                              Call::kDeviceOpen,  Call::kDeviceWrite,
                              Call::kDeviceClose, Call::kLockOpen,
                              Call::kFlockLock,   Call::kFlockUnlock};
const char *call_name(Call call);

// Fails the nth matching call of a kind (counted from reset(), from 1), or
// every one from the nth on when persistent.  A fault makes the call return
// -1 with errno = error, except a device write whose result is >= 0: that
// write returns result (a short write) and leaves errno alone.
struct Fault {
  explicit Fault(Call kind, int errno_value = 5 /* EIO */, int at = 1)
      : call(kind), nth(at), error(errno_value) {}
  Fault &for_good() { persistent = true; return *this; }
  Fault &named(const std::string &sysctl_name) { name = sysctl_name; return *this; }
  Fault &returning(ssize_t value) { result = value; return *this; }

  Call call;
  int nth;
  int error;
  bool persistent = false;
  std::string name;  // sysctl calls only: match this name; empty: any name
  ssize_t result = -1;
  int seen = 0;  // matching calls so far, kept by the host
};

// One entry of the kernel's sysctl tree.  Reading a node fails with EISDIR
// unless node_read_error says otherwise (the stand-in's behaviour).
struct Entry {
  bool node = false;
  std::vector<uint8_t> value;
};

struct SysctlCall {
  std::string name;
  bool read = false;    // an old-value buffer was passed
  size_t oldlen = 0;    // *oldlenp on entry (read only)
  bool write = false;   // a new value was passed
  std::vector<uint8_t> newval;
  int result = 0;
  int error = 0;        // errno when result is -1
};

struct LogLine {
  int priority;
  std::string text;
  bool operator==(const LogLine &other) const {
    return priority == other.priority && text == other.text;
  }
};
void PrintTo(const LogLine &line, std::ostream *os);

struct LockOpen {
  std::string path;
  int flags;
  mode_t mode;
};

using Record = std::array<uint8_t, 520>;

// Builds the record the library must send: all zero, then the fields.
Record make_record(const std::string &name, uint8_t anchor, uint8_t type,
                   uint8_t action, const std::vector<uint8_t> &value = {});
// The record's name field up to its first NUL (or all 256 bytes).
std::string record_name(const Record &record);

// The host's whole state.  Tests read it after a call and may change it
// between calls; reset() restores the defaults below.
struct Host {
  // The kernel's tree.  Defaults: "hw.re.zemdb_present" = int 1,
  // "hw.product.zem.zemdb_rootnode" = "hw.product.zem.config" with its NUL,
  // and the node "hw.product.zem.config".
  std::map<std::string, Entry> entries;
  int node_read_error = 21;  // EISDIR; 0: a node reads as zero bytes
  // Successive reads of a name return these values, in order, before the
  // map is used again (a flag that reads -1, then 0, ...).
  std::map<std::string, std::vector<std::vector<uint8_t>>> read_script;

  // When true (the default) device records change `entries` as the kernel
  // would: nodes and attributes are created under the registered root or
  // the chain, removals erase; a refused record fails with its errno.
  bool device_model = true;
  std::string device_root;   // empty: the kernel's default root
  std::string device_chain;  // full name of the last node request's node

  bool lock_file_exists = true;
  pid_t pid = 4242;

  std::vector<Fault> faults;
  // Called before each host call with its kind and name (the sysctl name or
  // the path; empty otherwise); may change the state, e.g. a flag turning 0.
  std::function<void(Call, const std::string &)> before_call;

  // Records, in order.
  std::vector<Record> records;          // every record written, whole
  std::vector<LogLine> logs;
  std::vector<SysctlCall> sysctls;
  std::vector<LockOpen> lock_opens;
  std::vector<std::string> trace;       // every call and log line, in order
  std::map<Call, int> calls;            // calls made, per kind
  int faults_fired = 0;

  // Descriptors.
  std::vector<int> open_device_fds;
  std::vector<int> open_lock_fds;
  int lock_holder = -1;                 // fd holding the lock, or -1
  int lock_acquisitions = 0;            // LOCK_EX that succeeded
  int lock_releases = 0;                // LOCK_UN that succeeded
  int lock_calls_ok = 0;                // LOCK_EX calls that succeeded
  int bad_fd_uses = 0;                  // calls on a descriptor not open
  int next_device_fd = 400;
  int next_lock_fd = 300;
};

Host &host();

// Restores the host to its defaults and the library's process state to what
// a fresh process has (flag -1, empty root, no lock descriptor).
void reset();
void reset_process_state();

// Seeding helpers.
void set_attribute(const std::string &name, const std::vector<uint8_t> &value);
void set_string(const std::string &name, const std::string &text);  // + NUL
void set_int(const std::string &name, int value);                   // 4 bytes
void set_node(const std::string &name);
bool has_entry(const std::string &name);
std::vector<uint8_t> bytes(const std::string &text);  // without a NUL

void add_fault(const Fault &fault);

// Trace lines starting with any of the prefixes, e.g. {"device", "flock"}.
std::vector<std::string> trace_of(const std::vector<std::string> &prefixes);
// The sysctl names read, in order.
std::vector<std::string> sysctl_reads();

}  // namespace zemdb_test

#endif  // ZEMDB_TEST_HOST_H
