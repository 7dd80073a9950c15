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

  // Whether the message being filled has room for one more change of at
  // most records records and one value write of write_length bytes, within
  // the daemon's bounds of a message (standin/wire.h) and the socket's send
  // buffer; an empty message has room for any one change.  A caller sends
  // the message first where it has not: each message as full as the daemon
  // takes, so that the round trip to the daemon (its wake-up and this
  // process's) is a small part of each change, and a change never spans two
  // messages.
  bool room_for(size_t records, size_t write_length) const;

  // Takes the writers' lock for the next send where no one holds it, without
  // waiting: true when taken (send then keeps it until the answer, and
  // releases it).
  bool try_lock();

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
  // Room for an item of kind, length bytes of zeros after its header.
  char *add(unsigned kind, size_t length);
  int send_message(size_t first, size_t count, size_t *taken, int *item_error);

  int fd_ = -1;
  int lock_fd_ = -1;
  bool locked_ = false;      // try_lock took the lock for the next send
  size_t message_max_ = 0;   // the longest message, as open() found it
  // The items one after another, each with its item header, and where each
  // begins: their room is kept from one message to the next.
  std::string bytes_;
  std::vector<size_t> starts_;
};

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_CHANGE_BATCH_H
