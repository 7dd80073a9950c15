// standin/name.cc: the sysctl name rule of the published tree, and a name's
// path under it (standin/name.h).
#include "standin/name.h"

#include <errno.h>

#include "libzemdb/zemdb_record.h"

extern "C" {

size_t zemdb_linux_name_length(const char *name) {
  bool component_empty = true;
  size_t i = 0;
  for (; name[i] != '\0'; i++) {
    // One character past the bound, and not a trailing dot that ends the
    // name: too long, without reading further.
    if (i > ZEMDB_MAX_NAME_LENGTH) return 0;
    const char c = name[i];
    if (c == '/') return 0;
    if (c == '.') {
      if (component_empty) return 0;
      if (name[i + 1] == '\0') return i;  // the one trailing dot
      component_empty = true;
    } else {
      component_empty = false;
    }
  }
  if (component_empty || i > ZEMDB_MAX_NAME_LENGTH) return 0;
  return i;
}

int zemdb_linux_name_path(const char *name, char *path, size_t size) {
  const size_t length = zemdb_linux_name_length(name);
  if (length == 0) return ENOENT;
  if (length + 1 > size) return ENAMETOOLONG;
  for (size_t i = 0; i < length; i++) path[i] = name[i] == '.' ? '/' : name[i];
  path[length] = '\0';
  return 0;
}

}  // extern "C"
