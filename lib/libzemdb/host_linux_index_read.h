// host_linux_index_read.h: the Linux host's sysctl read from zemdbd's read index
// (its format: standin/index.h).  Hidden: called by the host and by tests.
#ifndef ZEMDB_HOST_LINUX_INDEX_READ_H
#define ZEMDB_HOST_LINUX_INDEX_READ_H

#include <stddef.h>

extern "C" {

// The host's read of sysctl name from the index of the system root
// root[0..root_length), which it asks the daemon for at the ninth read of
// the process (the first eight go through the file, so that a process that
// reads a few names pays nothing for an index).  Returns 0 or an errno
// value, exactly as the read of the published file gives them (*oldlenp and
// the copy to oldp too), or -1 when the index cannot answer: none is
// mapped, it is retired or its daemon dead, the entry was rewritten during
// every try, or the index is damaged; the caller then reads the file.
// Keeps no descriptor open (the socket and the memfd are closed once the
// memfd is mapped); the mapping stays until the index stops answering.
__attribute__((visibility("hidden"))) int zemdb_linux_index_read(
    const char *root, size_t root_length, const char *name, void *oldp,
    size_t *oldlenp);

// For tests and the fuzz target: maps the index file at path now, in place
// of any mapping, without the socket's checks (peer, seals, directory);
// true when it is mapped and live.  And drops the mapping, forgetting the
// system it was of.
__attribute__((visibility("hidden"))) bool zemdb_linux_index_map_path(
    const char *path);
__attribute__((visibility("hidden"))) void zemdb_linux_index_unmap(void);

}  // extern "C"

#endif  // ZEMDB_HOST_LINUX_INDEX_READ_H
