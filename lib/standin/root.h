// standin/root.h: whether a system root can be trusted, the rule the
// Linux host, zemdbd and the zemdb tool all apply, and how a client
// connects to a socket under it.  Hidden: not part of the interface.
#ifndef ZEMDB_STANDIN_ROOT_H
#define ZEMDB_STANDIN_ROOT_H

#include <stddef.h>
#include <sys/types.h>

extern "C" {

enum zemdb_root_verdict {
  ZEMDB_ROOT_TRUSTED = 0,
  ZEMDB_ROOT_MISSING = 1,  // a component does not exist (and was not made)
  ZEMDB_ROOT_REFUSED = 2,  // another user could redirect it; why says where
  ZEMDB_ROOT_FAILED = 3,   // it cannot be walked (not a directory, too long,
                           // a failed call); why says where and why
};

// Walks the absolute path from "/" one component at a time, as the kernel
// resolves it, and checks every directory and link on the way: each must
// belong to root or to uid; a directory that others may write (group or
// other) is passed only when it is sticky, as they cannot move what root or
// uid owns in it, and the last directory not at all; a link is followed
// only when it belongs to root or to uid, and its target is walked in
// turn.  With make, a missing directory is made (mode 0755, less the
// umask) where a trusted walk reached its parent, and the walk goes on.
// On ZEMDB_ROOT_TRUSTED with fd non-null, *fd is an O_PATH descriptor of
// the directory reached (close-on-exec).  why (size bytes, may be null)
// gets "PATH: reason" for ZEMDB_ROOT_REFUSED and ZEMDB_ROOT_FAILED.
// Allocates nothing.
__attribute__((visibility("hidden"))) enum zemdb_root_verdict
zemdb_linux_walk_root(const char *path, uid_t uid, bool make, int *fd,
                      char *why, size_t size);

// Connects a new AF_UNIX SOCK_SEQPACKET socket (close-on-exec) to the
// socket at path, such as the system root's path and "/" and
// ZEMDBD_SYSCTL_PATH.  A path too long for sun_path is reached through a
// descriptor of its directory, closed before return.  The descriptor, or -1
// with errno as connect(2) left it (ECONNREFUSED: a socket no daemon
// listens on) or ENAMETOOLONG.  Allocates nothing.
__attribute__((visibility("hidden"))) int zemdb_linux_connect(
    const char *path);

}  // extern "C"

#endif  // ZEMDB_STANDIN_ROOT_H
