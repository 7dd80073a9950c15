// host_bsd.cc: the platform seam on the target system, one system call per
// function: sysctlbyname(3), the device, O_EXLOCK on the lock file, syslog.
#include "host.h"

#include <sys/types.h>
#include <sys/file.h>
#include <sys/sysctl.h>

#include <fcntl.h>
#include <stdarg.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {

int zemdb_host_sysctl(const char *name, void *oldp, size_t *oldlenp,
                      const void *newp, size_t newlen) {
  return sysctlbyname(name, oldp, oldlenp, newp, newlen);
}

int zemdb_host_device_open(const char *path) {
  return open(path, O_RDWR | O_CLOEXEC);
}

ssize_t zemdb_host_device_write(int fd, const void *buf, size_t len) {
  return write(fd, buf, len);
}

int zemdb_host_device_close(int fd) { return close(fd); }

// The exclusive lock is taken as part of the open, waiting for it if need be.
int zemdb_host_lock_open(const char *path, int flags, mode_t mode) {
  return open(path, flags | O_EXLOCK, mode);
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
