// zemdb_private.h: the device request record, the process-wide state and
// the internal operations shared by the library's sources.  Not installed.
#ifndef ZEMDB_PRIVATE_H
#define ZEMDB_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zemdb.h"

#define ZEMDB_REQUEST_SIZE 520

#define ZEMDB_ANCHOR_FIRST 0  // under the root node
#define ZEMDB_ANCHOR_NEXT  1  // under the node of the preceding request
#define ZEMDB_ANCHOR_ROOT  2  // root registration

#define ZEMDB_TYPE_NODE 9

#define ZEMDB_ACTION_CREATE 0
#define ZEMDB_ACTION_REMOVE 1

#define ZEMDB_MAX_NAME_LENGTH 255
#define ZEMDB_MIN_COMPONENTS  2
#define ZEMDB_MAX_COMPONENTS  15

#define ZEMDB_DEVICE_PATH   "/dev/zemdb"
#define ZEMDB_LOCK_PATH     "/var/run/zemdb"
#define ZEMDB_SYSCTL_PRESENT  "hw.re.zemdb_present"
#define ZEMDB_SYSCTL_ROOTNODE "hw.product.zem.zemdb_rootnode"
#define ZEMDB_DEFAULT_ROOT    "hw.product.zem.config"

// The record written to the device, one per request.  No field depends on
// byte order.
struct zemdb_request {
    uint8_t value[ZEMDB_VALUE_MAX];  // initial value of a new attribute
    char    name[ZEMDB_NAME_MAX];    // NUL-terminated, at most 255 characters
    uint8_t anchor;                  // ZEMDB_ANCHOR_*
    uint8_t type;                    // ZEMDB_TYPE_NODE, an attribute type, 0
    uint8_t action;                  // ZEMDB_ACTION_*
    uint8_t reserved[5];             // zero
};

static_assert(sizeof(struct zemdb_request) == ZEMDB_REQUEST_SIZE);
static_assert(offsetof(struct zemdb_request, value) == 0);
static_assert(offsetof(struct zemdb_request, name) == 256);
static_assert(offsetof(struct zemdb_request, anchor) == 512);
static_assert(offsetof(struct zemdb_request, type) == 513);
static_assert(offsetof(struct zemdb_request, action) == 514);
static_assert(offsetof(struct zemdb_request, reserved) == 515);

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
