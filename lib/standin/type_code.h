// standin/type_code.h: an attribute's type code as zemdbd keeps it on the
// tree, in a side entry beside the attribute (standin/layout.h): the one
// reader zemdbd, the zemdb tool and the tests call.  Not installed.
#ifndef ZEMDB_STANDIN_TYPE_CODE_H
#define ZEMDB_STANDIN_TYPE_CODE_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// What an attribute's side entry is.
enum zemdb_type_side {
  ZEMDB_TYPE_SIDE_NONE = 0,  // none: a file no daemon made, type 0
  ZEMDB_TYPE_SIDE_LINK,      // a symbolic link whose text is the code ("200")
  ZEMDB_TYPE_SIDE_FILE,      // a regular file of an earlier daemon ("200\n")
  ZEMDB_TYPE_SIDE_DAMAGED,   // anything else (*problem says what): type 0
  ZEMDB_TYPE_SIDE_XATTR,     // none, but the attribute's file holds the code
                             // of an older daemon (zemdb_linux_read_type)
};

// Reads the side entry named side in the directory dirfd without following
// a link (readlinkat(2); a regular file through O_NOFOLLOW): *type gets the
// code (0 unless LINK or FILE); for DAMAGED, *problem a short text saying
// what the entry is ("a directory", "empty", ...).
__attribute__((visibility("hidden"))) enum zemdb_type_side
zemdb_linux_read_type_side(int dirfd, const char *side, uint8_t *type,
                           const char **problem);

// An attribute's type code wherever the tree keeps it: its side entry, else
// the extended attribute kZemdbdTypeXattr (standin/layout.h) of its file,
// where a daemon of an earlier release kept it; neither is type 0.  The
// file is the one open at file_fd, or (file_fd < 0) entry in dirfd, opened
// without following a link.  Returns what read_type_side says, or XATTR
// where the extended attribute gave a code other than 0.
__attribute__((visibility("hidden"))) enum zemdb_type_side
zemdb_linux_read_type(int dirfd, const char *entry, int file_fd, uint8_t *type,
                      const char **problem);

// The text of the link for type: the code in decimal, without a
// terminator; returns its length (1 to 3).  text holds at least 4 bytes.
__attribute__((visibility("hidden"))) size_t zemdb_linux_type_text(
    uint8_t type, char *text);

}  // extern "C"

#endif  // ZEMDB_STANDIN_TYPE_CODE_H
