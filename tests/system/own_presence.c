/* own_presence.c: a program that defines its own zemdb_check_presence,
 * which claims every key present.  The library binds its own calls inside
 * itself, so its creation still finds a new key absent. */
#include <zemdb.h>

int zemdb_check_presence(const char *key) {
  (void)key;
  return 1;
}

int main(void) {
  /* The program's own calls reach its own definition. */
  if (zemdb_check_presence("own.fresh") != 1) return 10;
  if (zemdb_add_attribute("own.fresh", "f", 1, 1) != ZEMDB_OK) return 11;
  /* A key that exists is still refused by the library's own test. */
  if (zemdb_add_attribute("own.taken", "t", 1, 1) != ZEMDB_EXISTS) return 12;
  /* Removal of a missing key is refused before anything is sent. */
  if (zemdb_delete_attribute("own.missing") != ZEMDB_FAILURE) return 13;
  return 0;
}
