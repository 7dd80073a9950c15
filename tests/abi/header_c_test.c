/* header_c_test.c: the public header compiled as C99 by a C program linked
 * with the library: the stamp's layout as C sees it, and the data itself. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "zemdb.h"

/* Checks run to the end: a mismatch prints one line to stderr and adds to this count, so a single
   run shows them all, and main turns the count into the exit status. */
static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "header_c_test: %s\n", what);
    ++failures;
  }
}

/* Both arguments are also pasted into the message as written, so pass the offset as a plain
   number. */
#define CHECK_OFFSET(field, offset) \
  check(offsetof(struct zemdb_sw_version, field) == (offset), \
        "offset of " #field " is not " #offset)

int main(void) {
  static const unsigned char zero[sizeof(struct zemdb_sw_version)];

  /* With build at 1856, this leaves exactly four bytes from its start to the end. */
  check(sizeof(struct zemdb_sw_version) == 1860, "the stamp is not 1860 bytes");
  CHECK_OFFSET(magic, 0);
  CHECK_OFFSET(letter, 4);
  CHECK_OFFSET(major, 5);
  CHECK_OFFSET(minor, 6);
  CHECK_OFFSET(release, 8);
  CHECK_OFFSET(version, 10);
  CHECK_OFFSET(image_kind, 138);
  CHECK_OFFSET(user, 170);
  CHECK_OFFSET(build_time, 186);
  CHECK_OFFSET(ident, 218);
  CHECK_OFFSET(banner, 478);
  CHECK_OFFSET(location, 990);
  CHECK_OFFSET(host, 1506);
  CHECK_OFFSET(directory, 1538);
  CHECK_OFFSET(name, 1794);
  CHECK_OFFSET(build, 1856);

  check(strcmp(fru_zemdb_names[0], "ulk") == 0, "fru_zemdb_names[0] is not ulk");
  check(strcmp(fru_zemdb_names[1], "ovn") == 0, "fru_zemdb_names[1] is not ovn");
  /* The magic fills bytes 0 to 3 and letter follows at 4, leaving no room for a NUL, hence memcmp. */
  check(memcmp(tovik_2e746730_libzemdb_sw_version.magic, "@KVO", 4) == 0,
        "the filled stamp's magic is not @KVO");
  check(strcmp(tovik_2e746730_libzemdb_sw_version.name, "LIBZEMDB") == 0,
        "the filled stamp's name is not LIBZEMDB");
  check(memcmp(&sw_version, zero, sizeof(zero)) == 0, "sw_version is not all zero");
  return failures == 0 ? 0 : 1;
}
