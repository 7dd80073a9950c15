// change_batch_linux.cc: a load's changes to zemdbd in batch messages on
// its privileged device socket, under the writers' lock.
#include "change_batch.h"

#include <errno.h>
#include <stddef.h>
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
  // A message longer than the send buffer allows (its size less the
  // kernel's 32 bytes) is refused whole.
  message_max_ = kZemdbdBatchMessageMax;
  int sndbuf = 0;
  socklen_t sndbuf_length = sizeof(sndbuf);
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sndbuf_length) == 0 && sndbuf > 32)
    message_max_ = std::min(message_max_, static_cast<size_t>(sndbuf) - 32);
  return true;
}

bool ChangeBatch::room_for(size_t records, size_t write_length) const {
  if (starts_.empty()) return true;
  constexpr size_t kRecord = sizeof(ZemdbdBatchItem) + ZEMDB_REQUEST_SIZE;
  // The message's header and the pad item a message may take.
  const size_t bytes = sizeof(ZemdbdBatchHeader) + bytes_.size() + records * kRecord +
                       sizeof(ZemdbdBatchItem) + sizeof(ZemdbdWriteHeader) + write_length +
                       sizeof(ZemdbdBatchItem);
  return bytes <= message_max_ && starts_.size() + records + 2 <= kZemdbdBatchMaxItems;
}

bool ChangeBatch::try_lock() {
  if (!locked_) locked_ = zemdb_retry([&] { return flock(lock_fd_, LOCK_EX | LOCK_NB); }) == 0;
  return locked_;
}

char *ChangeBatch::add(unsigned kind, size_t length) {
  ZemdbdBatchItem item;
  item.kind = kind;
  item.length = static_cast<uint32_t>(length);
  const size_t start = bytes_.size();
  starts_.push_back(start);
  bytes_.resize(start + sizeof(item) + length);  // zeros
  char *at = &bytes_[start];
  memcpy(at, &item, sizeof(item));
  return at + sizeof(item);
}

namespace {

// Fills the record at r, zeros: the name cut to 255 characters, as the
// library's bounded copy cuts it.
void fill_record(char *r, std::string_view name, uint8_t anchor, uint8_t type,
                 uint8_t action) {
  memcpy(r + offsetof(zemdb_request, name), name.data(),
         std::min<size_t>(name.size(), ZEMDB_NAME_MAX - 1));
  r[offsetof(zemdb_request, anchor)] = static_cast<char>(anchor);
  r[offsetof(zemdb_request, type)] = static_cast<char>(type);
  r[offsetof(zemdb_request, action)] = static_cast<char>(action);
}

}  // namespace

void ChangeBatch::root(std::string_view node) {
  fill_record(add(kZemdbdBatchRecord, ZEMDB_REQUEST_SIZE), node, ZEMDB_ANCHOR_ROOT,
              ZEMDB_TYPE_NODE, ZEMDB_ACTION_CREATE);
}

void ChangeBatch::node(std::string_view component, bool first) {
  fill_record(add(kZemdbdBatchRecord, ZEMDB_REQUEST_SIZE), component,
              first ? ZEMDB_ANCHOR_FIRST : ZEMDB_ANCHOR_NEXT, ZEMDB_TYPE_NODE,
              ZEMDB_ACTION_CREATE);
}

void ChangeBatch::attribute(std::string_view component, int type,
                            std::string_view value) {
  char *r = add(kZemdbdBatchRecord, ZEMDB_REQUEST_SIZE);
  fill_record(r, component, ZEMDB_ANCHOR_FIRST, static_cast<uint8_t>(type & 0xff),
              ZEMDB_ACTION_CREATE);
  if (!value.empty())
    memcpy(r + offsetof(zemdb_request, value), value.data(),
           std::min<size_t>(value.size(), ZEMDB_VALUE_MAX));
}

void ChangeBatch::write(std::string_view name, std::string_view value) {
  char *w = add(kZemdbdBatchWrite, sizeof(ZemdbdWriteHeader) + value.size());
  const uint32_t magic = kZemdbdWriteMagic;
  const uint32_t length = static_cast<uint32_t>(value.size());
  memcpy(w + offsetof(ZemdbdWriteHeader, magic), &magic, sizeof(magic));
  memcpy(w + offsetof(ZemdbdWriteHeader, length), &length, sizeof(length));
  memcpy(w + offsetof(ZemdbdWriteHeader, name), name.data(),
         std::min<size_t>(name.size(), ZEMDB_NAME_MAX - 1));
  if (!value.empty()) memcpy(w + sizeof(ZemdbdWriteHeader), value.data(), value.size());
}

void ChangeBatch::remove(std::string_view name) {
  fill_record(add(kZemdbdBatchRecord, ZEMDB_REQUEST_SIZE), name, 0, 0, ZEMDB_ACTION_REMOVE);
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
  if (!locked_ && zemdb_retry([&] { return flock(lock_fd_, LOCK_EX); }) != 0) return errno;
  locked_ = false;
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
