// change_batch_linux.cc: a load's changes to zemdbd in batch messages on
// its privileged device socket, under the writers' lock.
#include "change_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "published_tree.h"
#include "standin/layout.h"
#include "standin/retry.h"
#include "standin/root.h"
#include "standin/wire.h"

namespace zemdb_tool {
namespace {

// A record's two lengths are never a batch's (standin/wire.h).
constexpr size_t kRecordWithImage =
    ZEMDB_REQUEST_SIZE + sizeof(ZemdbdImageTrailer);

}  // namespace

ChangeBatch::~ChangeBatch() {
  if (fd_ >= 0) close(fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool ChangeBatch::open() {
  if (!root_trusted(nullptr)) return false;
  // Only the privileged socket: a sender that cannot reach it may not
  // change the database, and the library tells it so in its own words.
  fd_ = zemdb_linux_connect((system_root() + ZEMDBD_PRIV_DEVICE_PATH).c_str());
  if (fd_ < 0) return false;
  // The library's lock file, opened as the library opens it.
  const std::string lock = lock_file_path();
  lock_fd_ = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd_ < 0 && errno == ENOENT)
    lock_fd_ = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void ChangeBatch::add(unsigned kind, const void *head, size_t head_length,
                      std::string_view tail) {
  ZemdbdBatchItem item;
  item.kind = kind;
  item.length = static_cast<uint32_t>(head_length + tail.size());
  const size_t start = bytes_.size();
  starts_.push_back(start);
  bytes_.resize(start + sizeof(item) + item.length);
  char *at = &bytes_[start];
  memcpy(at, &item, sizeof(item));
  if (head_length > 0) memcpy(at + sizeof(item), head, head_length);
  if (!tail.empty()) memcpy(at + sizeof(item) + head_length, tail.data(), tail.size());
}

namespace {

zemdb_request make_record(std::string_view name, uint8_t anchor, uint8_t type,
                          uint8_t action) {
  zemdb_request r;
  memset(&r, 0, sizeof(r));
  const size_t n = std::min(name.size(), sizeof(r.name) - 1);
  memcpy(r.name, name.data(), n);
  r.anchor = anchor;
  r.type = type;
  r.action = action;
  return r;
}

}  // namespace

void ChangeBatch::root(std::string_view node) {
  const zemdb_request r = make_record(node, ZEMDB_ANCHOR_ROOT, ZEMDB_TYPE_NODE, ZEMDB_ACTION_CREATE);
  add(kZemdbdBatchRecord, &r, sizeof(r));
}

void ChangeBatch::node(std::string_view component, bool first) {
  const zemdb_request r =
      make_record(component, first ? ZEMDB_ANCHOR_FIRST : ZEMDB_ANCHOR_NEXT,
                  ZEMDB_TYPE_NODE, ZEMDB_ACTION_CREATE);
  add(kZemdbdBatchRecord, &r, sizeof(r));
}

void ChangeBatch::attribute(std::string_view component, int type,
                            std::string_view value) {
  zemdb_request r = make_record(component, ZEMDB_ANCHOR_FIRST,
                                static_cast<uint8_t>(type & 0xff), ZEMDB_ACTION_CREATE);
  if (!value.empty()) memcpy(r.value, value.data(), std::min(value.size(), sizeof(r.value)));
  add(kZemdbdBatchRecord, &r, sizeof(r));
}

void ChangeBatch::write(std::string_view name, std::string_view value) {
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  h.magic = kZemdbdWriteMagic;
  h.length = static_cast<uint32_t>(value.size());
  memcpy(h.name, name.data(), std::min(name.size(), sizeof(h.name) - 1));
  add(kZemdbdBatchWrite, &h, sizeof(h), value);
}

void ChangeBatch::remove(std::string_view name) {
  const zemdb_request r = make_record(name, 0, 0, ZEMDB_ACTION_REMOVE);
  add(kZemdbdBatchRecord, &r, sizeof(r));
}

int ChangeBatch::send_message(size_t first, size_t count, size_t *taken,
                              int *item_error) {
  ZemdbdBatchHeader h;
  h.magic = kZemdbdBatchMagic;
  h.release = kZemdbdRelease;
  h.count = static_cast<uint32_t>(count);
  // The items from first on lie one after another.
  const size_t from = starts_[first];
  const size_t to = first + count < starts_.size() ? starts_[first + count] : bytes_.size();
  size_t length = sizeof(h) + (to - from);
  // Of a record's length, it would be read as one: an empty item more.
  const bool pad = length == ZEMDB_REQUEST_SIZE || length == kRecordWithImage;
  ZemdbdBatchItem empty = {kZemdbdBatchPad, 0};
  if (pad) {
    length += sizeof(empty);
    h.count++;
  }
  h.length = static_cast<uint32_t>(length);
  struct iovec iov[3] = {{&h, sizeof(h)}, {&bytes_[from], to - from}, {&empty, sizeof(empty)}};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = pad ? 3 : 2;
  // The writers' lock for the batch, as the library holds it for each of
  // its changes.
  if (zemdb_retry([&] { return flock(lock_fd_, LOCK_EX); }) != 0) return errno;
  const ssize_t n = zemdb_retry([&] { return sendmsg(fd_, &msg, MSG_NOSIGNAL); });
  int error = n < 0 ? errno : static_cast<size_t>(n) != length ? EIO : 0;
  ZemdbdBatchAnswer answer;
  ssize_t got = 0;
  if (error == 0) {
    got = zemdb_retry([&] { return recv(fd_, &answer, sizeof(answer), 0); });
    if (got < 0) error = errno;
    if (got == 0) error = ECONNRESET;  // the daemon went away
  }
  flock(lock_fd_, LOCK_UN);
  if (error != 0) return error;
  // A daemon that answers as to a device message it cannot read has
  // applied nothing: it does not take batches.
  if (got != static_cast<ssize_t>(sizeof(answer)) ||
      answer.magic != kZemdbdBatchAnswerMagic)
    return EPROTONOSUPPORT;
  if (answer.error != 0) return EPROTO;
  *taken = std::min<size_t>(answer.taken, count);
  *item_error = answer.item_error;
  return 0;
}

int ChangeBatch::send(size_t *taken, int *item_error) {
  *taken = 0;
  *item_error = 0;
  int rc = 0;
  while (*taken < starts_.size()) {
    size_t done = 0;
    int error = 0;
    rc = send_message(*taken, starts_.size() - *taken, &done, &error);
    // Only a first message that found no taker says the daemon takes no
    // batches; later, after some were applied, it is a failure.
    if (rc == EPROTONOSUPPORT && *taken > 0) rc = EPROTO;
    if (rc != 0) break;
    *taken += done;
    *item_error = error;
    if (error != 0) break;
    // Stopped early (a delayed answer): the rest again.  Nothing taken is
    // a daemon that does not keep its word.
    if (done == 0) {
      rc = EPROTO;
      break;
    }
  }
  starts_.clear();
  bytes_.clear();
  return rc;
}

}  // namespace zemdb_tool
