// fuzz_index_reader.cc: the Linux host's reader of zemdbd's read index, fed
// arbitrary index files.
//
// Input: two bytes of buffer size, then names, each ended by a NUL, up to
// an empty one (two NULs in a row, at most eight names); the rest is the
// index file.  The file is mapped as the host maps it, and every name read
// from it with a buffer of exactly that size (and once with no buffer):
//   - nothing is read or written outside the mapping or the buffer (the
//     sanitizers see the buffer's exact size);
//   - the answer is one the file read can give (0, ENOENT, EISDIR, ENOMEM)
//     or -1, "read the file";
//   - *oldlenp is at most the buffer's size after a copy, ENOMEM only with
//     the buffer filled to its size, and a name that cannot exist in the
//     tree is ENOENT whatever the index holds.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standin/index_read.h"
#include "standin/index.h"

namespace {

[[noreturn]] void violated(const char *what, const std::string &name) {
  fprintf(stderr, "fuzz invariant violated: %s: \"%s\"\n", what, name.c_str());
  abort();
}

bool possible(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 255) return false;
  if (name.find('/') != std::string::npos) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  return name.find("..") == std::string::npos;
}

const std::string &scratch_path() {
  static const std::string path = [] {
    const char *dir = getenv("ZEMDB_FUZZ_TMPDIR");
    std::string p = dir != nullptr ? dir : "/tmp";
    return p + "/fuzz_index_reader." + std::to_string(getpid());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t bufsize = (static_cast<size_t>(data[0]) << 8 | data[1]) % 4097;
  size_t pos = 2;
  std::vector<std::string> names;
  while (pos < size && names.size() < 8) {
    const void *nul = memchr(data + pos, '\0', size - pos);
    if (nul == nullptr) return 0;
    size_t len = static_cast<const uint8_t *>(nul) - (data + pos);
    if (len == 0) {
      pos++;
      break;
    }
    names.emplace_back(reinterpret_cast<const char *>(data + pos), len);
    pos += len + 1;
  }
  int fd = open(scratch_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0600);
  if (fd < 0) abort();
  if (size > pos && write(fd, data + pos, size - pos) !=
                        static_cast<ssize_t>(size - pos))
    abort();
  close(fd);
  if (!zemdb_linux_index_map_path(scratch_path().c_str())) return 0;
  for (const std::string &name : names) {
    std::vector<char> buf(bufsize);
    size_t len = bufsize;
    int rc = zemdb_linux_index_read("", 0, name.c_str(),
                                    bufsize > 0 ? buf.data() : nullptr, &len);
    if (rc != -1 && rc != 0 && rc != ENOENT && rc != EISDIR && rc != ENOMEM)
      violated("an answer no file read gives", name);
    if (!possible(name) && rc != ENOENT)
      violated("an impossible name is not ENOENT", name);
    if (bufsize > 0 && rc == 0 && len > bufsize)
      violated("more copied than the buffer holds", name);
    if (rc == ENOMEM && (bufsize == 0 || len != bufsize))
      violated("ENOMEM without the buffer filled", name);
    size_t size_only = 0;
    rc = zemdb_linux_index_read("", 0, name.c_str(), nullptr, &size_only);
    if (rc == ENOMEM) violated("ENOMEM for the size alone", name);
  }
  zemdb_linux_index_unmap();
  return 0;
}
