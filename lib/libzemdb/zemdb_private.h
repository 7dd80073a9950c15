// zemdb_private.h: the process-wide state and the internal operations
// shared by the library's sources (the device record: zemdb_record.h).
// Not installed.
#ifndef ZEMDB_PRIVATE_H
#define ZEMDB_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zemdb.h"
#include "zemdb_record.h"

// Process-wide state, kept for the life of the process.  Hidden: tests that
// link the library's objects reset it between cases.
extern int zemdb_supported;                   // -1 not probed, 0 absent
extern char zemdb_root_node[ZEMDB_NAME_MAX];  // empty: not resolved yet
extern int zemdb_lock_fd;                     // -1 until opened
extern pid_t zemdb_lock_pid;                  // process that opened it
extern pid_t zemdb_root_pid;                  // process that registered the
                                              // root; 0: the kernel's default

// ZEMDB_OK when the database counts as present, ZEMDB_UNSUPPORTED when the
// kernel reports it absent.  Reads the kernel's flag once per process.
int zemdb_support_status(void);
// Makes sure zemdb_root_node holds a name (the kernel's default, or the
// built-in fallback when that cannot be read).
void zemdb_get_root_node(void);
// Composes root node, ".", key into full (ZEMDB_NAME_MAX bytes) after
// resolving the root.  Returns false, leaving full empty, when the name
// would be longer than 255 characters: such a key names no entry.
bool zemdb_compose_name(char *full, const char *key);
// Delivers one record to the device: 0 when the kernel took it, else 1 with
// errno as the failed open or write left it.
int zemdb_request_action(const struct zemdb_request *request);
// The writers' lock: 0 on success, 1 on failure (logged).
int zemdb_acquire_lock(void);
int zemdb_release_lock(void);

// Copies src into dst of size bytes, cutting at size - 1 characters and
// always terminating (size > 0).  Returns strlen(src).
size_t zemdb_copy_string(char *dst, const char *src, size_t size);

// The presence test behind zemdb_check_presence, bound inside the library so
// that a program defining a function of that name changes nothing here.
int zemdb_presence(const char *key);

#endif  // ZEMDB_PRIVATE_H
