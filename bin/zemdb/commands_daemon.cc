// commands_daemon.cc: zemdb(1)'s commands on the stand-in daemon's own
// sockets rather than through the library: `watch` prints each change as
// the daemon makes it; `fault` changes its fault rules.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <zemdb.h>

#include "command.h"
#include "options.h"
#include "published_tree.h"
#include "report.h"
#include "standin/layout.h"
#include "standin/retry.h"
#include "standin/root.h"
#include "standin/watch.h"
#include "standin/wire.h"

namespace zemdb_tool {
namespace {

// Watch reads its words as getopt does: the first operand ends the
// options, a negative number is an option, a long name may be cut short.
constexpr ParseRules kWatchRules = {
    .stop_at_operand = true, .numbers_are_operands = false, .abbreviations = true};
// Fault's words: options (only help, never cut short) until the
// subcommand, whose words are the rule's whatever they look like.
constexpr ParseRules kFaultRules = {.stop_at_operand = true,
                                    .numbers_are_operands = false};

// Ids for kWatchOptions' rows. cmd_watch tests only for kWatchHelp and takes whatever other id it
// gets as --json, so a further option needs a branch of its own there.
enum : unsigned { kWatchJson, kWatchHelp };

constexpr OptionDef kWatchOptions[] = {
    {0, "json", Argument::kNone, kWatchJson},
    {'h', "help", Argument::kNone, kWatchHelp},
};

constexpr char kWatchHelpText[] =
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

// The id is 0 and is not looked at: cmd_fault answers every option it parses with the help text,
// so a second row here would need a test of its id there.
constexpr OptionDef kFaultOptions[] = {
    {'h', "help", Argument::kNone, 0},
};

constexpr char kFaultHelpText[] =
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

// A usage error of a daemon command: two lines, the second pointing at its
// own help.
int command_usage(const char *command, const std::string &message) {
  // The command is printed twice, once to say who complains and once in the hint: for "watch" the
  // second line reads "Try 'zemdb watch --help'."
  fprintf(stderr, "%s: %s: %s\nTry 'zemdb %s --help'.\n", program_name(), command,
          message.c_str(), command);
  return kExitUsage;
}

// Connects to a SOCK_SEQPACKET socket of the daemon at path under the
// system root: the descriptor, or -1 with errno set.
int connect_daemon_socket(const char *path) {
  // errno is set by hand here because both callers pass it to report_failure when they get -1.
  if (!root_trusted(nullptr)) {
    errno = ENOENT;  // an untrusted root is no database
    return -1;
  }
  return zemdb_linux_connect((system_root() + path).c_str());
}

std::string json_string(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, since a plain char may be negative from 0x80 up: it would then pass for a control
  // character and index hex before its start.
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

// Parses the words, subscribes on the watch socket, then copies each message to stdout until the
// connection ends or stdout fails. Once subscribed it has no successful end: both ways out of the
// loop return a failure code.
int cmd_watch(const Options &, const std::vector<std::string> &words) {
  bool json = false;
  std::vector<std::string> operands;
  OptionParser parser(words, 0, kWatchOptions, kWatchRules);
  for (Parsed p; (p = parser.next()).kind != Parsed::kEnd;) {
    if (p.kind == Parsed::kOperand) {
      operands.push_back(p.value);
    } else if (p.kind != Parsed::kOption) {
      // A long option is named as given, "=VALUE" and all.
      return command_usage(
          "watch", "unknown option " + (p.option.rfind("--", 0) == 0 ? p.word : p.option));
    } else if (p.def->id == kWatchHelp) {
      // Help wins as soon as it is met: words after it are not looked at, while an unknown option
      // before it has already ended the command.
      fputs(kWatchHelpText, stdout);
      return kExitOk;
    } else {
      json = true;
    }
  }
  if (operands.size() > 1) return report(kExitUsage, "watch", "too many operands");
  const std::string prefix = operands.empty() ? "" : operands[0];
  // The field's last byte is kept for the terminating NUL, so a name that just fills the field is
  // refused too.
  if (prefix.size() >= sizeof(ZemdbdWatchRequest::prefix))
    return report(kExitUsage, "watch", "the prefix is longer than 255 characters");

  int s = connect_daemon_socket(ZEMDBD_WATCH_PATH);
  if (s < 0) return report_failure(kActConnect, "watch", ZEMDB_FAILURE, errno);
  // Three kinds of answer: negative when none came, 0 when subscribed, otherwise an errno value,
  // of which EAGAIN gets words of its own below.
  const int answer = zemdb_linux_watch_subscribe(s, prefix.c_str(), json ? kZemdbdWatchJson : 0);
  if (answer < 0) return report(kExitNoService, "watch", "the daemon did not answer");
  if (answer == EAGAIN)
    return report(kExitFailure, "watch", "the daemon serves too many watchers");
  if (answer != 0) return report(kExitFailure, "watch", strerror(answer));
  if (json)
    printf("{\"event\":\"watching\",\"prefix\":%s}\n",
           json_string(prefix).c_str());
  else
    printf("watching %s\n", prefix.empty() ? "everything" : prefix.c_str());
  // Stdout to a pipe or file is fully buffered: without this a reader would not see that the watch
  // has begun until the first change arrived.
  fflush(stdout);

  // A SOCK_SEQPACKET socket keeps message boundaries, so one recv gives one message; whatever
  // exceeded this buffer would be cut off, not left for the next call.
  static char buf[kZemdbdWatchLineMax];
  for (;;) {
    const ssize_t n = zemdb_retry([&] { return recv(s, buf, sizeof(buf), 0); });
    if (n <= 0) break;
    // Written by count, as recv adds no NUL, and flushed per message so that a change shows when
    // it happens and a failed write is noticed at once.
    if (fwrite(buf, 1, static_cast<size_t>(n), stdout) !=
            static_cast<size_t>(n) ||
        fflush(stdout) != 0)
      return kExitFailure;  // nobody reads us any more
  }
  return report(kExitNoService, "watch", "the database service stopped");
}

// Turns the subcommand and its words into one text message, sends it on the control socket and
// reports the single answer. Only the number of words and the length are checked here; a rule's
// own syntax is not.
int cmd_fault(const Options &, const std::vector<std::string> &words) {
  OptionParser parser(words, 0, kFaultOptions, kFaultRules);
  const Parsed first = parser.next();
  if (first.kind == Parsed::kEnd) return command_usage("fault", "no subcommand given");
  if (first.kind == Parsed::kOption) {
    fputs(kFaultHelpText, stdout);
    return kExitOk;
  }
  if (first.kind != Parsed::kOperand)
    return command_usage("fault", "unknown subcommand '" + first.word + "'");
  // The subcommand's words are the rule's, options or not.
  const std::string &verb = first.value;
  const std::vector<std::string> rest(words.begin() + parser.position(), words.end());
  std::string command;
  if (verb == "add") {
    if (rest.empty()) return command_usage("fault", "add: missing rule");
    command = "add";
    // A rule gives the same message whether quoted or not: the words node, k and EIO, or the one
    // word 'node k EIO', both make "add node k EIO".
    for (const std::string &word : rest) command += " " + word;
  } else if (verb == "list") {
    if (!rest.empty()) return command_usage("fault", "list: too many operands");
    command = "list";
  } else if (verb == "clear") {
    if (rest.size() > 1) return command_usage("fault", "clear: too many operands");
    command = rest.empty() ? "clear" : "clear " + rest[0];
  } else {
    return command_usage("fault", "unknown subcommand '" + verb + "'");
  }
  if (command.size() > kZemdbdControlMessageMax)
    return command_usage("fault", "the rule is too long");

  int s = connect_daemon_socket(ZEMDBD_CONTROL_PATH);
  if (s < 0) return report_failure(kActConnect, "fault", ZEMDB_FAILURE, errno);
  static char buf[kZemdbdControlAnswerMax + sizeof(ZemdbdControlAnswer)];
  // Stays -1 when the send fails or is short, so the one check after close covers that as well as
  // a failed recv.
  ssize_t n = -1;
  // MSG_NOSIGNAL: if the daemon has gone, send fails with EPIPE instead of SIGPIPE ending the
  // process.
  if (send(s, command.data(), command.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(command.size())) {
    n = zemdb_retry([&] { return recv(s, buf, sizeof(buf), 0); });
  }
  close(s);
  // The cast keeps the comparison signed: against a plain sizeof, -1 would become a huge number
  // and pass. The check also keeps the text's length below from wrapping under zero.
  if (n < static_cast<ssize_t>(sizeof(ZemdbdControlAnswer)))
    return report(kExitFailure, "fault", "the daemon did not answer");
  ZemdbdControlAnswer answer;
  // Copied out because buf is a char array with no alignment promised for the struct.
  memcpy(&answer, buf, sizeof(answer));
  std::string text(buf + sizeof(answer),
                   static_cast<size_t>(n) - sizeof(answer));
  if (answer.error == 0) {
    fputs(text.c_str(), stdout);
    return kExitOk;
  }
  // Only the exit code is taken from the errno value; the words shown are the daemon's own.
  return report(describe_failure(kActControl, ZEMDB_FAILURE, answer.error).exit_code,
                "fault", text);
}

}  // namespace zemdb_tool
