// standin/index_read.h: the read of a name from zemdbd's read index (its
// format: standin/index.h), as the Linux host's sysctl read makes it and the
// zemdb tool's walks of the tree.  Hidden: each program that links it keeps
// a mapping of its own.  Not installed.
#ifndef ZEMDB_STANDIN_INDEX_READ_H
#define ZEMDB_STANDIN_INDEX_READ_H

#include <stddef.h>
#include <stdint.h>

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

// The same read, and an attribute's type code in *type when it answers 0
// or ENOMEM.
__attribute__((visibility("hidden"))) int zemdb_linux_index_read_typed(
    const char *root, size_t root_length, const char *name, void *oldp,
    size_t *oldlenp, uint8_t *type);

// Asks the daemon for its index at the next read rather than after the
// first file reads: for a process that is about to read many names (a walk
// of the tree).  A try that finds none waits the same count of file reads
// as before the next.
__attribute__((visibility("hidden"))) void zemdb_linux_index_ask_now(void);

// For tests and the fuzz target: maps the index file at path now, in place
// of any mapping, without the socket's checks (peer, seals, directory);
// true when it is mapped and live.  And drops the mapping, forgetting the
// system it was of.
__attribute__((visibility("hidden"))) bool zemdb_linux_index_map_path(
    const char *path);
__attribute__((visibility("hidden"))) void zemdb_linux_index_unmap(void);

}  // extern "C"

#endif  // ZEMDB_STANDIN_INDEX_READ_H
