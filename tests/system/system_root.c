/* system_root.c: a program linked with the library that checks which system
 * root its calls reach.  The library's lines go to stderr (LOG_PERROR).
 *   system_root switch OTHER   creates, then sets ZEMDB_ROOT=OTHER and
 *                              creates, reads, writes and removes again:
 *                              every call stays under the first root
 *   system_root absent         every call finds no database: names are
 *                              missing, changes fail (no lock, no device)
 * Exits 0 when each call gave what it should, else the number of the step
 * that did not. */
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <zemdb.h>

static int switch_roots(const char *other) {
  char buf[ZEMDB_VALUE_MAX];
  if (zemdb_add_attribute("first.k", "1", 1, 1) != ZEMDB_OK) return 10;
  if (setenv("ZEMDB_ROOT", other, 1) != 0) return 11;
  if (zemdb_add_attribute("second.k", "2", 1, 1) != ZEMDB_OK) return 12;
  /* A read of what the first creation made: under the first root only. */
  memset(buf, 0, sizeof(buf));
  if (zemdb_get_value("first.k", buf, sizeof(buf)) != ZEMDB_OK) return 13;
  if (buf[0] != '1') return 14;
  if (zemdb_set_value("second.k", "22", 2) != ZEMDB_OK) return 15;
  if (zemdb_add_attribute("third.k", "3", 1, 1) != ZEMDB_OK) return 16;
  if (zemdb_delete_attribute("third.k") != ZEMDB_OK) return 17;
  if (zemdb_check_presence("second.k") != 1) return 18;
  return 0;
}

static int absent(void) {
  char buf[16];
  int round;
  /* Twice each, so that the log shows whether the verdict is said once. */
  for (round = 0; round < 2; round++) {
    if (zemdb_check_presence("hw") != 0) return 20;
    if (zemdb_get_value("a.b", buf, sizeof(buf)) != ZEMDB_NOT_FOUND) return 21;
    if (zemdb_add_attribute("a.b", "v", 1, 1) != ZEMDB_FAILURE) return 22;
    if (zemdb_set_value("a.b", "v", 1) != ZEMDB_FAILURE) return 23;
    if (zemdb_delete_attribute("a.b") != ZEMDB_FAILURE) return 24;
    if (zemdb_set_rootnode("hw.product.zem.config") != ZEMDB_FAILURE) return 25;
  }
  return 0;
}

int main(int argc, char **argv) {
  openlog("system_root", LOG_PERROR, LOG_USER);
  if (argc == 3 && strcmp(argv[1], "switch") == 0) return switch_roots(argv[2]);
  if (argc == 2 && strcmp(argv[1], "absent") == 0) return absent();
  return 2;
}
