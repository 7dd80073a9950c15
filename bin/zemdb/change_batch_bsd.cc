// change_batch_bsd.cc: the target's kernel takes device records one at a
// time: no batches, every change goes through the library.
#include "change_batch.h"

#include <errno.h>

namespace zemdb_tool {

ChangeBatch::~ChangeBatch() = default;
bool ChangeBatch::open() { return false; }
void ChangeBatch::root(std::string_view) {}
void ChangeBatch::node(std::string_view, bool) {}
void ChangeBatch::attribute(std::string_view, int, std::string_view) {}
void ChangeBatch::write(std::string_view, std::string_view) {}
void ChangeBatch::remove(std::string_view) {}
bool ChangeBatch::room_for(size_t, size_t) const { return true; }
bool ChangeBatch::try_lock() { return false; }
int ChangeBatch::send(size_t *taken, int *item_error) {
  *taken = 0;
  *item_error = 0;
  return EPROTONOSUPPORT;
}

}  // namespace zemdb_tool
