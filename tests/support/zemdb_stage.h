// zemdb_stage.h: a copy of a program and of the library it runs with, in a
// fresh directory every user may enter, for running it as another user
// from a build tree that user cannot enter (a checkout in a 0700 home).
#ifndef ZEMDB_STAGE_H
#define ZEMDB_STAGE_H

#include <string>

namespace zemdb_test {

class StagedProgram {
 public:
  // Copies program, and the libzemdb.so.1 built here under its soname,
  // into a new directory under $TMPDIR (or /tmp), mode 0755, the copies
  // 0755.  Aborts the program when it cannot.
  explicit StagedProgram(const std::string &program);
  // Removes the copies and their directory.
  ~StagedProgram();
  StagedProgram(const StagedProgram &) = delete;
  StagedProgram &operator=(const StagedProgram &) = delete;

  // The copy of the program: run it with LD_LIBRARY_PATH=dir(), so that it
  // loads the copy of the library rather than the one its run-time path
  // names in the build tree.
  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, path_, library_;
};

}  // namespace zemdb_test

#endif  // ZEMDB_STAGE_H
