// zemdb_stage.cc: copies of a program and the library for another user to
// run (zemdb_stage.h).
#include "zemdb_stage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#ifndef ZEMDB_LIBRARY_FILE
#error "the build defines ZEMDB_LIBRARY_FILE and ZEMDB_LIBRARY_SONAME"
#endif

namespace zemdb_test {

namespace {

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "zemdb_stage: %s: %s\n", what.c_str(), strerror(errno));
  abort();
}

// Copies in blocks of 64 KiB. O_EXCL makes an existing target an error, so a copy never overwrites
// a file; each failure ends in die().
void copy(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die(from);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) die(to);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(from);
    if (n == 0) break;
    // A write may take only part of the block: if 65536 bytes were read and 40000 written, the
    // next pass writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) die(to);
      done += w;
    }
  }
  // The mode asked for, whatever the caller's mask.
  if (fchmod(out, 0755) != 0 || close(out) != 0) die(to);
  close(in);
}

}  // namespace

StagedProgram::StagedProgram(const std::string &program) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") +
                    "/zemdb-stage.XXXXXX";
  // mkdtemp replaces the X's inside dir itself and makes the directory 0700, hence the chmod that
  // lets other users in.
  if (mkdtemp(dir.data()) == nullptr) die(dir);
  if (chmod(dir.c_str(), 0755) != 0) die(dir);
  dir_ = dir;
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is the file
  // name.
  path_ = dir_ + "/" + program.substr(program.rfind('/') + 1);
  library_ = dir_ + "/" + ZEMDB_LIBRARY_SONAME;
  copy(program, path_);
  copy(ZEMDB_LIBRARY_FILE, library_);
}

// The files go first because rmdir removes only an empty directory.
StagedProgram::~StagedProgram() {
  unlink(path_.c_str());
  unlink(library_.c_str());
  rmdir(dir_.c_str());
}

}  // namespace zemdb_test
