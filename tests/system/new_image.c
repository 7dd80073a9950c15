/* new_image.c: a program as its users write it, for the tests of process
 * images: what it creates, it reads back.
 *
 *   new_image create KEY           creates KEY and checks it is present
 *   new_image reexec NODE KEY      chooses the root NODE, creates pre.KEY
 *                                  under it, then execs itself to create KEY
 *
 * Exit status: 0 when every creation was read back by this program. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <zemdb.h>

static int create(const char *key) {
  if (zemdb_add_attribute(key, "v", 1, 1) != ZEMDB_OK) return 2;
  if (zemdb_check_presence(key) != 1) return 3;
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "create") == 0) return create(argv[2]);
  if (argc == 4 && strcmp(argv[1], "reexec") == 0) {
    char pre[256];
    if (zemdb_set_rootnode(argv[2]) != ZEMDB_OK) return 4;
    snprintf(pre, sizeof(pre), "pre.%s", argv[3]);
    int rc = create(pre);
    if (rc != 0) return 10 + rc;
    execl("/proc/self/exe", argv[0], "create", argv[3], (char *)NULL);
    return 5;
  }
  fprintf(stderr, "usage: new_image create KEY | reexec NODE KEY\n");
  return 64;
}
