// failure.cc: the table from errno to the words of a failure and its exit
// code, as sysctl(8) turns each errno of its calls into a sentence.
#include "failure.h"

#include <errno.h>
#include <string.h>

#include <zemdb.h>

#include "exit_codes.h"

namespace zemdb_tool {
namespace {

// In words, "%m" stands for error_text(errno) and "%s" for the detail.
struct ErrnoWords {
  // Tested with & against the action, so that one row can serve several actions.
  unsigned actions;
  int error;
  int exit_code;
  const char *words;
};

// For errnos that mean the same whether the root or an entry under it was being listed.
constexpr unsigned kActList = kActListRoot | kActListPrefix;
// Leaves out kActConnect and kActControl, whose EPERM rows carry words of their own.
constexpr unsigned kActPermitted =
    kActChooseRoot | kActRead | kActChanges | kActLoad;

// Searched from the top, and the first row that fits both action and errno wins, so a more general
// row added above a narrower one would hide it.
constexpr ErrnoWords kErrnoWords[] = {
    {kActChooseRoot, ENOENT, kExitNotFound, "no such node"},
    {kActChooseRoot, ENOTDIR, kExitFailure, "not a node: an attribute"},
    {kActRead | kActSet, EISDIR, kExitFailure, "a node, not an attribute"},
    {kActRead, ENOMEM, kExitFailure, "value too large"},
    {kActSet, EINVAL, kExitFailure, "value refused (%s): %m"},
    {kActAdd, EEXIST, kExitFailure, "a node of the key is an attribute"},
    {kActAdd, ENOTDIR, kExitFailure, "a node of the key is an attribute"},
    {kActRemove, ENOTEMPTY, kExitFailure, "node not empty"},
    {kActListRoot, ENOENT, kExitNotFound, "no such node"},
    {kActListRoot, ENOTDIR, kExitNotFound, "no such node"},
    {kActListPrefix, ENOENT, kExitNotFound, "no such node or attribute"},
    {kActListPrefix, ENOTDIR, kExitNotFound, "no such node or attribute"},
    {kActList, ENAMETOOLONG, kExitFailure, "name too long (at most 255 characters)"},
    {kActList, ENOTSUP, kExitFailure, "listing is not supported on this platform"},
    {kActConnect, ENOENT, kExitNoService, "the database service is not running"},
    {kActConnect, ECONNREFUSED, kExitNoService,
     "the database service is not running"},
    {kActConnect, EACCES, kExitPermission, "permission denied"},
    {kActConnect, EPERM, kExitPermission, "permission denied"},
    {kActControl, EPERM, kExitPermission, "%m"},
    {kActControl, EINVAL, kExitUsage, "%m"},
    {kActPermitted, EACCES, kExitPermission, "not permitted"},
    {kActPermitted, EPERM, kExitPermission, "not permitted"},
};

// What an action says of an errno no row names.
const char *default_words(unsigned action) {
  // Compares the whole value, not single bits: an action made of two bits, like kActLoad,
  // kActConnect and kActControl, gets the bare errno text.
  switch (action) {
    case kActChooseRoot: return "cannot select root node: %m";
    case kActRead: return "cannot read: %m";
    case kActSet: return "cannot set value: %m";
    case kActAdd: return "cannot add: %m";
    case kActRemove: return "cannot remove: %m";
    case kActListRoot:
    case kActListPrefix: return "cannot read the tree: %m";
    default: return "%m";
  }
}

std::string expand(const char *words, int error, std::string_view detail) {
  std::string out;
  // One pass from left to right. Inserted text is not scanned again, so a '%' inside detail comes
  // out as it is. "value refused (%s): %m" with detail "12 bytes" and EINVAL gives "value refused
  // (12 bytes): Invalid argument".
  for (const char *p = words; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'm') {
      out += error_text(error);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      out += detail;
      ++p;
    } else {
      // A '%' before any other character is copied too.
      out += *p;
    }
  }
  return out;
}

}  // namespace

std::string error_text(int error) {
  // The system's text for 0 would not read as a failure.
  return error != 0 ? strerror(error) : "failed";
}

Failure describe_failure(unsigned action, int status, int error,
                         std::string_view detail) {
  // These three statuses settle the answer without a look at error, which may then hold anything.
  switch (status) {
    case ZEMDB_UNSUPPORTED:
      return {kExitUnsupported, "no database on this system"};
    case ZEMDB_EXISTS:
      return {kExitExists, "already present"};
    case ZEMDB_NOT_FOUND:
      return {kExitNotFound, "no such attribute"};
    default:
      break;
  }
  // For kActSet (4) and EISDIR, the row for kActRead | kActSet (2 | 4 = 6) fits, since 6 & 4 is
  // not 0.
  for (const ErrnoWords &row : kErrnoWords)
    if ((row.actions & action) != 0 && row.error == error)
      return {row.exit_code, expand(row.words, error, detail)};
  // No row fits: kActAdd with EIO ends here as "cannot add: " and the system's text, exit code 1.
  return {kExitFailure, expand(default_words(action), error, detail)};
}

}  // namespace zemdb_tool
