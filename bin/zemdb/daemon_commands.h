// daemon_commands.h: the tool's commands that talk to the stand-in daemon
// itself rather than through the library: watch and fault.
#ifndef ZEMDB_TOOL_DAEMON_COMMANDS_H
#define ZEMDB_TOOL_DAEMON_COMMANDS_H

#include <string>

namespace zemdb_tool {

// Whether name is one of these commands.
bool is_daemon_command(const char *name);
// Runs one: argv[0] is the command's name.  The exit status.
int run_daemon_command(int argc, char **argv);

// Connects to a SOCK_SEQPACKET socket of the daemon at path under the
// system root: the descriptor, or -1 with errno set.
int connect_daemon_socket(const char *path);
// One line on stderr for a failure to reach the daemon's socket, and the
// exit status for it.
int report_connect_error(const char *what, int error);

int run_watch(int argc, char **argv);
int run_fault(int argc, char **argv);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_DAEMON_COMMANDS_H
