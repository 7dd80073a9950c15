// stamp_check.cc: the rules every version stamp must satisfy, checked field
// by field from the raw bytes, and the data tests' small helpers.
#include "stamp_check.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <regex>

namespace zemdb_test {

// Treats a stamp as raw bytes holding fixed-size text fields beside binary numbers, and checks
// that the two agree. The table of text fields drives both the lookup by name in FieldText and the
// padding check in StampProblems, which then rebuilds the composed texts from the simpler fields.
// ParseBuildTime and CutToField let tests work out what a field should hold, and RunCommand runs a
// program and collects its output and exit status.
#define ZEMDB_TEXT_FIELD(f)                                 \
  TextField {                                               \
    #f, offsetof(zemdb_sw_version, f), sizeof(zemdb_sw_version::f) \
  }

// Names, offsets and sizes come from the struct itself, so the table follows a change of layout. A
// new text field must be added here, or its padding goes unchecked and FieldText cannot find it by
// name.
const std::vector<TextField> kTextFields = {
    ZEMDB_TEXT_FIELD(version),  ZEMDB_TEXT_FIELD(image_kind),
    ZEMDB_TEXT_FIELD(user),     ZEMDB_TEXT_FIELD(build_time),
    ZEMDB_TEXT_FIELD(ident),    ZEMDB_TEXT_FIELD(banner),
    ZEMDB_TEXT_FIELD(location), ZEMDB_TEXT_FIELD(host),
    ZEMDB_TEXT_FIELD(directory), ZEMDB_TEXT_FIELD(name),
};

#undef ZEMDB_TEXT_FIELD

// strnlen stops at the end of the field, so a text without a NUL does not run on into the next
// field.
std::string FieldText(const zemdb_sw_version &stamp, const TextField &field) {
  const char *start = reinterpret_cast<const char *>(&stamp) + field.offset;
  return std::string(start, strnlen(start, field.size));
}

std::string FieldText(const zemdb_sw_version &stamp, const char *name) {
  for (const TextField &field : kTextFields)
    if (strcmp(field.name, name) == 0) return FieldText(stamp, field);
  // The placeholder makes a comparison with a mistyped field name fail, with that name in the
  // message.
  return "<no field " + std::string(name) + ">";
}

// Gathers every problem instead of stopping at the first; an empty result means the stamp is well
// formed.
std::vector<std::string> StampProblems(const zemdb_sw_version &stamp) {
  std::vector<std::string> problems;
  if (memcmp(stamp.magic, "@KVO", 4) != 0)
    problems.push_back("magic is not @KVO");

  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&stamp);
  for (const TextField &field : kTextFields) {
    const unsigned char *start = bytes + field.offset;
    const void *nul = memchr(start, '\0', field.size);
    if (nul == nullptr) {
      problems.push_back(std::string(field.name) + " is not NUL-terminated");
      continue;
    }
    for (const unsigned char *p = static_cast<const unsigned char *>(nul);
         p < start + field.size; ++p) {
      if (*p != 0) {
        problems.push_back(std::string(field.name) + " has byte " +
                           std::to_string(*p) + " after its NUL, at " +
                           std::to_string(p - start));
        // One stray byte is reported per field, so a garbled field does not flood the list.
        break;
      }
    }
  }

  const std::string version = FieldText(stamp, "version");
  const std::string user = FieldText(stamp, "user");
  const std::string time = FieldText(stamp, "build_time");
  const std::string name = FieldText(stamp, "name");
  const std::string host = FieldText(stamp, "host");
  const std::string directory = FieldText(stamp, "directory");

  char numbers[128];
  // The braces refuse a narrowing conversion at compile time, so a field wider than unsigned
  // cannot be silently cut. Values 1, 2, 'R', 3 and 4242 give "1.2R3.4242".
  snprintf(numbers, sizeof(numbers), "%u.%u%c%u.%u", unsigned{stamp.major},
           unsigned{stamp.minor}, stamp.letter, unsigned{stamp.release},
           unsigned{stamp.build});
  if (version != numbers)
    problems.push_back("version '" + version + "' is not '" + numbers + "'");

  // Composed from the fields as read and compared uncut, so the ident field must have room for the
  // longest name, version and user.
  const std::string ident =
      "@(#)" + name + " release " + version + " built by " + user + " on " + time;
  if (FieldText(stamp, "ident") != ident)
    problems.push_back("ident '" + FieldText(stamp, "ident") + "' is not '" +
                       ident + "'");

  const std::string banner = name + " release " + version + "\nBuilt by " +
                             user + " on " + time + "\n" + kCopyrightLines[0] +
                             "\n" + kCopyrightLines[1] + "\n";
  if (FieldText(stamp, "banner") != banner)
    problems.push_back("banner '" + FieldText(stamp, "banner") + "' is not '" +
                       banner + "'");

  const std::string location = "@(#)" + host + ":" + directory;
  if (FieldText(stamp, "location") != location)
    problems.push_back("location '" + FieldText(stamp, "location") +
                       "' is not '" + location + "'");
  return problems;
}

long long ParseBuildTime(const std::string &text) {
  static const std::regex format(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) UTC$)");
  std::smatch m;
  if (!std::regex_match(text, m, format)) return -1;
  struct tm tm = {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever the local zone is. "2023-02-30 00:00:00 UTC" fits the
  // pattern but becomes 2 March, so it does not format back to itself and gives -1.
  const time_t t = timegm(&tm);
  // timegm normalises out-of-range fields: a real time formats back to itself.
  struct tm back = {};
  char again[32];
  if (gmtime_r(&t, &back) == nullptr ||
      strftime(again, sizeof(again), "%Y-%m-%d %H:%M:%S UTC", &back) == 0 ||
      text != again)
    return -1;
  return static_cast<long long>(t);
}

// size is the whole field with its NUL, so at most size - 1 bytes remain. If 255 bytes end in a
// lone 0xC3, that byte needs 2 and has 1, and the result is 254 bytes.
std::string CutToField(const std::string &value, size_t size) {
  if (value.size() < size) return value;
  std::string cut = value.substr(0, size - 1);
  // Back over the continuation bytes to the last character's first byte;
  // drop that character if its sequence is longer than what is left.
  size_t lead = cut.size();
  while (lead > 0 && (static_cast<unsigned char>(cut[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead > 0) {
    const unsigned char c = static_cast<unsigned char>(cut[lead - 1]);
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (cut.size() - (lead - 1) < need) cut.resize(lead - 1);
  }
  return cut;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed buffer is held back, so the name ends in a NUL even if gethostname cuts
  // it.
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

bool CommandResult::ok() const {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

CommandResult RunCommand(const std::vector<std::string> &argv,
                         const std::vector<std::string> &env) {
  CommandResult result;
  int out[2];
  if (pipe(out) != 0) {
    result.output = "pipe failed";
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Applied in order and only in the child: a later entry overrides an earlier one, and the test
    // process keeps its own environment.
    for (const std::string &change : env) {
      const size_t eq = change.find('=');
      if (eq == std::string::npos)
        unsetenv(change.c_str());
      else
        setenv(change.substr(0, eq).c_str(), change.c_str() + eq + 1, 1);
    }
    // Both streams share one pipe, so callers can search output for error messages too.
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp failed. stderr is already the pipe, so the reason ends up in the
    // caller's output.
    fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  // With this end left open the read loop would never see the end of the output.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    result.output = "fork failed";
    return result;
  }
  char buf[4096];
  ssize_t n;
  // The output is drained before waitpid, since a child that fills the pipe blocks until someone
  // reads.
  while ((n = read(out[0], buf, sizeof(buf))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace zemdb_test
