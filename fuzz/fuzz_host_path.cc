// fuzz_host_path.cc: the Linux host's mapping of a sysctl name to a path
// under the tree, with arbitrary names and output buffer sizes.
//
// Input: two bytes of buffer size, then a name up to the first NUL and a
// second name after it.  For every name:
//   - it maps (0) exactly when it can exist in the tree: after one trailing
//     dot is dropped, 1 to 255 characters, no empty component, no "/"; an
//     impossible name is ENOENT and a possible one ENAMETOOLONG only when
//     the buffer is too small for it;
//   - a mapped path is NUL-terminated inside the buffer, relative, without
//     empty, "." or ".." components (so it stays inside the tree), and
//     turning its slashes back into dots gives the name without its
//     trailing dot: no other name maps to it;
//   - the daemon maps the name to the same path, or refuses it too, so what
//     the daemon writes is what the library reads.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "host_linux_path.h"
#include "check.h"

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

// Maps name into a buffer of exactly size bytes and checks the result;
// returns the path, or "" when it did not map.
std::string check(const std::string &name, size_t size) {
  std::unique_ptr<char[]> path(new char[size]);
  int rc = zemdb_linux_name_path(name.c_str(), path.get(), size);
  std::string stem = name;
  if (!stem.empty() && stem.back() == '.') stem.pop_back();
  const bool ok = possible(name);
  if (!ok) {
    if (rc != ENOENT) violated("an impossible name was not refused with ENOENT", name);
    return "";
  }
  if (rc == ENAMETOOLONG) {
    if (size > stem.size()) violated("ENAMETOOLONG with room for the path", name);
    return "";
  }
  if (rc != 0) violated("a possible name did not map", name);
  if (size <= stem.size()) violated("mapped into a buffer too small for it", name);
  if (memchr(path.get(), '\0', size) == nullptr) violated("path not terminated", name);
  std::string p = path.get();
  if (p.empty() || p.front() == '/') violated("path empty or absolute", name);
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    std::string comp = p.substr(start, end == std::string::npos ? end : end - start);
    if (comp.empty() || comp == "." || comp == "..")
      violated("path with an empty, . or .. component", name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string back = p;
  for (char &c : back)
    if (c == '/') c = '.';
  if (back != stem) violated("the path does not give the name back", name + " -> " + p);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t buf = (size_t(data[0]) | size_t(data[1]) << 8) % 600;
  const char *rest = reinterpret_cast<const char *>(data + 2);
  size_t len = size - 2;
  const char *nul = static_cast<const char *>(memchr(rest, '\0', len));
  std::string a(rest, nul != nullptr ? size_t(nul - rest) : len);
  std::string b;
  if (nul != nullptr) {
    const char *r2 = nul + 1;
    size_t l2 = len - size_t(r2 - rest);
    const char *nul2 = static_cast<const char *>(memchr(r2, '\0', l2));
    b.assign(r2, nul2 != nullptr ? size_t(nul2 - r2) : l2);
  }
  std::string pa = check(a, buf), pb = check(b, 512);
  for (const std::string *name : {&a, &b}) {
    std::string mine = check(*name, 512), daemons;
    bool daemon_maps = zemdbd_full_name_path(*name, &daemons);
    if (daemon_maps != !mine.empty() || (daemon_maps && daemons != mine))
      violated("the daemon maps the name otherwise", *name + " -> " + mine + " / " + daemons);
  }
  if (!pa.empty() && pa == check(a, 512) && pa == pb) {
    std::string sa = a, sb = b;
    if (!sa.empty() && sa.back() == '.') sa.pop_back();
    if (!sb.empty() && sb.back() == '.') sb.pop_back();
    if (sa != sb) violated("two names map to one path", a + " / " + b);
  }
  return 0;
}
