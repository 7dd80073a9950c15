// zemdb_kernel.cc: everything between the exported functions and the
// kernel: process state, support probe, root node, the device, the lock.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <syslog.h>

#include "host.h"
#include "zemdb_private.h"

int zemdb_supported = -1;
char zemdb_root_node[ZEMDB_NAME_MAX];
int zemdb_lock_fd = -1;
pid_t zemdb_lock_pid;
pid_t zemdb_root_pid;

size_t zemdb_copy_string(char *dst, const char *src, size_t size) {
  size_t len = strlen(src);
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return len;
}

int zemdb_support_status(void) {
  if (zemdb_supported == -1) {
    // A failed read leaves the flag at 1: the database counts as present.
    zemdb_supported = 1;
    size_t len = sizeof(zemdb_supported);
    (void)zemdb_host_sysctl(ZEMDB_SYSCTL_PRESENT, &zemdb_supported, &len,
                            nullptr, 0);
  }
  return zemdb_supported == 0 ? ZEMDB_UNSUPPORTED : ZEMDB_OK;
}

void zemdb_get_root_node(void) {
  if (zemdb_support_status() != ZEMDB_OK) return;
  if (zemdb_root_node[0] != '\0') return;

  memset(zemdb_root_node, 0, sizeof(zemdb_root_node));
  size_t len = sizeof(zemdb_root_node);
  int rc = zemdb_host_sysctl(ZEMDB_SYSCTL_ROOTNODE, zemdb_root_node, &len,
                             nullptr, 0);
  int error = errno;
  // A name that fills the buffer without its NUL is no name: using it would
  // leave the root unterminated.
  if (rc == 0 && memchr(zemdb_root_node, '\0', sizeof(zemdb_root_node)) ==
                     nullptr) {
    rc = -1;
    error = ENAMETOOLONG;
  }
  if (rc != 0) {
    zemdb_host_syslog(LOG_ERR, "%s: Error(%d) retrieving rootnode value\n",
                      "zemdb_get_root_node", error);
    zemdb_copy_string(zemdb_root_node, ZEMDB_DEFAULT_ROOT,
                      sizeof(zemdb_root_node));
  }
}

bool zemdb_compose_name(char *full, const char *key) {
  zemdb_get_root_node();
  size_t root_len = strlen(zemdb_root_node);
  size_t key_len = strlen(key);
  // Cutting the name would address another entry than the caller named.
  if (root_len + 1 + key_len > ZEMDB_MAX_NAME_LENGTH) {
    full[0] = '\0';
    return false;
  }
  memcpy(full, zemdb_root_node, root_len);
  full[root_len] = '.';
  memcpy(full + root_len + 1, key, key_len + 1);
  return true;
}

int zemdb_request_action(const struct zemdb_request *request) {
  if (request == nullptr) return 1;

  int fd = zemdb_host_device_open(ZEMDB_DEVICE_PATH);
  if (fd < 0) fd = zemdb_host_device_open(ZEMDB_DEVICE_PATH);
  if (fd < 0) {
    zemdb_host_syslog(LOG_ERR, "%s: Error(%d): Cannot open device!!\n",
                      "zemdb_request_action", errno);
    return 1;
  }
  ssize_t written = zemdb_host_device_write(fd, request, ZEMDB_REQUEST_SIZE);
  // Callers report errno of a failed write, not of the close.
  int serrno = errno;
  (void)zemdb_host_device_close(fd);
  errno = serrno;
  return written == ZEMDB_REQUEST_SIZE ? 0 : 1;
}

// Opens the lock file for this process.  Close-on-exec, and never used
// through a descriptor inherited across fork: a child sharing the parent's
// open file would share its lock instead of waiting for it.
static int zemdb_open_lock(void) {
  const int flags = O_RDONLY | O_CLOEXEC;
  int fd = zemdb_host_lock_open(ZEMDB_LOCK_PATH, flags, 0644);
  if (fd < 0 && errno == ENOENT) {
    zemdb_host_syslog(LOG_INFO, "Creating /var/run/zemdb");
    fd = zemdb_host_lock_open(ZEMDB_LOCK_PATH, flags | O_CREAT, 0644);
  }
  if (fd < 0) {
    // ENXIO: no database here, and the host has said why.
    if (errno != ENXIO)
      zemdb_host_syslog(LOG_ERR, "Unable to create /var/run/zemdb (errno %d)",
                        errno);
    return -1;
  }
  return fd;
}

int zemdb_acquire_lock(void) {
  pid_t pid = zemdb_host_getpid();
  // A descriptor inherited across fork is left as it is: its number may
  // since have been reused by the caller, and closing our copy would not
  // release anything anyway.  This process opens its own.
  if (zemdb_lock_pid != pid) zemdb_lock_fd = -1;
  if (zemdb_lock_fd < 0) {
    zemdb_lock_fd = zemdb_open_lock();
    if (zemdb_lock_fd < 0) return 1;
    zemdb_lock_pid = pid;
  }
  if (zemdb_host_flock(zemdb_lock_fd, LOCK_EX) != 0) {
    zemdb_host_syslog(LOG_ERR, "Unable to acquire lock (errno %d)", errno);
    return 1;
  }
  return 0;
}

int zemdb_release_lock(void) {
  if (zemdb_host_flock(zemdb_lock_fd, LOCK_UN) != 0) {
    zemdb_host_syslog(LOG_ERR, "Unable to release lock (errno %d)", errno);
    return 1;
  }
  return 0;
}
