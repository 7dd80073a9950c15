// host_linux_path.h: how the Linux host maps a sysctl name to a path under
// the published tree.  Hidden: called by the host and by a fuzz target.
#ifndef ZEMDB_HOST_LINUX_PATH_H
#define ZEMDB_HOST_LINUX_PATH_H

#include <stddef.h>

extern "C" {

// Writes to path (size bytes) the path of sysctl name relative to the
// tree: components joined by "/" in place of ".", as "hw/re/zemdb_present"
// for "hw.re.zemdb_present".  One trailing dot of name is ignored, as
// sysctl does.  Returns 0; ENOENT for a name that cannot exist in the tree
// (empty, an empty component, a "/" in it, longer than 255 characters after
// the trailing dot), which is never mapped to another path; ENAMETOOLONG
// when path is too small.  The result never begins with "/", never holds
// an empty, "." or ".." component, and two names map to one path only when
// they differ by the trailing dot alone.
__attribute__((visibility("hidden"))) int zemdb_linux_name_path(
    const char *name, char *path, size_t size);

}  // extern "C"

#endif  // ZEMDB_HOST_LINUX_PATH_H
