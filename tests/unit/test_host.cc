// test_host.cc: the test host: every function of host.h served from the
// in-process state of test_host.h, with faults and a small kernel model.
#include "test_host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>

#include <algorithm>
#include <cstring>

#include "host.h"
#include "zemdb_private.h"

namespace zemdb_test {

namespace {

// Counts the call against every fault of its kind and returns the one that
// fires, if any.  Every matching fault counts the call, fired or not.
Fault *take_fault(Call call, const std::string &name) {
  Host &h = host();
  Fault *fired = nullptr;
  for (Fault &fault : h.faults) {
    if (fault.call != call) continue;
    if (!fault.name.empty() && fault.name != name) continue;
    // The loop holds a reference, so the count stays in the host's list from call to call.
    ++fault.seen;
    // With nth = 2, a plain fault fires on the second matching call only, and a persistent one on
    // the second, third and later calls.
    bool fires = fault.persistent ? fault.seen >= fault.nth
                                  : fault.seen == fault.nth;
    // The fault added first wins. Two plain faults with nth = 1 are both counted by the same call,
    // so the second is used up without firing.
    if (fires && fired == nullptr) fired = &fault;
  }
  if (fired != nullptr) ++h.faults_fired;
  // The pointer aims into h.faults and is valid only until that vector grows. Callers run enter()
  // first, where a hook may still add faults, and use the pointer at once.
  return fired;
}

// Callers run this before they look at faults, descriptors or entries, so whatever the hook
// changes already applies to the call that triggered it. Calls that go on to fail are counted too.
void enter(Call call, const std::string &name) {
  Host &h = host();
  ++h.calls[call];
  if (h.before_call) h.before_call(call, name);
}

std::string default_root() {
  Host &h = host();
  auto it = h.entries.find(ZEMDB_SYSCTL_ROOTNODE);
  // A root name entry that is missing or is a node has no text to offer, so the built-in default
  // is used.
  if (it == h.entries.end() || it->second.node) return ZEMDB_DEFAULT_ROOT;
  const std::vector<uint8_t> &v = it->second.value;
  auto nul = std::find(v.begin(), v.end(), 0);
  // The stored value normally ends in a NUL, which is cut off here. Without one, the whole value
  // is the name.
  return std::string(v.begin(), nul);
}

bool is_node(const std::string &name) {
  auto it = host().entries.find(name);
  return it != host().entries.end() && it->second.node;
}

bool has_children(const std::string &name) {
  // The dot keeps siblings out: "n." is a prefix of "n.b" but not of "nb". The map is sorted, so
  // keys with this prefix start at the lower bound and looking at one entry is enough.
  const std::string prefix = name + ".";
  auto it = host().entries.lower_bound(prefix);
  return it != host().entries.end() &&
         it->first.compare(0, prefix.size(), prefix) == 0;
}

// Applies one record as the kernel component would; 0 or an errno.  The
// record is checked whole first, so a malformed one changes nothing.
int apply_record(const Record &r) {
  Host &h = host();
  // The record holds the value in bytes 0 to 255, the name in 256 to 511, then anchor, type and
  // action. Bytes 515 to 519 must be zero.
  const uint8_t anchor = r[512], type = r[513], action = r[514];
  if (std::memchr(r.data() + 256, 0, 256) == nullptr) return EINVAL;
  for (int i = 515; i < 520; ++i)
    if (r[i] != 0) return EINVAL;
  const std::string name = record_name(r);
  if (name.empty() || anchor > 2 || action > 1) return EINVAL;

  if (action == ZEMDB_ACTION_REMOVE) {
    // A removal names its entry by the full path, unlike a creation, which sends one component at
    // a time.
    auto it = h.entries.find(name);
    if (it == h.entries.end()) return ENOENT;
    // Erasing a node that has children would leave entries without a parent, so only an empty node
    // can go.
    if (it->second.node && has_children(name)) return ENOTEMPTY;
    h.entries.erase(it);
    return 0;
  }
  if (anchor == ZEMDB_ANCHOR_ROOT) {
    if (!is_node(name)) return ENOENT;
    h.device_root = name;
    // Dropping the chain stops a later attribute from landing under a node of the previous root.
    h.device_chain.clear();
    return 0;
  }
  // A created name is a single component, so the key "a.b" needs two records: node "a", then
  // attribute "b".
  if (name.find('.') != std::string::npos) return EINVAL;
  const std::string root = h.device_root.empty() ? default_root()
                                                 : h.device_root;
  if (type == ZEMDB_TYPE_NODE) {
    // The first anchor starts again under the root, and any other continues the chain. Under root
    // R, "a" sent first gives R.a, and "b" sent next with another anchor gives R.a.b.
    std::string parent = anchor == ZEMDB_ANCHOR_FIRST ? root : h.device_chain;
    if (parent.empty() || !is_node(parent)) return ENOENT;
    std::string full = parent + "." + name;
    if (full.size() > ZEMDB_MAX_NAME_LENGTH) return EINVAL;
    auto it = h.entries.find(full);
    // An existing node is accepted and becomes the chain, so a second key under the same parent
    // can be created. An attribute of that name cannot serve as a parent.
    if (it != h.entries.end() && !it->second.node) return EEXIST;
    h.entries[full].node = true;
    h.device_chain = full;
    return 0;
  }
  // An attribute goes under the chain's last node.
  if (h.device_chain.empty() || !is_node(h.device_chain)) return ENOENT;
  std::string full = h.device_chain + "." + name;
  if (full.size() > ZEMDB_MAX_NAME_LENGTH) return EINVAL;
  if (h.entries.count(full) != 0) return EEXIST;
  Entry entry;
  // The record carries no value length, so all 256 bytes are stored: a two-byte value is followed
  // by 254 zeros.
  entry.value.assign(r.begin(), r.begin() + 256);
  h.entries[full] = entry;
  // The chain ends with its attribute. Another attribute, even under the same parent, needs its
  // node sent again first.
  h.device_chain.clear();
  return 0;
}

// A false result means the descriptor was not open, which is how a second close of the same one is
// noticed.
bool remove_fd(std::vector<int> &fds, int fd) {
  auto it = std::find(fds.begin(), fds.end(), fd);
  if (it == fds.end()) return false;
  fds.erase(it);
  return true;
}

bool contains(const std::vector<int> &fds, int fd) {
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

}  // namespace

// Tests compare these texts with trace lines. The functions for the device and for opening the
// lock file write their own trace text, so a change here has to be repeated there.
const char *call_name(Call call) {
  switch (call) {
    case Call::kSysctlRead: return "sysctl read";
    case Call::kSysctlWrite: return "sysctl write";
    case Call::kDeviceOpen: return "device open";
    case Call::kDeviceWrite: return "device write";
    case Call::kDeviceClose: return "device close";
    case Call::kLockOpen: return "lock open";
    case Call::kFlockLock: return "flock LOCK_EX";
    case Call::kFlockUnlock: return "flock LOCK_UN";
  }
  return "?";
}

// GoogleTest finds this function by its name and uses it in failure messages. Newlines are escaped
// so that a log line prints on one line.
void PrintTo(const LogLine &line, std::ostream *os) {
  *os << "{" << line.priority << ", \"";
  for (char c : line.text) {
    if (c == '\n')
      *os << "\\n";
    else
      *os << c;
  }
  *os << "\"}";
}

Record make_record(const std::string &name, uint8_t anchor, uint8_t type,
                   uint8_t action, const std::vector<uint8_t> &value) {
  Record r{};
  std::copy_n(value.begin(), std::min<size_t>(value.size(), 256), r.begin());
  // At most 255 characters are copied, so byte 511 stays zero and the name field keeps its NUL.
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 255),
              r.begin() + 256);
  r[512] = anchor;
  r[513] = type;
  r[514] = action;
  return r;
}

std::string record_name(const Record &record) {
  auto begin = record.begin() + 256, end = record.begin() + 512;
  return std::string(begin, std::find(begin, end, 0));
}

Host &host() {
  // A function-local static is built on first use, so the state exists whichever side, test or
  // library, asks for it first.
  static Host instance;
  return instance;
}

// Called alone, this resets the library's variables and leaves the host as it is, including its
// tree and open descriptors.
void reset_process_state() {
  zemdb_supported = -1;
  std::memset(zemdb_root_node, 0, sizeof(zemdb_root_node));
  zemdb_lock_fd = -1;
  zemdb_lock_pid = 0;
  zemdb_root_pid = 0;
}

void reset() {
  // Assigning a new Host clears faults, hook, counters and records in one step. The seeding has to
  // follow, or it would be lost.
  host() = Host();
  set_int(ZEMDB_SYSCTL_PRESENT, 1);
  set_string(ZEMDB_SYSCTL_ROOTNODE, ZEMDB_DEFAULT_ROOT);
  set_node(ZEMDB_DEFAULT_ROOT);
  reset_process_state();
}

void set_attribute(const std::string &name, const std::vector<uint8_t> &value) {
  Entry entry;
  entry.value = value;
  // The whole entry is replaced, so a node of this name turns into an attribute.
  host().entries[name] = entry;
}

void set_string(const std::string &name, const std::string &text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  set_attribute(name, v);
}

void set_int(const std::string &name, int value) {
  std::vector<uint8_t> v(sizeof value);
  std::memcpy(v.data(), &value, sizeof value);
  set_attribute(name, v);
}

void set_node(const std::string &name) { host().entries[name].node = true; }

bool has_entry(const std::string &name) {
  return host().entries.count(name) != 0;
}

std::vector<uint8_t> bytes(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

void add_fault(const Fault &fault) { host().faults.push_back(fault); }

std::vector<std::string> trace_of(const std::vector<std::string> &prefixes) {
  std::vector<std::string> out;
  for (const std::string &line : host().trace)
    for (const std::string &prefix : prefixes)
      if (line.compare(0, prefix.size(), prefix) == 0) {
        out.push_back(line);
        // The break keeps a line that matches several prefixes from being listed twice.
        break;
      }
  return out;
}

std::vector<std::string> sysctl_reads() {
  std::vector<std::string> out;
  // Reads that failed are listed as well, because each call is recorded whatever its result.
  for (const SysctlCall &c : host().sysctls)
    if (c.read) out.push_back(c.name);
  return out;
}

}  // namespace zemdb_test

using zemdb_test::Call;
using zemdb_test::Fault;
using zemdb_test::host;

extern "C" {

int zemdb_host_sysctl(const char *name, void *oldp, size_t *oldlenp,
                      const void *newp, size_t newlen) {
  zemdb_test::Host &h = host();
  zemdb_test::SysctlCall call;
  call.name = name;
  // A call that passes only a length pointer is traced as a read but is not marked as one here, so
  // sysctl_reads() leaves it out.
  call.read = oldp != nullptr;
  call.oldlen = oldlenp != nullptr ? *oldlenp : 0;
  call.write = newp != nullptr;
  if (newp != nullptr) {
    const uint8_t *p = static_cast<const uint8_t *>(newp);
    call.newval.assign(p, p + newlen);
  }
  const Call kind = call.write ? Call::kSysctlWrite : Call::kSysctlRead;
  h.trace.push_back(std::string(zemdb_test::call_name(kind)) + " " + name);
  zemdb_test::enter(kind, name);

  // Every return goes through here, so each call is recorded once. On success errno is left alone.
  auto finish = [&](int result, int error) {
    call.result = result;
    call.error = error;
    h.sysctls.push_back(call);
    if (result != 0) errno = error;
    return result;
  };

  // Faults come before the script, so a read that fails this way does not use up a scripted value.
  if (Fault *fault = zemdb_test::take_fault(kind, name))
    return finish(-1, fault->error);

  std::vector<uint8_t> scripted;
  bool use_script = false;
  auto script = h.read_script.find(name);
  if (!call.write && script != h.read_script.end() && !script->second.empty()) {
    scripted = script->second.front();
    script->second.erase(script->second.begin());
    use_script = true;
  }
  auto it = h.entries.find(name);
  // A scripted read needs no entry in the tree, so the iterator may be at the end from here on,
  // and later uses of it are limited to unscripted calls. A write to a missing name fails here and
  // creates nothing.
  if (!use_script && it == h.entries.end()) return finish(-1, ENOENT);

  if (call.write) {
    if (it->second.node) return finish(-1, EISDIR);
    it->second.value = call.newval;
  }
  if (oldp != nullptr) {
    if (!use_script && it->second.node) {
      if (h.node_read_error != 0) return finish(-1, h.node_read_error);
      *oldlenp = 0;
      return finish(0, 0);
    }
    const std::vector<uint8_t> &value = use_script ? scripted : it->second.value;
    // With an 8-byte buffer and a 3-byte value, 3 bytes are copied and the length becomes 3. With
    // a 1-byte buffer, 1 byte is copied and the call ends in ENOMEM.
    size_t n = std::min(*oldlenp, value.size());
    std::memcpy(oldp, value.data(), n);
    *oldlenp = n;
    // As sysctl does: a value longer than the buffer is a partial copy and
    // ENOMEM.
    if (n < value.size()) return finish(-1, ENOMEM);
  } else if (oldlenp != nullptr && !use_script) {
    *oldlenp = it->second.value.size();
  }
  return finish(0, 0);
}

int zemdb_host_device_open(const char *path) {
  zemdb_test::Host &h = host();
  h.trace.push_back(std::string("device open ") + path);
  zemdb_test::enter(Call::kDeviceOpen, path);
  if (Fault *fault = zemdb_test::take_fault(Call::kDeviceOpen, path)) {
    errno = fault->error;
    return -1;
  }
  // Numbers are not reused until the next reset(), so a descriptor that was closed cannot match
  // one opened later.
  int fd = h.next_device_fd++;
  h.open_device_fds.push_back(fd);
  return fd;
}

ssize_t zemdb_host_device_write(int fd, const void *buf, size_t len) {
  zemdb_test::Host &h = host();
  zemdb_test::Record record{};
  std::memcpy(record.data(), buf, std::min(len, record.size()));
  h.trace.push_back("device write " + zemdb_test::record_name(record));
  zemdb_test::enter(Call::kDeviceWrite, "");
  if (!zemdb_test::contains(h.open_device_fds, fd)) {
    ++h.bad_fd_uses;
    errno = EBADF;
    return -1;
  }
  // Only whole records are kept: a short length is itself a fault.
  if (len == record.size()) h.records.push_back(record);
  // The record is already stored, so tests can see a write that was refused. A faulted write skips
  // the model and drops the chain, just as a refused record does.
  if (Fault *fault = zemdb_test::take_fault(Call::kDeviceWrite, "")) {
    h.device_chain.clear();
    if (fault->result >= 0) return fault->result;
    errno = fault->error;
    return -1;
  }
  if (len != record.size()) {
    errno = EINVAL;
    return -1;
  }
  // With the model off, any whole record is accepted and the tree stays as it is.
  if (h.device_model) {
    int error = zemdb_test::apply_record(record);
    if (error != 0) {
      h.device_chain.clear();
      errno = error;
      return -1;
    }
  }
  return static_cast<ssize_t>(len);
}

int zemdb_host_device_close(int fd) {
  zemdb_test::Host &h = host();
  h.trace.push_back("device close");
  zemdb_test::enter(Call::kDeviceClose, "");
  if (!zemdb_test::remove_fd(h.open_device_fds, fd)) {
    ++h.bad_fd_uses;
    errno = EBADF;
    return -1;
  }
  // The descriptor is gone whatever close reports, as on Linux and BSD.
  if (Fault *fault = zemdb_test::take_fault(Call::kDeviceClose, "")) {
    errno = fault->error;
    return -1;
  }
  // A successful close may still change errno; code that reads errno after
  // it must not rely on it.
  errno = EXDEV;
  return 0;
}

int zemdb_host_lock_open(const char *path, int flags, mode_t mode) {
  zemdb_test::Host &h = host();
  h.trace.push_back(std::string("lock open ") + path);
  h.lock_opens.push_back({path, flags, mode});
  zemdb_test::enter(Call::kLockOpen, path);
  if (Fault *fault = zemdb_test::take_fault(Call::kLockOpen, path)) {
    errno = fault->error;
    return -1;
  }
  // Without O_CREAT a missing lock file fails with ENOENT, so creating it takes an open that
  // passes the flag.
  if (!h.lock_file_exists) {
    if ((flags & O_CREAT) == 0) {
      errno = ENOENT;
      return -1;
    }
    h.lock_file_exists = true;
  }
  int fd = h.next_lock_fd++;
  h.open_lock_fds.push_back(fd);
  return fd;
}

int zemdb_host_flock(int fd, int operation) {
  zemdb_test::Host &h = host();
  // Any operation other than LOCK_UN is counted as a lock call, including combined flags, which
  // are refused with EINVAL further down.
  const Call kind = operation == LOCK_UN ? Call::kFlockUnlock : Call::kFlockLock;
  h.trace.push_back(zemdb_test::call_name(kind));
  zemdb_test::enter(kind, "");
  if (!zemdb_test::contains(h.open_lock_fds, fd)) {
    ++h.bad_fd_uses;
    errno = EBADF;
    return -1;
  }
  if (operation != LOCK_EX && operation != LOCK_UN) {
    errno = EINVAL;
    return -1;
  }
  if (Fault *fault = zemdb_test::take_fault(kind, "")) {
    errno = fault->error;
    return -1;
  }
  if (operation == LOCK_EX) {
    // A second LOCK_EX through the holding descriptor succeeds at once.
    ++h.lock_calls_ok;
    if (h.lock_holder != fd) ++h.lock_acquisitions;
    h.lock_holder = fd;
  } else {
    if (h.lock_holder == fd) ++h.lock_releases;
    h.lock_holder = -1;
  }
  return 0;
}

pid_t zemdb_host_getpid(void) { return host().pid; }

void zemdb_host_syslog(int priority, const char *format, ...) {
  // The real work here may change errno, so it is saved and put back: logging must not disturb the
  // error its caller is handling.
  int saved = errno;
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  // The first pass only measures the text. It uses up its argument list, so it works on a copy and
  // the original is kept for the second pass.
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte lets vsnprintf put its NUL on the string's own terminator.
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, ap);
  va_end(ap);
  host().logs.push_back({priority, text});
  host().trace.push_back("log " + text);
  errno = saved;
}

}  // extern "C"
