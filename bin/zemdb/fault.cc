// fault.cc: `zemdb fault add|list|clear`: the stand-in daemon's fault rules,
// over its control socket.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon_commands.h"
#include "database.h"
#include "standin/layout.h"
#include "standin/retry.h"
#include "standin/wire.h"

namespace zemdb_tool {
namespace {

constexpr char kFaultHelp[] =
    "usage: zemdb fault add RULE...\n"
    "       zemdb fault list\n"
    "       zemdb fault clear [ID]\n"
    "\n"
    "Changes the fault rules of the stand-in daemon: requests it fails,\n"
    "delays or drops on purpose (root, the daemon's user and the writers'\n"
    "group only).  A RULE is 'WHAT KEY HOW [WHEN]...' (the words of RULE...\n"
    "are joined by blanks), for example\n"
    "  zemdb fault add node 'hw.product.zem.config.a.b' EIO\n"
    "  zemdb fault add create '*' delay=200 times=3\n"
    "  zemdb fault add write '*.v' ENOSPC p=0.5 seed=7\n"
    "WHAT: node attribute create remove write root any (comma-joined)\n"
    "HOW:  an errno name (EIO ENOSPC EPERM EEXIST ENOENT ...), delay=MS,\n"
    "      close\n"
    "WHEN: nth=N after=N times=N p=P seed=S\n"
    "See zemdbd(8) for the whole syntax.\n";

// Returns the exit code, so that a caller can print and leave in one statement.
int usage(const char *message) {
  fprintf(stderr, "zemdb: fault: %s\nTry 'zemdb fault --help'.\n", message);
  return kExitUsage;
}

}  // namespace

// Turns the words into one text command, sends it whole and reads one answer: a
// ZemdbdControlAnswer followed by text. Usage errors return before a socket is opened.
int run_fault(int argc, char **argv) {
  if (argc < 2) return usage("no subcommand given");
  const std::string verb = argv[1];
  if (verb == "-h" || verb == "--help") {
    fputs(kFaultHelp, stdout);
    return kExitOk;
  }
  std::string command;
  if (verb == "add") {
    if (argc < 3) return usage("add: missing rule");
    command = "add";
    // The words "create", "*" and "delay=200" become "add create * delay=200"; the shell's
    // grouping of words is lost.
    for (int i = 2; i < argc; i++) command += std::string(" ") + argv[i];
  } else if (verb == "list") {
    if (argc > 2) return usage("list: too many operands");
    command = "list";
  } else if (verb == "clear") {
    if (argc > 3) return usage("clear: too many operands");
    command = argc == 3 ? std::string("clear ") + argv[2] : "clear";
  } else {
    return usage(("unknown subcommand '" + verb + "'").c_str());
  }
  if (command.size() > kZemdbdControlMessageMax)
    return usage("the rule is too long");

  int s = connect_daemon_socket(ZEMDBD_CONTROL_PATH);
  if (s < 0) return report_connect_error("fault", errno);
  static char buf[kZemdbdControlAnswerMax + sizeof(ZemdbdControlAnswer)];
  // Stays -1 when the send fails or is short, which the length test below then reports as no
  // answer.
  ssize_t n = -1;
  // With MSG_NOSIGNAL a closed peer makes send fail instead of ending the tool by SIGPIPE.
  if (send(s, command.data(), command.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(command.size())) {
    n = zemdb_retry([&] { return recv(s, buf, sizeof(buf), 0); });
  }
  close(s);
  // The cast keeps the comparison signed: against a size_t, -1 would turn into a huge number and
  // pass. The test must also come before the subtraction below, which would wrap for a short
  // answer.
  if (n < static_cast<ssize_t>(sizeof(ZemdbdControlAnswer))) {
    fprintf(stderr, "zemdb: fault: the daemon did not answer\n");
    return kExitFailure;
  }
  ZemdbdControlAnswer answer;
  // Copied out because a char buffer need not be aligned for the struct.
  memcpy(&answer, buf, sizeof(answer));
  // The length comes from n, so the text needs no terminator; an answer of the header alone gives
  // an empty string.
  std::string text(buf + sizeof(answer),
                   static_cast<size_t>(n) - sizeof(answer));
  if (answer.error == 0) {
    fputs(text.c_str(), stdout);
    return kExitOk;
  }
  fprintf(stderr, "zemdb: fault: %s\n", text.c_str());
  // answer.error is an errno value. Only these two have an exit code of their own here; any other
  // is a plain failure.
  if (answer.error == EPERM) return kExitPermission;
  if (answer.error == EINVAL) return kExitUsage;
  return kExitFailure;
}

}  // namespace zemdb_tool
