// host_linux.cc: the platform seam on Linux.  Placeholder until the
// stand-in client lands: every name is missing and the device cannot be
// opened, as on a system without the kernel component.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {

int zemdb_host_sysctl(const char *, void *, size_t *, const void *, size_t) {
  errno = ENOENT;
  return -1;
}

int zemdb_host_device_open(const char *) {
  errno = ENOENT;
  return -1;
}

ssize_t zemdb_host_device_write(int fd, const void *buf, size_t len) {
  return write(fd, buf, len);
}

int zemdb_host_device_close(int fd) { return close(fd); }

int zemdb_host_lock_open(const char *path, int flags, mode_t mode) {
  return open(path, flags, mode);
}

int zemdb_host_flock(int fd, int operation) { return flock(fd, operation); }

pid_t zemdb_host_getpid(void) { return getpid(); }

void zemdb_host_syslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

}  // extern "C"
