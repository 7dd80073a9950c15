// watch.cc: `zemdb watch`: prints each change the stand-in daemon makes
// under a prefix as it happens, as text or one JSON object a line.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon_commands.h"
#include "database.h"
#include "published_tree.h"
#include "standin/layout.h"
#include "standin/retry.h"
#include "standin/root.h"
#include "standin/wire.h"

namespace zemdb_tool {
namespace {

// Connects to the daemon's watch socket, sends one fixed-size request naming the prefix and the
// output form, and reads one fixed-size answer that accepts or refuses it. Once accepted, the loop
// copies what the socket delivers to stdout unchanged, so the form of the event lines rests on the
// flag sent in the request. The connection and its error report are functions of their own, with
// errno carrying the reason from one to the other.
constexpr char kWatchHelp[] =
    "usage: zemdb watch [--json] [PREFIX]\n"
    "\n"
    "Prints one line per change of the database under PREFIX (a full\n"
    "sysctl name such as hw.product.zem.config.app; everything when none\n"
    "is given) as the daemon makes it, until interrupted: node made,\n"
    "attribute made, value changed, removed, root chosen, and the faults\n"
    "its rules inject, with the key, type code, value and the process that\n"
    "made it (pid, uid, command).  The first line says what is watched.\n"
    "\n"
    "  --json      one JSON object a line instead (fields in zemdb(1))\n"
    "  -h, --help  print this help and exit\n";

std::string json_string(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Must name the same commands as run_daemon_command, which sends every name but "watch" to
// run_fault.
bool is_daemon_command(const char *name) {
  return strcmp(name, "watch") == 0 || strcmp(name, "fault") == 0;
}

int run_daemon_command(int argc, char **argv) {
  return strcmp(argv[0], "watch") == 0 ? run_watch(argc, argv)
                                       : run_fault(argc, argv);
}

int connect_daemon_socket(const char *path) {
  if (!root_trusted(nullptr)) {
    // report_connect_error turns this errno into "not running", the same message as for a missing
    // socket.
    errno = ENOENT;  // an untrusted root is no database
    return -1;
  }
  return zemdb_linux_connect((system_root() + path).c_str());
}

// Takes the error as an argument because the stdio calls here may change errno. ENOENT means no
// socket at the path, ECONNREFUSED that nobody listens on it; both give kExitNoService.
int report_connect_error(const char *what, int error) {
  if (error == ENOENT || error == ECONNREFUSED) {
    fprintf(stderr, "zemdb: %s: the database service is not running\n", what);
    return kExitNoService;
  }
  if (error == EACCES || error == EPERM) {
    fprintf(stderr, "zemdb: %s: permission denied\n", what);
    return kExitPermission;
  }
  fprintf(stderr, "zemdb: %s: %s\n", what, strerror(error));
  return kExitFailure;
}

int run_watch(int argc, char **argv) {
  static const struct option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  bool json = false;
  // Silences getopt's own messages, since the default case prints one. Scanning starts at 1
  // because argv[0] is the command name, and the "+" stops it at the first operand.
  opterr = 0;
  optind = 1;
  for (int c; (c = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'j':
        json = true;
        break;
      case 'h':
        fputs(kWatchHelp, stdout);
        return kExitOk;
      default:
        fprintf(stderr, "zemdb: watch: unknown option %s\n%s",
                argv[optind - 1], "Try 'zemdb watch --help'.\n");
        return kExitUsage;
    }
  }
  if (argc - optind > 1) {
    fprintf(stderr, "zemdb: watch: too many operands\n");
    return kExitUsage;
  }
  std::string prefix = optind < argc ? argv[optind] : "";
  ZemdbdWatchRequest req;
  memset(&req, 0, sizeof(req));
  // A size equal to the field is refused too: the last byte stays zero from the memset, so the
  // prefix sent is always NUL-terminated.
  if (prefix.size() >= sizeof(req.prefix)) {
    fprintf(stderr, "zemdb: watch: the prefix is longer than 255 characters\n");
    return kExitUsage;
  }
  req.magic = kZemdbdWatchMagic;
  req.flags = json ? kZemdbdWatchJson : 0;
  memcpy(req.prefix, prefix.data(), prefix.size());

  int s = connect_daemon_socket(ZEMDBD_WATCH_PATH);
  if (s < 0) return report_connect_error("watch", errno);
  ZemdbdWatchAnswer answer;
  // A daemon that refuses (too many watchers) answers at once and hangs
  // up, maybe before the request went: its answer is read all the same.
  const bool sent = send(s, &req, sizeof(req), MSG_NOSIGNAL) == sizeof(req);
  // A zero error counts as acceptance only if the whole request went out.
  if (recv(s, &answer, sizeof(answer), 0) != sizeof(answer) ||
      (!sent && answer.error == 0)) {
    fprintf(stderr, "zemdb: watch: the daemon did not answer\n");
    return kExitNoService;
  }
  if (answer.error == EAGAIN) {
    fprintf(stderr, "zemdb: watch: the daemon serves too many watchers\n");
    return kExitFailure;
  }
  if (answer.error != 0) {
    fprintf(stderr, "zemdb: watch: %s\n", strerror(answer.error));
    return kExitFailure;
  }
  if (json)
    printf("{\"event\":\"watching\",\"prefix\":%s}\n",
           json_string(prefix).c_str());
  else
    printf("watching %s\n", prefix.empty() ? "everything" : prefix.c_str());
  // Stdout may be a pipe and fully buffered; without this a reader would not learn that watching
  // has begun.
  fflush(stdout);

  // A line holds at most a 64 KiB value in hex, and its fields.
  static char buf[2 * 64 * 1024 + 64 * 1024];
  for (;;) {
    const ssize_t n = zemdb_retry([&] { return recv(s, buf, sizeof(buf), 0); });
    // Zero is the daemon closing the connection, a negative count a failed read; both end the
    // watch with kExitNoService.
    if (n <= 0) break;
    if (fwrite(buf, 1, static_cast<size_t>(n), stdout) !=
            static_cast<size_t>(n) ||
        fflush(stdout) != 0)
      return kExitFailure;  // nobody reads us any more
  }
  fprintf(stderr, "zemdb: watch: the database service stopped\n");
  return kExitNoService;
}

}  // namespace zemdb_tool
