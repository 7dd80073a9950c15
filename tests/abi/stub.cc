// stub.cc: a library with libzemdb.so.1's interface and nothing behind it,
// built from a header given at build time (the public one, or one with a
// fault put in), for abidiff_check.sh to compare with the baseline.  The
// version script the stub is linked with exports what it names.
//   ZEMDB_STUB_SIZE_T     the type of zemdb_get_value's size (size_t)
//   ZEMDB_STUB_NO_SET     leave zemdb_set_value out
//   ZEMDB_STUB_EXTRA      add zemdb_stub_extra (its map names its node)
#include <stdlib.h>

#include "zemdb.h"

#ifndef ZEMDB_STUB_SIZE_T
#define ZEMDB_STUB_SIZE_T size_t
#endif

extern "C" {

// Like the library, it needs the C library, and nothing else.
int zemdb_check_presence(const char *key) { return key != nullptr && getenv(key) != nullptr; }
int zemdb_get_value(const char *key, void *buffer, ZEMDB_STUB_SIZE_T size) {
  (void)key; (void)buffer; (void)size;
  return ZEMDB_UNSUPPORTED;
}
int zemdb_set_rootnode(const char *node) { (void)node; return ZEMDB_UNSUPPORTED; }
int zemdb_add_attribute(const char *key, const void *value, size_t length,
                               int type) {
  (void)key; (void)value; (void)length; (void)type;
  return ZEMDB_UNSUPPORTED;
}
#ifndef ZEMDB_STUB_NO_SET
int zemdb_set_value(const char *key, const void *value, size_t length) {
  (void)key; (void)value; (void)length;
  return ZEMDB_UNSUPPORTED;
}
#endif
int zemdb_delete_attribute(const char *key) { (void)key; return ZEMDB_UNSUPPORTED; }
#ifdef ZEMDB_STUB_EXTRA
int zemdb_stub_extra(const char *key);
int zemdb_stub_extra(const char *key) { (void)key; return 0; }
#endif

const char *const fru_zemdb_names[2] = {"ulk", "ovn"};
const struct zemdb_sw_version tovik_2e746730_libzemdb_sw_version = {};
const struct zemdb_sw_version sw_version = {};

}  // extern "C"
