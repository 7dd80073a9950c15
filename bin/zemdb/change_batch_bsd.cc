// change_batch_bsd.cc: the target's kernel takes device records one at a
// time: no batches, every change goes through the library.
#include "change_batch.h"

#include <errno.h>

namespace zemdb_tool {

ChangeBatch::~ChangeBatch() = default;
bool ChangeBatch::open() { return false; }
void ChangeBatch::root(const std::string &) {}
void ChangeBatch::node(const std::string &, bool) {}
void ChangeBatch::attribute(const std::string &, int, std::string_view) {}
void ChangeBatch::write(const std::string &, std::string_view) {}
void ChangeBatch::remove(const std::string &) {}
int ChangeBatch::send(size_t *taken, int *item_error) {
  *taken = 0;
  *item_error = 0;
  return EPROTONOSUPPORT;
}

}  // namespace zemdb_tool
