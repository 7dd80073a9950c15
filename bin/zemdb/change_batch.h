// change_batch.h: a load's changes sent to the stand-in's daemon many to a
// message, each applied there as the library's own record or write would
// be (standin/wire.h, the batch on the device socket).  Where there is no
// such daemon (the target, whose kernel takes records one at a time; a
// daemon of an earlier release) the load makes its changes through the
// library.
#ifndef ZEMDB_TOOL_CHANGE_BATCH_H
#define ZEMDB_TOOL_CHANGE_BATCH_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace zemdb_tool {

class ChangeBatch {
 public:
  ChangeBatch() = default;
  ~ChangeBatch();
  ChangeBatch(const ChangeBatch &) = delete;
  ChangeBatch &operator=(const ChangeBatch &) = delete;

  // Connects to the daemon's privileged device socket and opens the
  // writers' lock file: false (nothing to use: the library is) where the
  // platform has no batches, the system root is not trusted, or this
  // process may not use the privileged socket (one that may not change
  // the database goes through the library, which says so as it always
  // has).
  bool open();

  // The items of the next message, as the library would send them one at
  // a time: a root registration (a full node name), a node request
  // (component, under the root when first, else under the chain), an
  // attribute request (its 256-byte area gets the first bytes of value),
  // a value write (a full name), a removal (a full name).
  void root(std::string_view node);
  void node(std::string_view component, bool first);
  void attribute(std::string_view component, int type, std::string_view value);
  void write(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // What a caller puts in one message before it sends it: well within the
  // daemon's bound and the socket's send buffer, and enough that the
  // answer's round trip is a small part of each change.
  static constexpr size_t kSendBytes = 32 * 1024;

  size_t items() const { return starts_.size(); }
  size_t bytes() const { return bytes_.size(); }

  // Sends the items in one message, holding the writers' lock, and waits
  // for the answer (again with the rest, where the daemon stopped early);
  // the items are then gone.  Returns 0 with the number of items
  // applied in *taken and the result of the last one in *item_error (0:
  // all applied); or EPROTONOSUPPORT when the daemon does not take
  // batches (nothing was applied), or the errno value of the connection's
  // failure (the daemon went away: the items from *taken on may or may not
  // have been applied).
  int send(size_t *taken, int *item_error);

 private:
  void add(unsigned kind, const void *head, size_t head_length,
           std::string_view tail = {});
  int send_message(size_t first, size_t count, size_t *taken, int *item_error);

  int fd_ = -1;
  int lock_fd_ = -1;
  // The items one after another, each with its item header, and where each
  // begins: their room is kept from one message to the next.
  std::string bytes_;
  std::vector<size_t> starts_;
};

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_CHANGE_BATCH_H
