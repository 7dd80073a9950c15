// check.h: what a device record or a sysctl-write message asks for, checked
// whole in memory before anything is applied: no file system, no state.
#ifndef ZEMDBD_CHECK_H
#define ZEMDBD_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "standin/wire.h"

// A full sysctl name as the tree knows it (zemdb_linux_name_length of
// standin/name.h: one trailing dot dropped, then non-empty components
// without '/', at most 255 characters; no NUL in raw).  *normal gets
// the name without its trailing dot, *path the path under the tree (dots
// turned into slashes).  Either may be null.
bool zemdbd_normalize_name(const std::string &name, std::string *normal,
                           std::string *path);
// The same, for the path only.
bool zemdbd_full_name_path(const std::string &name, std::string *path);
// A single component: non-empty, no '.', no '/'.
bool zemdbd_valid_component(const char *name);

// What a valid device record asks for.
struct ZemdbdRecordRequest {
  enum Op { kRoot, kNode, kAttribute, kRemove };
  Op op = kRemove;
  // kRoot, kRemove: the full name, without its trailing dot;
  // kNode, kAttribute: the one component to make.
  std::string name;
  uint8_t anchor = 0;  // kNode: 0 under the root, 1 under the chain
  uint8_t type = 0;    // kAttribute: its type code
};

// Checks a device message of any length.  0 with *request filled, or EINVAL:
// not ZEMDB_REQUEST_SIZE bytes; nonzero reserved bytes; no NUL in the name;
// an unknown action, anchor or type (3 and 8 are no attribute types); a
// value in a record that has none; a bad name (a full name that
// zemdbd_normalize_name refuses, a component that zemdbd_valid_component
// refuses).  What depends on the state (the sender's right to write, its
// chain, the full name's length under its root, built-in names) is the
// database's to check.
int zemdbd_check_record(const void *message, size_t length,
                        ZemdbdRecordRequest *request);

// What a sysctl-write message asks for.
struct ZemdbdWriteRequest {
  // The header could be read (long enough, the magic, a NUL in the name):
  // the message is traced as a write of `raw_name`, else as a bad message.
  bool readable = false;
  const char *raw_name = nullptr;  // into the message
  size_t value_length = 0;         // the bytes after the header
  std::string name;                // the name without its trailing dot
  std::string path;                // its path under the tree
  const uint8_t *value = nullptr;  // into the message
};

// Checks a sysctl-write message of any length.  0 with *request filled, or:
//   EINVAL  shorter than the header, a bad magic, no NUL in the name (then
//           request->readable is false); a `length` other than the bytes
//           that follow, a value over kZemdbdWriteMax
//   ENOENT  a name no entry can have (zemdbd_normalize_name refuses it)
int zemdbd_check_write(const void *message, size_t length,
                       ZemdbdWriteRequest *request);

#endif  // ZEMDBD_CHECK_H
