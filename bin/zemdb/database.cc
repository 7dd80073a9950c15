// database.cc: what the tool does with the database beyond one library
// call: exact value reads through the library, and the checks of keys.
#include "database.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <zemdb.h>

#include "value.h"

namespace zemdb_tool {
namespace {

// The largest value read; the stand-in stores at most 64 KiB.
constexpr size_t kMaxReadSize = 16u << 20;
constexpr size_t kMaxNameLength = ZEMDB_NAME_MAX - 1;

}  // namespace

// The library does not pass the length back, so the value is read into a
// buffer filled with zeros and then into one filled with 0xff: the bytes
// delivered are the same in both, those beyond the value differ.  A third
// read, into zeros again, confirms that no writer changed the value in
// between.
int read_value(const std::string &key, std::string *value, int *error) {
  size_t size = 4096;
  for (int attempt = 0;;) {
    std::vector<unsigned char> zeros(size, 0x00), ones(size, 0xff),
        again(size, 0x00);
    errno = 0;
    int rc = zemdb_get_value(key.c_str(), zeros.data(), size);
    if (rc == ZEMDB_FAILURE && errno == ENOMEM && size < kMaxReadSize) {
      size *= 4;  // the value is longer than the buffer
      continue;
    }
    if (rc == ZEMDB_OK) rc = zemdb_get_value(key.c_str(), ones.data(), size);
    if (rc == ZEMDB_OK) rc = zemdb_get_value(key.c_str(), again.data(), size);
    *error = errno;
    if (rc != ZEMDB_OK) {
      // A value that grew past the buffer between the reads.
      if (rc == ZEMDB_FAILURE && *error == ENOMEM && size < kMaxReadSize) {
        size *= 4;
        continue;
      }
      return rc;
    }
    size_t length = size;
    while (length > 0 && zeros[length - 1] != ones[length - 1]) --length;
    const bool steady = zeros == again &&
                        std::equal(zeros.begin(), zeros.begin() + length,
                                   ones.begin());
    if (steady || ++attempt == 8) {
      value->assign(reinterpret_cast<const char *>(zeros.data()), length);
      return ZEMDB_OK;
    }
  }
}

bool reads_back_as(std::string_view bytes, std::string_view text) {
  return bytes == text || display_value(bytes, false) == text;
}

int create_exact(const std::string &key, std::string_view bytes, int type,
                 bool *created, int *error) {
  *created = false;
  const size_t area = std::min<size_t>(bytes.size(), ZEMDB_VALUE_MAX);
  // An empty view may hold no pointer; the library refuses a null value.
  const char *data = bytes.empty() ? "" : bytes.data();
  errno = 0;
  int rc = zemdb_add_attribute(key.c_str(), data, area, type);
  *error = errno;
  if (rc != ZEMDB_OK) return rc;
  *created = true;
  if (bytes.size() == ZEMDB_VALUE_MAX) return ZEMDB_OK;
  errno = 0;
  rc = zemdb_set_value(key.c_str(), data, bytes.size());
  *error = errno;
  return rc;
}

int set_or_create(const std::string &key, std::string_view bytes, bool create,
                  Creation *creation, int *error) {
  *creation = Creation::kNone;
  const char *data = bytes.empty() ? "" : bytes.data();
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    const int rc = zemdb_set_value(key.c_str(), data, bytes.size());
    *error = errno;
    if (rc == ZEMDB_OK || rc == ZEMDB_UNSUPPORTED) return rc;
    if (*error != ENOENT && zemdb_check_presence(key.c_str()) != 0) return rc;
    if (!create) {
      *error = ENOENT;
      return ZEMDB_NOT_FOUND;
    }
    bool made = false;
    const int make = create_exact(key, bytes, 0, &made, error);
    // Made by another writer since the write failed: set it after all.
    if (make == ZEMDB_EXISTS && attempt == 0) continue;
    *creation = made ? Creation::kMade : Creation::kFailed;
    return make;
  }
}

std::string key_problem(std::string_view key) {
  if (key.empty()) return "empty key";
  if (key.size() > kMaxNameLength)
    return "name too long (" + std::to_string(key.size()) +
           " characters, at most 255)";
  if (key.find('/') != std::string_view::npos)
    return "a '/' cannot be part of a name";
  if (key.find('\0') != std::string_view::npos)
    return "a NUL cannot be part of a name";
  if (key.front() == '.' || key.back() == '.' ||
      key.find("..") != std::string_view::npos)
    return "empty component";
  return "";
}

}  // namespace zemdb_tool
