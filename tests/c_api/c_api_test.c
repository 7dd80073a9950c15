/*
 * c_api_test.c: the public header compiled as C99 and every declaration
 * used, against the shipped library on a system root without a daemon.
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE 1

#include "zemdb.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: [%s] check failed: %s\n", __FILE__,         \
              __LINE__, who, #cond);                                      \
      failures++;                                                         \
    }                                                                     \
  } while (0)

#define CHECK_EQ(actual, expected)                                        \
  do {                                                                    \
    long a_ = (long)(actual), e_ = (long)(expected);                      \
    if (a_ != e_) {                                                       \
      fprintf(stderr, "%s:%d: [%s] %s is %ld, expected %ld\n", __FILE__,  \
              __LINE__, who, #actual, a_, e_);                            \
      failures++;                                                         \
    }                                                                     \
  } while (0)

static const char *who = "root";

/* The status codes and sizes are part of the ABI: their values are fixed. */
static void check_constants(void) {
  CHECK_EQ(ZEMDB_OK, 0);
  CHECK_EQ(ZEMDB_FAILURE, 1);
  CHECK_EQ(ZEMDB_EXISTS, 2);
  CHECK_EQ(ZEMDB_NOT_FOUND, 3);
  CHECK_EQ(ZEMDB_UNSUPPORTED, 4);
  CHECK_EQ(ZEMDB_NAME_MAX, 256);
  CHECK_EQ(ZEMDB_VALUE_MAX, 256);
}

static void check_fru_names(void) {
  CHECK(sizeof fru_zemdb_names / sizeof fru_zemdb_names[0] == 2);
  CHECK(strcmp(fru_zemdb_names[0], "ulk") == 0);
  CHECK(strcmp(fru_zemdb_names[1], "ovn") == 0);
}

/* A text field ends in a NUL and is zero-filled after it. */
static int terminated_and_zero_filled(const char *field, size_t size) {
  size_t len = strnlen(field, size), i;
  if (len == size) return 0;
  for (i = len; i < size; i++)
    if (field[i] != '\0') return 0;
  return 1;
}

static void check_version_stamps(void) {
  const struct zemdb_sw_version *v = &tovik_2e746730_libzemdb_sw_version;
  const unsigned char *zero = (const unsigned char *)&sw_version;
  char expected[128];
  size_t i;

  CHECK_EQ(sizeof(struct zemdb_sw_version), 1860);
  CHECK_EQ(offsetof(struct zemdb_sw_version, letter), 4);
  CHECK_EQ(offsetof(struct zemdb_sw_version, major), 5);
  CHECK_EQ(offsetof(struct zemdb_sw_version, minor), 6);
  CHECK_EQ(offsetof(struct zemdb_sw_version, release), 8);
  CHECK_EQ(offsetof(struct zemdb_sw_version, version), 10);
  CHECK_EQ(offsetof(struct zemdb_sw_version, image_kind), 138);
  CHECK_EQ(offsetof(struct zemdb_sw_version, user), 170);
  CHECK_EQ(offsetof(struct zemdb_sw_version, build_time), 186);
  CHECK_EQ(offsetof(struct zemdb_sw_version, ident), 218);
  CHECK_EQ(offsetof(struct zemdb_sw_version, banner), 478);
  CHECK_EQ(offsetof(struct zemdb_sw_version, location), 990);
  CHECK_EQ(offsetof(struct zemdb_sw_version, host), 1506);
  CHECK_EQ(offsetof(struct zemdb_sw_version, directory), 1538);
  CHECK_EQ(offsetof(struct zemdb_sw_version, name), 1794);
  CHECK_EQ(offsetof(struct zemdb_sw_version, build), 1856);

  for (i = 0; i < sizeof sw_version; i++)
    if (zero[i] != 0) break;
  CHECK_EQ(i, sizeof sw_version);

  CHECK(memcmp(v->magic, "@KVO", 4) == 0);
  CHECK(strcmp(v->image_kind, "Release Image") == 0);
  CHECK(strcmp(v->name, "LIBZEMDB") == 0);
  CHECK(strncmp(v->ident, "@(#)LIBZEMDB release ", 21) == 0);
  CHECK(strncmp(v->location, "@(#)", 4) == 0);
  /* The version string is made of the numbers beside it. */
  snprintf(expected, sizeof expected, "%u.%u%c%u.%lu", (unsigned)v->major,
           (unsigned)v->minor, v->letter, (unsigned)v->release,
           (unsigned long)v->build);
  CHECK(strcmp(v->version, expected) == 0);
  CHECK(terminated_and_zero_filled(v->version, sizeof v->version));
  CHECK(terminated_and_zero_filled(v->image_kind, sizeof v->image_kind));
  CHECK(terminated_and_zero_filled(v->user, sizeof v->user));
  CHECK(terminated_and_zero_filled(v->build_time, sizeof v->build_time));
  CHECK(terminated_and_zero_filled(v->ident, sizeof v->ident));
  CHECK(terminated_and_zero_filled(v->banner, sizeof v->banner));
  CHECK(terminated_and_zero_filled(v->location, sizeof v->location));
  CHECK(terminated_and_zero_filled(v->host, sizeof v->host));
  CHECK(terminated_and_zero_filled(v->directory, sizeof v->directory));
  CHECK(terminated_and_zero_filled(v->name, sizeof v->name));
}

/*
 * Without the kernel component every name reads as missing (so the support
 * flag counts as present and the root falls back to its built-in name) and
 * the device cannot be opened.  The lock file's directory may be missing
 * too: creation, value writes and removal then fail at the lock.
 */
static void check_functions(void) {
  unsigned char buffer[16];
  size_t i;

  memset(buffer, 0xee, sizeof buffer);
  CHECK_EQ(zemdb_check_presence("a.b"), 0);
  CHECK_EQ(zemdb_check_presence(NULL), 1);
  CHECK_EQ(zemdb_get_value("a.b", buffer, sizeof buffer), ZEMDB_NOT_FOUND);
  CHECK_EQ(zemdb_get_value(NULL, buffer, sizeof buffer), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_get_value("a.b", NULL, sizeof buffer), ZEMDB_FAILURE);
  for (i = 0; i < sizeof buffer; i++) CHECK_EQ(buffer[i], 0xee);

  CHECK_EQ(zemdb_set_rootnode("hw.product.zem.config"), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_set_rootnode(NULL), ZEMDB_FAILURE);

  CHECK_EQ(zemdb_add_attribute("a.b", "value", 5, 1), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_add_attribute("a.b", NULL, 0, 2), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_add_attribute(NULL, "value", 5, 1), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_set_value("a.b", "value", 5), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_set_value(NULL, "value", 5), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_set_value("a.b", NULL, 5), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_delete_attribute("a.b"), ZEMDB_FAILURE);
  CHECK_EQ(zemdb_delete_attribute(NULL), ZEMDB_FAILURE);

  /* Nothing was created: the queries still see an empty system. */
  CHECK_EQ(zemdb_check_presence("a.b"), 0);
  CHECK_EQ(zemdb_check_presence("a"), 0);
}

static int is_empty_dir(const char *path) {
  DIR *dir = opendir(path);
  struct dirent *entry;
  int empty = 1;
  if (dir == NULL) return 0;
  while ((entry = readdir(dir)) != NULL)
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      empty = 0;
  closedir(dir);
  return empty;
}

/* Runs check_functions in a child, as root or as nobody. */
static void run_in_child(int drop) {
  pid_t pid = fork();
  int status;
  if (pid < 0) {
    perror("fork");
    failures++;
    return;
  }
  if (pid == 0) {
    if (drop) {
      who = "nobody";
      if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        perror("dropping to 65534");
        _exit(2);
      }
    }
    check_functions();
    _exit(failures == 0 ? 0 : 1);
  }
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s run failed\n", drop ? "non-root" : "root");
    failures++;
  }
}

int main(void) {
  char root[64];
  char path[128];
  const char *tmp = getenv("TMPDIR");
  struct stat st;

  /* The directories made below must let the child at uid 65534 through,
   * and the lock file's mode is checked, whatever umask the caller has. */
  umask(022);
  snprintf(root, sizeof root, "%s/zemdb-c-api.XXXXXX",
           tmp != NULL && strlen(tmp) < 32 ? tmp : "/tmp");
  if (mkdtemp(root) == NULL || chmod(root, 0755) != 0) {
    perror("mkdtemp");
    return 1;
  }
  if (setenv("ZEMDB_ROOT", root, 1) != 0) {
    perror("setenv");
    return 1;
  }

  check_constants();
  check_fru_names();
  check_version_stamps();

  /* An empty root: no daemon, no tree, not even the lock file's directory. */
  run_in_child(0);
  if (geteuid() == 0) run_in_child(1);
  CHECK(is_empty_dir(root));

  /* With the lock file's directory: the same answers, and the lock file
   * now exists, created 0644 under the umask. */
  snprintf(path, sizeof path, "%s/var", root);
  CHECK(mkdir(path, 0755) == 0);
  snprintf(path, sizeof path, "%s/var/run", root);
  CHECK(mkdir(path, 0755) == 0);
  run_in_child(0);
  if (geteuid() == 0) run_in_child(1);
  snprintf(path, sizeof path, "%s/var/run/zemdb", root);
  CHECK(stat(path, &st) == 0);
  CHECK_EQ(st.st_mode & 07777, 0644);

  unlink(path);
  snprintf(path, sizeof path, "%s/var/run", root);
  rmdir(path);
  snprintf(path, sizeof path, "%s/var", root);
  rmdir(path);
  CHECK(rmdir(root) == 0);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c_api: all checks passed\n");
  return 0;
}
