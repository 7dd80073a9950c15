// tool_run.h: runs zemdb(1) as a program under a stand-in's system root,
// for the tool's tests.
#ifndef ZEMDB_TOOL_RUN_H
#define ZEMDB_TOOL_RUN_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zemdb.h>

#include "zemdb_stage.h"
#include "zemdb_standin.h"

#ifndef ZEMDB_TOOL_PATH
#error "the build defines ZEMDB_TOOL_PATH"
#endif

namespace zemdb_tool_test {

using zemdb_test::Privilege;
using zemdb_test::Standin;

using Argv = std::vector<std::string>;

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Makes an attribute with exactly these bytes and type, through the
// library (in a child under the stand-in's root: Standin::run); 0 or the
// failing step's number.
inline int make(const std::string &key, const std::string &bytes, int type) {
  if (zemdb_add_attribute(key.c_str(), nullptr, 0, type) != ZEMDB_OK) return 1;
  if (zemdb_set_value(key.c_str(), bytes.data(), bytes.size()) != ZEMDB_OK) return 2;
  return 0;
}

// The tool and its library where uid 65534 may read them: the build tree
// may be in a directory only its owner can enter.
inline const zemdb_test::StagedProgram &staged_tool() {
  static const zemdb_test::StagedProgram staged(ZEMDB_TOOL_PATH);
  return staged;
}

// Runs the tool under the stand-in's system root, in the C locale, with
// input on stdin; the output goes through files in the root that every
// user may write, so a child at uid 65534 can too.
inline Result run_program(const Standin &standin, const std::string &program,
                          const std::string &argv0, const Argv &args,
                          Privilege privilege = Privilege::kCaller,
                          const std::string &input = "",
                          const std::string &stdout_path = "");

inline Result run_tool(const Standin &standin, const Argv &args,
                Privilege privilege = Privilege::kCaller,
                const std::string &input = "",
                const std::string &stdout_path = "") {
  const bool staged = privilege == Privilege::kUnprivileged;
  const std::string tool = staged ? staged_tool().path() : ZEMDB_TOOL_PATH;
  return run_program(standin, tool, tool, args, privilege, input, stdout_path);
}

// The same for program (the tool, or a link to it) run with argv0 as its
// name.
inline Result run_program(const Standin &standin, const std::string &program,
                          const std::string &argv0, const Argv &args,
                          Privilege privilege, const std::string &input,
                          const std::string &stdout_path) {
  const std::string in = standin.path("tool.in"), out = standin.path("tool.out"),
                    err = standin.path("tool.err");
  for (const std::string &path : {in, out, err}) {
    spit(path, path == in ? input : "");
    chmod(path.c_str(), 0666);
  }
  const std::string sink = stdout_path.empty() ? out : stdout_path;
  const bool staged = privilege == Privilege::kUnprivileged;
  Result r;
  r.code = standin.run(
      [&]() {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(argv0.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int fds[] = {open(in.c_str(), O_RDONLY), open(sink.c_str(), O_WRONLY),
                           open(err.c_str(), O_WRONLY)};
        for (int i = 0; i < 3; ++i) {
          if (fds[i] < 0 || dup2(fds[i], i) < 0) return 125;
          close(fds[i]);
        }
        setenv("LC_ALL", "C", 1);
        if (staged) setenv("LD_LIBRARY_PATH", staged_tool().dir().c_str(), 1);
        execv(program.c_str(), argv.data());
        return 127;
      },
      privilege);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace zemdb_tool_test

#endif  // ZEMDB_TOOL_RUN_H
