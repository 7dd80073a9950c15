/*
 * zemdb.h: the public interface of libzemdb, the client library of the
 * kernel's hierarchical attribute database.
 */
#ifndef ZEMDB_H
#define ZEMDB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of every function below except zemdb_check_presence. */
#define ZEMDB_OK          0 /* done */
#define ZEMDB_FAILURE     1 /* bad argument, lock, kernel or device failure */
#define ZEMDB_EXISTS      2 /* the key is already present */
#define ZEMDB_NOT_FOUND   3 /* no such name */
#define ZEMDB_UNSUPPORTED 4 /* the kernel reports the database absent */

/* Size of a full sysctl name buffer, with its NUL: names have at most 255
 * characters. */
#define ZEMDB_NAME_MAX  256
/* Bytes of initial value an attribute receives at creation. */
#define ZEMDB_VALUE_MAX 256

/*
 * Keys are NUL-terminated strings of components separated by ".", relative
 * to the process's root node; the full sysctl name of an entry is the root
 * node's name, ".", and the key.  A key whose full name would be longer than
 * 255 characters names no entry.  The library keeps nothing the caller
 * passes, takes no lock of its own and must be used from one thread at a
 * time in a process.  Failures are logged through syslog(3) with the
 * caller's openlog(3) settings.
 */

/*
 * zemdb_check_presence: whether key names an existing node or attribute.
 * Returns 1 when the kernel's read of the full name succeeds, or fails with
 * an error other than ENOENT; 0 when it fails with ENOENT, when the full
 * name would not fit, or when the database is absent on this system.
 * A null key is logged and counts as present (1).
 */
int zemdb_check_presence(const char *key);

/*
 * zemdb_get_value: reads the value of attribute key into buffer, writing at
 * most size bytes and no terminator; the number of bytes delivered is not
 * returned.  Returns ZEMDB_OK, ZEMDB_NOT_FOUND when the name does not exist
 * (or its full name would not fit), ZEMDB_FAILURE for a null key or buffer
 * (logged) or any other read failure, such as a buffer smaller than the
 * value, and ZEMDB_UNSUPPORTED when the database is absent.
 */
int zemdb_get_value(const char *key, void *buffer, size_t size);

/*
 * zemdb_set_rootnode: makes node, the full sysctl name of an existing node
 * (at most 255 characters), the root under which this process resolves
 * every later key, and registers it with the kernel.  Takes no lock.
 * Returns ZEMDB_OK; ZEMDB_FAILURE when node is null, too long, absent, or
 * its registration fails (the previous root stays in force); or
 * ZEMDB_UNSUPPORTED.
 */
int zemdb_set_rootnode(const char *node);

/*
 * zemdb_add_attribute: creates attribute key, with every node of its chain
 * that does not exist yet, under the writers' lock.  The key needs 2 to 15
 * non-empty components and a full name of at most 255 characters.  The first
 * min(length, 256) bytes of value become the initial value, the rest of the
 * 256-byte value area zero; a null value creates an all-zero area and length
 * is ignored.  type must fit in one byte and be none of 3, 8 and 9; it is
 * passed to the kernel unchanged.  Returns ZEMDB_OK, ZEMDB_EXISTS when the
 * key is present (nothing is sent), ZEMDB_FAILURE (logged; nodes created
 * before a failure stay), or ZEMDB_UNSUPPORTED.
 */
int zemdb_add_attribute(const char *key, const void *value, size_t length,
                        int type);

/*
 * zemdb_set_value: replaces the value of attribute key by the length bytes
 * at value, under the writers' lock.  Returns ZEMDB_OK; ZEMDB_FAILURE for a
 * null key or value (logged), a missing attribute or any failed write (not
 * logged); or ZEMDB_UNSUPPORTED.
 */
int zemdb_set_value(const char *key, const void *value, size_t length);

/*
 * zemdb_delete_attribute: removes the attribute (or empty node) key, under
 * the writers' lock.  Returns ZEMDB_OK; ZEMDB_FAILURE (logged) for a null
 * key, a key that is not present, or a removal the kernel refused; or
 * ZEMDB_UNSUPPORTED.
 */
int zemdb_delete_attribute(const char *key);

/* The field-replaceable-unit kind names: exactly two entries, "ulk" and
 * "ovn", with no terminating null entry. */
extern const char *const fru_zemdb_names[2];

/*
 * A version stamp: 1860 bytes, numbers in the machine's byte order, every
 * text field NUL-terminated and zero-filled to its end.
 */
struct zemdb_sw_version {
    char     magic[4];          /* "@KVO", not terminated */
    char     letter;            /* between minor and release: 'R' release */
    uint8_t  major;
    uint16_t minor;
    uint16_t release;
    char     version[128];      /* "major.minor<letter>release.build" */
    char     image_kind[32];    /* "Release Image" */
    char     user[16];          /* login name of the builder */
    char     build_time[32];    /* "YYYY-MM-DD hh:mm:ss UTC" */
    char     ident[260];        /* "@(#)LIBZEMDB release ..." */
    char     banner[512];       /* two lines, then the copyright notice */
    char     location[516];     /* "@(#)host:directory" */
    char     host[32];          /* build host's name */
    char     directory[256];    /* the library's object directory */
    char     name[62];          /* "LIBZEMDB" */
    uint32_t build;             /* build number */
};

/* The stamp filled in when this library was built. */
extern const struct zemdb_sw_version tovik_2e746730_libzemdb_sw_version;
/* An all-zero stamp of the same layout. */
extern const struct zemdb_sw_version sw_version;

#ifdef __cplusplus
}

/* The stamp's layout is part of the interface: readers on every system
 * find each field at the same offset. */
static_assert(sizeof(struct zemdb_sw_version) == 1860, "stamp size");
static_assert(offsetof(struct zemdb_sw_version, magic) == 0, "magic");
static_assert(offsetof(struct zemdb_sw_version, letter) == 4, "letter");
static_assert(offsetof(struct zemdb_sw_version, major) == 5, "major");
static_assert(offsetof(struct zemdb_sw_version, minor) == 6, "minor");
static_assert(offsetof(struct zemdb_sw_version, release) == 8, "release");
static_assert(offsetof(struct zemdb_sw_version, version) == 10, "version");
static_assert(offsetof(struct zemdb_sw_version, image_kind) == 138,
              "image_kind");
static_assert(offsetof(struct zemdb_sw_version, user) == 170, "user");
static_assert(offsetof(struct zemdb_sw_version, build_time) == 186,
              "build_time");
static_assert(offsetof(struct zemdb_sw_version, ident) == 218, "ident");
static_assert(offsetof(struct zemdb_sw_version, banner) == 478, "banner");
static_assert(offsetof(struct zemdb_sw_version, location) == 990,
              "location");
static_assert(offsetof(struct zemdb_sw_version, host) == 1506, "host");
static_assert(offsetof(struct zemdb_sw_version, directory) == 1538,
              "directory");
static_assert(offsetof(struct zemdb_sw_version, name) == 1794, "name");
static_assert(offsetof(struct zemdb_sw_version, build) == 1856, "build");
#endif

#endif /* ZEMDB_H */
