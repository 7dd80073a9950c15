// standin/name.h: the rule a sysctl name of the published tree obeys, and
// how it maps to a path under the tree: the one rule that the library's
// Linux host, its index reader, zemdbd and the zemdb tool all call.
#ifndef ZEMDB_STANDIN_NAME_H
#define ZEMDB_STANDIN_NAME_H

#include <stddef.h>

extern "C" {

// A sysctl name can exist in the tree when, after one trailing dot is
// dropped (as sysctl does), it is 1 to ZEMDB_MAX_NAME_LENGTH (255)
// characters of non-empty components separated by dots, none holding a "/".
// Returns the length of name without that trailing dot, or 0 for a name
// that cannot exist.  Reads at most 257 bytes of name.
__attribute__((visibility("hidden"))) size_t zemdb_linux_name_length(
    const char *name);

// Writes to path (size bytes) the path of sysctl name relative to the
// tree: components joined by "/" in place of ".", as "hw/re/zemdb_present"
// for "hw.re.zemdb_present".  Returns 0; ENOENT for a name that cannot
// exist (zemdb_linux_name_length), which is never mapped to another path;
// ENAMETOOLONG when path is too small.  The result never begins with "/",
// never holds an empty, "." or ".." component, and two names map to one
// path only when they differ by the trailing dot alone.
__attribute__((visibility("hidden"))) int zemdb_linux_name_path(
    const char *name, char *path, size_t size);

}  // extern "C"

#endif  // ZEMDB_STANDIN_NAME_H
