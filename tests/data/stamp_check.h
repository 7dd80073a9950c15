// stamp_check.h: what every version stamp must satisfy whatever the build
// gave it, and small helpers shared by the data tests.
#ifndef ZEMDB_TESTS_STAMP_CHECK_H
#define ZEMDB_TESTS_STAMP_CHECK_H

#include <stddef.h>

#include <string>
#include <vector>

#include "zemdb.h"

namespace zemdb_test {

// The project's copyright notice as the banner must end with it.
inline constexpr const char *kCopyrightLines[2] = {
    "Copyright (c) 2026 The zemdb developers.", "All rights reserved."};

// One text field of the stamp: where it is and how large.
struct TextField {
  const char *name;
  size_t offset;
  size_t size;
};
extern const std::vector<TextField> kTextFields;

// The field's text up to its first NUL (the whole field when it has none).
std::string FieldText(const zemdb_sw_version &stamp, const TextField &field);
std::string FieldText(const zemdb_sw_version &stamp, const char *name);

// Every way the stamp breaks the layout's rules: magic, termination and
// zero fill of each text field, the version string against the numbers, the
// identification, banner and location lines against the other fields.  An
// empty result is a well-formed stamp.
std::vector<std::string> StampProblems(const zemdb_sw_version &stamp);

// Seconds since the epoch of a "YYYY-MM-DD hh:mm:ss UTC" text, or -1 when
// the text is not exactly such a time.
long long ParseBuildTime(const std::string &text);

// value as the build must store it in a field of size bytes: cut to at most
// size - 1 bytes, never inside a UTF-8 character.
std::string CutToField(const std::string &value, size_t size);

// This machine's host name, as gethostname(2) gives it.
std::string HostName();

// Runs argv (argv[0] looked up in PATH) with stdout and stderr captured
// together.  env changes the child's environment: a name with a value sets
// it, a name without ("NAME" alone) removes it.  status is the wait status.
struct CommandResult {
  int status = -1;
  std::string output;
  bool ok() const;  // exited with 0
};
CommandResult RunCommand(const std::vector<std::string> &argv,
                         const std::vector<std::string> &env = {});

}  // namespace zemdb_test

#endif  // ZEMDB_TESTS_STAMP_CHECK_H
