// zemdb_record.h: what the kernel and its clients agree on: the 520-byte
// request record written to the device, its codes, the limits of a name,
// the built-in paths and sysctl names.  Not installed; zemdbd, the
// stand-in kernel, reads the same declarations.
#ifndef ZEMDB_RECORD_H
#define ZEMDB_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "zemdb.h"

#define ZEMDB_REQUEST_SIZE 520

#define ZEMDB_ANCHOR_FIRST 0  // under the root node
#define ZEMDB_ANCHOR_NEXT  1  // under the node of the preceding request
#define ZEMDB_ANCHOR_ROOT  2  // root registration

#define ZEMDB_TYPE_NODE 9

#define ZEMDB_ACTION_CREATE 0
#define ZEMDB_ACTION_REMOVE 1

// Whether an attribute may be given type code type: one byte, and none of
// the codes that mean something else to the kernel (3, 8 and
// ZEMDB_TYPE_NODE).
inline bool zemdb_attribute_type_allowed(long type) {
  return type >= 0 && type <= 0xff && type != 3 && type != 8 &&
         type != ZEMDB_TYPE_NODE;
}

// A full sysctl name has at most this many characters: the name buffer of
// zemdb.h less its NUL.
#define ZEMDB_MAX_NAME_LENGTH (ZEMDB_NAME_MAX - 1)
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

#endif  // ZEMDB_RECORD_H
