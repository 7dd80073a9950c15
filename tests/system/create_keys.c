/* create_keys.c: a program linked with the library that creates each KEY
 * of its command line (value "v", type 1) in one process and reads it
 * back.  The library's lines go to stderr (LOG_PERROR).
 * Exit status: the number of keys not created and read back. */
#include <syslog.h>

#include <zemdb.h>

int main(int argc, char **argv) {
  int failed = 0;
  int i;
  openlog("create_keys", LOG_PERROR, LOG_USER);
  for (i = 1; i < argc; i++)
    if (zemdb_add_attribute(argv[i], "v", 1, 1) != ZEMDB_OK ||
        zemdb_check_presence(argv[i]) != 1)
      failed++;
  return failed;
}
