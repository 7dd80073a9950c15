/* done_when.c: a small C program linked with -lzemdb that creates, reads,
 * sets and deletes an attribute; a second process checks each step. */
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zemdb.h>

#define KEY "demo.greeting"

/* In the second process: whether the database is as the step left it. */
static int check(const char *step) {
  char buf[ZEMDB_VALUE_MAX];
  memset(buf, 0, sizeof(buf));
  if (strcmp(step, "created") == 0)
    return zemdb_get_value(KEY, buf, sizeof(buf)) == ZEMDB_OK &&
           strcmp(buf, "hello") == 0 ? 0 : 1;
  if (strcmp(step, "set") == 0)
    return zemdb_get_value(KEY, buf, 6) == ZEMDB_OK &&
           memcmp(buf, "world", 6) == 0 ? 0 : 1;
  if (strcmp(step, "deleted") == 0)
    return zemdb_check_presence(KEY) == 0 &&
           zemdb_get_value(KEY, buf, sizeof(buf)) == ZEMDB_NOT_FOUND ? 0 : 1;
  return 2;
}

static int second_process(const char *step) {
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execl("/proc/self/exe", "done_when", "check", step, (char *)NULL);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  if (WEXITSTATUS(status) != 0)
    fprintf(stderr, "done_when: step %s not seen by a second process\n", step);
  return WEXITSTATUS(status);
}

int main(int argc, char *argv[]) {
  if (argc == 3 && strcmp(argv[1], "check") == 0) return check(argv[2]);

  char buf[ZEMDB_VALUE_MAX];
  if (zemdb_add_attribute(KEY, "hello", 6, 1) != ZEMDB_OK) return 10;
  if (zemdb_get_value(KEY, buf, sizeof(buf)) != ZEMDB_OK ||
      strcmp(buf, "hello") != 0)
    return 11;
  if (second_process("created") != 0) return 12;
  if (zemdb_set_value(KEY, "world", 6) != ZEMDB_OK) return 13;
  if (second_process("set") != 0) return 14;
  if (zemdb_delete_attribute(KEY) != ZEMDB_OK) return 15;
  if (second_process("deleted") != 0) return 16;
  return 0;
}
