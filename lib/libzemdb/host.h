// host.h: the seam between the library and the platform.  Every call the
// library makes to the outside world goes through these functions.
#ifndef ZEMDB_HOST_H
#define ZEMDB_HOST_H

#include <stddef.h>
#include <sys/types.h>

// One source per platform defines these (host_bsd.cc, host_linux.cc, the
// test host); the choice is made at link time.  Each returns as the system
// call it stands for does: -1 (or nonzero) with errno set on failure.
extern "C" {

// sysctlbyname(3): read into oldp/*oldlenp and/or write newp/newlen.
int zemdb_host_sysctl(const char *name, void *oldp, size_t *oldlenp,
                      const void *newp, size_t newlen);

// Opens the device at path read-write, close-on-exec; a descriptor or -1.
int zemdb_host_device_open(const char *path);
// One write of a request record; returns the bytes taken or -1.
ssize_t zemdb_host_device_write(int fd, const void *buf, size_t len);
int zemdb_host_device_close(int fd);

// Opens the lock file at path with flags (O_RDONLY | O_CLOEXEC, maybe
// O_CREAT) and mode.  Where the platform has O_EXLOCK the host adds it, so
// the descriptor comes back locked; elsewhere the caller's flock does it.
// Fails with ENXIO where the platform has no database to lock (on Linux, a
// system root that is missing or not trusted): the host has logged why, so
// the caller logs nothing more.
int zemdb_host_lock_open(const char *path, int flags, mode_t mode);
int zemdb_host_flock(int fd, int operation);

pid_t zemdb_host_getpid(void);

void zemdb_host_syslog(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

}  // extern "C"

#endif  // ZEMDB_HOST_H
