// program_run.h: runs one of this directory's small C programs against a
// test's zemdbd, keeping the library's log lines (the programs log with
// LOG_PERROR, so the lines are their standard error).
#ifndef ZEMDB_TEST_PROGRAM_RUN_H
#define ZEMDB_TEST_PROGRAM_RUN_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "zemdb_standin.h"

namespace zemdb_test {

struct ProgramRun {
  int code;         // the exit status (Standin::run's)
  std::string err;  // the library's log lines
};

// Runs the program at path with args, as the caller, with ZEMDB_ROOT set
// to zemdb_root; before, when given, runs in the child first and gives up
// the run (status 125) by returning false.
inline ProgramRun run_program(const Standin &st, const char *path,
                              const std::string &zemdb_root,
                              const std::vector<std::string> &args,
                              const std::function<bool()> &before = nullptr) {
  const std::string err = st.path("program.err");
  ProgramRun r;
  r.code = st.run([&] {
    setenv("ZEMDB_ROOT", zemdb_root.c_str(), 1);
    if (before && !before()) return 125;
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) return 125;
    std::vector<char *> argv = {const_cast<char *>(path)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
  r.err = read_file(err);
  return r;
}

// How many times what occurs in text.
inline size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    n++;
  return n;
}

}  // namespace zemdb_test

#endif  // ZEMDB_TEST_PROGRAM_RUN_H
