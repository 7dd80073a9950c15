// exit_codes.h: the exit codes of zemdb(1), which its manual lists, and of
// what zemdb-run(1) runs of it.
#ifndef ZEMDB_TOOL_EXIT_CODES_H
#define ZEMDB_TOOL_EXIT_CODES_H

namespace zemdb_tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // also: `exists` found no such key
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;
constexpr int kExitUnsupported = 4;
constexpr int kExitExists = 5;
constexpr int kExitPermission = 6;
constexpr int kExitNoService = 7;
constexpr int kExitTimeout = 8;  // gave up waiting for the writers' lock or an answer

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_EXIT_CODES_H
