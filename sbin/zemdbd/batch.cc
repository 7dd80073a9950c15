// batch.cc: a batch of device records and value writes in one message, each
// applied as its own message would be, on the connection's own root and
// chain.
#include <errno.h>
#include <string.h>

#include "check.h"
#include "db.h"
#include "standin/wire.h"

namespace {

// The image trailer a record may carry (standin/wire.h): a message of
// either length is a record.
constexpr size_t kRecordWithImage =
    ZEMDB_REQUEST_SIZE + sizeof(ZemdbdImageTrailer);

// An item of a batch, as found in the message.
struct Item {
  uint32_t kind;
  const unsigned char *data;
  size_t length;
};

// The items of a batch whose header was read: false when one does not fit
// the message, is of no known kind or of the wrong length for it, or when
// bytes are left after the last.
bool next_item(const unsigned char *message, size_t length, size_t *at,
               Item *item) {
  ZemdbdBatchItem head;
  if (length - *at < sizeof(head)) return false;
  memcpy(&head, message + *at, sizeof(head));
  *at += sizeof(head);
  if (head.length > length - *at) return false;
  item->kind = head.kind;
  item->data = message + *at;
  item->length = head.length;
  *at += head.length;
  switch (head.kind) {
    case kZemdbdBatchRecord:
      return head.length == ZEMDB_REQUEST_SIZE;
    case kZemdbdBatchWrite:
      return true;  // one too long is refused as the sysctl socket refuses it
    case kZemdbdBatchPad:
      return head.length == 0;
    default:
      return false;
  }
}

}  // namespace

bool ZemdbdDb::is_batch(const void *message, size_t length) {
  if (length < sizeof(ZemdbdBatchHeader) || length > kZemdbdBatchMessageMax ||
      length == ZEMDB_REQUEST_SIZE || length == kRecordWithImage)
    return false;
  ZemdbdBatchHeader h;
  memcpy(&h, message, sizeof(h));
  return h.magic == kZemdbdBatchMagic && h.length == length;
}

bool ZemdbdDb::apply_made_exact(ZemdbdSender &sender, const void *message,
                                const ZemdbdRecordRequest &r,
                                const void *write, size_t write_length,
                                ZemdbdProcessState &own, int *error) {
  // Where a rule may act on either request, each is applied on its own, so
  // that every rule is consulted as the two messages would consult it.
  if (faults_ != nullptr && !faults_->empty()) return false;
  if (r.op != ZemdbdRecordRequest::Op::kAttribute || own.chain.empty() ||
      !may_write(sender))
    return false;
  ZemdbdWriteRequest w;
  if (zemdbd_check_write(write, write_length, &w) != 0) return false;
  // The write names the attribute made: the chain, a dot, the name.
  const std::string &full = w.name;
  const size_t chain = own.chain.size();
  if (full.size() != chain + 1 + r.name.size() ||
      full.compare(0, chain, own.chain) != 0 || full[chain] != '.' ||
      full.compare(chain + 1, std::string::npos, r.name) != 0)
    return false;
  last_fault_ = ZemdbdFaultHit();
  begin_change();
  *error = create_attribute(own, r.name, full, r.type, w.value,
                            w.value_length);
  if (*error == 0)
    tell(ZemdbdChange::kAttributeMade, full, r.type, w.value, w.value_length,
         sender);
  end_change();
  // The chain ends with its attribute.
  own.chain.clear();
  if (tracing()) {
    zemdb_request record;
    memcpy(&record, message, sizeof(record));
    trace_.record(sender, record, *error, last_fault_);
    if (*error == 0)
      trace_.write(sender, w.raw_name, w.value, w.value_length, 0,
                   last_fault_);
  }
  return true;
}

ZemdbdBatchAnswer ZemdbdDb::apply_batch(ZemdbdSender &sender,
                                        const void *message, size_t length,
                                        ZemdbdProcessState *own) {
  ZemdbdBatchAnswer answer;
  last_fault_ = ZemdbdFaultHit();
  const auto *bytes = static_cast<const unsigned char *>(message);
  ZemdbdBatchHeader h;
  memcpy(&h, bytes, sizeof(h));
  // The whole message is read before any item is applied.
  bool whole = h.count <= kZemdbdBatchMaxItems;
  size_t at = sizeof(h);
  Item item;
  for (uint32_t i = 0; whole && i < h.count; i++)
    whole = next_item(bytes, length, &at, &item);
  if (!whole || at != length) {
    own->chain.clear();
    if (tracing()) trace_.bad(sender, "device", length, EINVAL);
    answer.error = EINVAL;
    return answer;
  }
  at = sizeof(h);
  for (uint32_t i = 0; i < h.count; i++) {
    next_item(bytes, length, &at, &item);
    int error = 0;
    if (item.kind == kZemdbdBatchRecord) {
      // An attribute request and the write of its value, next in the batch.
      ZemdbdRecordRequest r;
      const int checked = zemdbd_check_record(item.data, item.length, &r);
      size_t after = at;
      Item write;
      if (i + 1 < h.count && checked == 0 &&
          next_item(bytes, length, &after, &write) &&
          write.kind == kZemdbdBatchWrite &&
          apply_made_exact(sender, item.data, r, write.data, write.length,
                           *own, &error)) {
        answer.taken++;
        if (error == 0) {
          at = after;
          i++;
          answer.taken++;
        }
      } else {
        error = apply_checked(sender, item.data, item.length, own, checked, r);
        answer.taken++;
      }
    } else if (item.kind == kZemdbdBatchWrite) {
      error = item.length > kZemdbdWriteMessageMax
                  ? reject(sender, "sysctl", item.length)
                  : apply_write(sender, item.data, item.length);
      answer.taken++;
    } else {
      answer.taken++;
    }
    answer.item_error = error;
    if (last_fault_.close) {
      // The connection closes after this answer, as it would have closed
      // in place of this item's.
      answer.item_error = ECONNRESET;
      break;
    }
    if (error != 0 || last_fault_.delay_ms > 0) break;
  }
  return answer;
}
