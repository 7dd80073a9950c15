/* faulty.c: a library with the faults check_abi.cmake must notice: a name
 * missing, one too many, one outside the version node, a data object of the
 * wrong size, a wrong SONAME, a library other than libc NEEDED; and it is
 * linked lazily without RELRO (CMakeLists.txt). */
#include <math.h>
#include <stddef.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int zemdb_add_attribute(const char *k, const void *v, size_t n, int t) {
  (void)k; (void)v; (void)n; (void)t; return 1;
}
EXPORT int zemdb_check_presence(const char *k) { (void)k; return 0; }
EXPORT int zemdb_delete_attribute(const char *k) { (void)k; return 1; }
EXPORT int zemdb_get_value(const char *k, void *b, size_t n) {
  (void)k; (void)b; (void)n; return 1;
}
EXPORT int zemdb_set_rootnode(const char *k) { (void)k; return 1; }
EXPORT int zemdb_set_value(const char *k, const void *v, size_t n) {
  (void)k; (void)v; (void)n; return 1;
}
/* An internal helper left visible; it needs libc and libm. */
EXPORT int zemdb_leak(double x) { return (int)sqrt(x) + (int)getpid(); }

EXPORT const char *const fru_zemdb_names[2] = {"ulk", "ovn"};
/* Far short of the stamp's 1860 bytes; and no sw_version at all. */
EXPORT const char tovik_2e746730_libzemdb_sw_version[100] = {'@', 'K', 'V', 'O'};
