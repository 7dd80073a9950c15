// sysctl_test.cc: the tool run as `sysctl` (its link) against a real
// stand-in: procps's command lines, each case also run through the
// installed procps sysctl over the same names in a private /proc/sys where
// the machine allows it, and the target's sysctl(8) with --target.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_run.h"
#include "zemdb_standin.h"

#ifndef ZEMDB_SYSCTL_LINK
#error "the build defines ZEMDB_SYSCTL_LINK"
#endif

namespace {

using namespace std::string_literals;
using namespace zemdb_tool_test;

constexpr char kP[] = "hw.product.zem.config.";

// The database of every case: keys under the default root, and values.
struct Attribute {
  const char *key;
  const char *value;
};
constexpr Attribute kAttributes[] = {
    {"net.eth0.mtu", "1500"},
    {"net.eth0.name", "eth0"},
    {"misc.lines", "one\ntwo"},
};

std::string full(const std::string &key) { return kP + key; }

// An unprivileged run goes through the staged copy of the tool with "sysctl" given as its name;
// the other runs go through the link. In both, the name is what makes the tool behave as sysctl
// instead of zemdb.
Result run_sysctl(const Standin &standin, const Argv &args,
                  Privilege privilege = Privilege::kCaller,
                  const std::string &input = "") {
  if (privilege == Privilege::kUnprivileged)
    return run_program(standin, staged_tool().path(), "sysctl", args, privilege,
                       input);
  return run_program(standin, ZEMDB_SYSCTL_LINK, ZEMDB_SYSCTL_LINK, args, privilege,
                     input);
}

// "@P@" stands for the root node's name and a dot, "@F@" for the settings
// file of the case.
std::string expand(std::string s, const std::string &file) {
  // The search starts again from the beginning after each replacement, so it ends only because
  // neither text put in holds its own mark. "@P@" is done first, "@F@" second. A settings path
  // containing "@F@" would loop for ever.
  for (const auto &[mark, with] :
       {std::pair<std::string, std::string>{"@P@", kP}, {"@F@", file}})
    for (size_t at; (at = s.find(mark)) != std::string::npos;)
      s.replace(at, mark.size(), with);
  return s;
}

// One row of a table, used by both the procps and the target suites. The members after code have
// defaults, so a plain read can stop at the exit status, while a row that gives a later member
// must also fill in those before it.
struct Case {
  const char *name;
  Argv args;
  // out and err, like args, file and input, may hold the marks of expand(). expect_case() expands
  // these two itself, so they are passed to it as they stand in the table.
  std::string out;
  std::string err;
  int code;
  // What the settings file @F@ holds, and stdin.
  std::string file = "";
  std::string input = "";
  // A key whose value the command changes, and what it must read after.
  std::string key = "";
  // Compared only when key is set, so an empty string here can be a real expectation, as in
  // WriteEmpty. The key is written without the root, since full() adds it.
  std::string after = "";
  // Where procps's own output differs, why (then only this tool runs).
  const char *departs = nullptr;
};

// googletest finds this by argument-dependent lookup and prints the case's name with a parameter.
// Without it, it would print the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// It does not derive from testing::Test, because ProcpsTest already gets that base through
// TestWithParam and SysctlTest names it directly. A second Test base here would make the fixtures
// ambiguous.
class SysctlFixture {
 protected:
  // Returns a bool because a failed ASSERT in a helper would leave only the helper. SetUp()
  // asserts on the result, which keeps the test body from running on a half-filled database.
  bool start() {
    if (!standin_.start()) return false;
    for (const Attribute &a : kAttributes) {
      const Result r = run_tool(standin_, {"add", a.key, a.value});
      if (r.code != 0) return false;
    }
    return true;
  }
  Standin standin_;
};

// procps: the tool's output is the table's; so is procps's, run live.
class ProcpsTest : public SysctlFixture, public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(start()) << standin_.last_error(); }
};

// What procps says of a name: its path under /proc/sys where the tool
// names the name.
std::string procps_words(std::string err) {
  // For example "cannot stat /proc/sys/hw/product/zem/config/nope: No such file or directory"
  // becomes "cannot stat hw.product.zem.config.nope: No such file or directory". The path runs up
  // to the first colon after the mark. The new text no longer holds the mark, so the loop moves on
  // to the next message and ends.
  const std::string mark = "cannot stat /proc/sys/";
  for (size_t at; (at = err.find(mark)) != std::string::npos;) {
    size_t end = err.find(':', at + mark.size());
    std::string path = err.substr(at + mark.size(), end - at - mark.size());
    for (char &c : path) c = c == '/' ? '.' : c;
    err.replace(at, end - at, "cannot stat " + path);
  }
  return err;
}

// Each line keeps its newline, so a missing newline at the end still shows as a difference. For
// "a\nb" the second search finds none, end becomes the last index, and the lines are "a\n" and
// "b".
std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Full paths are tried instead of a search of PATH, which could find the tool's own sysctl link in
// place of the one to compare with.
const char *procps_sysctl() {
  for (const char *p : {"/usr/sbin/sysctl", "/sbin/sysctl"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Runs procps's sysctl with args over the same names and values in a
// private /proc/sys (a tmpfs in a mount namespace of its own).  False,
// with why, when the machine allows no such namespace.
bool run_procps(const Standin &standin, const Case &c, Result *r,
                std::string *after, std::string *why) {
  const char *procps = procps_sysctl();
  if (procps == nullptr) {
    *why = "no procps sysctl";
    return false;
  }
  const std::string out = standin.path("procps.out"), err = standin.path("procps.err"),
                    in = standin.path("procps.in"), value = standin.path("procps.after");
  spit(in, c.input);
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: first a mount namespace of its own, then every mount made private so that
    // nothing spreads back to the host, then the tmpfs that covers the kernel's /proc/sys. Without
    // these steps the case would write to the running system. Status 99 is kept for a failure
    // here, which the parent takes as "cannot run" and not as a wrong result.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc/sys", "tmpfs", 0, nullptr) != 0)
      _exit(99);
    for (size_t i = 0; i < std::size(kAttributes); ++i) {
      std::string path = "/proc/sys/" + full(kAttributes[i].key);
      // "/proc/sys/" is 10 characters long, so index 10 is the first character of the name and the
      // dots from there on become slashes: /proc/sys/hw/product/zem/config/net/eth0/mtu.
      for (size_t j = 10; j < path.size(); ++j)
        if (path[j] == '.') path[j] = '/';
      // Makes each directory above the file, from /proc/sys/hw down; the last component has no
      // slash after it and is left for the file. The result of mkdir is ignored because keys share
      // directories, which exist already from the second key on.
      for (size_t s = 10; (s = path.find('/', s + 1)) != std::string::npos;)
        mkdir(path.substr(0, s).c_str(), 0755);
      // Every value of /proc/sys ends in a newline.
      spit(path, kAttributes[i].value + "\n"s);
    }
    const int fds[] = {open(in.c_str(), O_RDONLY),
                       open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                       open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    // Status 98 has no special meaning to the parent: it becomes the exit status of the run and
    // fails the comparison, where 99 would only leave procps out.
    for (int i = 0; i < 3; ++i)
      if (fds[i] < 0 || dup2(fds[i], i) < 0) _exit(98);
    // A second process runs procps because exec would replace this one, which is still needed to
    // read the changed file: the tmpfs can be seen only inside this namespace and goes away with
    // it.
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char *> argv{const_cast<char *>("sysctl")};
      for (const Argv::value_type &a : c.args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      // The table holds the messages in English, so the locale of the machine must not translate
      // them.
      setenv("LC_ALL", "C", 1);
      execv(procps, argv.data());
      _exit(127);
    }
    const int status = Standin::wait(child);
    if (!c.key.empty()) {
      std::string path = "/proc/sys/" + full(c.key);
      for (size_t j = 10; j < path.size(); ++j)
        if (path[j] == '.') path[j] = '/';
      // Only one newline is taken off, the one procps adds when it writes, so that the rest
      // compares exactly with the case's after. The bytes are then copied to a file the parent can
      // read.
      std::string bytes = slurp(path);
      // procps writes a value and a newline, as /proc/sys takes it.
      if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
      spit(value, bytes);
    }
    // _exit leaves out the exit handlers and the flushing of buffers copied from the test program,
    // which would otherwise print pending test output twice. The status of procps is handed on as
    // this process's own.
    _exit(status);
  }
  const int status = Standin::wait(pid);
  if (status == 99) {
    *why = "no private mount namespace here (needs root)";
    return false;
  }
  // The messages are put into the tool's wording here, so the caller can compare both programs
  // with one expected text. The value in *after has a meaning only for a case with a key, since
  // its file is not written otherwise.
  r->code = status;
  r->out = slurp(out);
  r->err = procps_words(slurp(err));
  *after = slurp(value);
  return true;
}

// The tool's result is the case's, and so is the value of its key after.
void expect_case(const Standin &standin, const Case &c, const Result &r,
                 const std::string &file) {
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.out, expand(c.out, file));
  EXPECT_EQ(r.err, expand(c.err, file));
  if (!c.key.empty()) {
    // Read with -b to get the bytes without an added newline. A value still as it was added comes
    // with the rest of its 256-byte area, "1500" and 252 zero bytes, so the text is cut at the
    // first zero byte. With no zero byte, find gives npos and the whole output is compared.
    const Result v = run_sysctl(standin, {"-n", "-b", full(c.key)});
    EXPECT_EQ(v.out.substr(0, v.out.find('\0')), c.after);
  }
}

TEST_P(ProcpsTest, AsProcpsDoes) {
  const Case &c = GetParam();
  const std::string file = standin_.path("settings.conf");
  // The file is written only when the case has contents for it, so "@F@" in the arguments of a
  // case without them would name a file that was not made.
  if (!c.file.empty()) spit(file, expand(c.file, file));
  // Both programs get this copy with its marks replaced, so they see the same command line and
  // stdin. The original c goes to expect_case(), which expands the expected texts on its own.
  Case expanded = c;
  for (std::string &a : expanded.args) a = expand(a, file);
  expanded.input = expand(c.input, file);
  expect_case(standin_, c,
              run_sysctl(standin_, expanded.args, Privilege::kCaller, expanded.input),
              file);
  if (c.departs != nullptr) return;
  Result p;
  std::string after, why;
  // A machine without procps or without the right to make a namespace still passes the case on the
  // tool's result alone; the reason is printed so that the log shows what was not compared.
  if (!run_procps(standin_, expanded, &p, &after, &why)) {
    std::cout << "procps not run: " << why << "\n";
    return;
  }
  EXPECT_EQ(p.code, c.code) << "procps";
  // procps lists a directory in the order the file system gives: the
  // lines count, not their order (the tool's order is checked above).
  EXPECT_EQ(sorted_lines(p.out), sorted_lines(expand(c.out, file))) << "procps";
  // Unlike the output, the messages are compared in their exact order, because they follow the
  // order of the arguments or of the lines in the file.
  EXPECT_EQ(p.err, expand(c.err, file)) << "procps";
  if (!c.key.empty()) {
    EXPECT_EQ(after, c.after) << "procps";
  }
}

// These must stand above the tables: objects of one source file are initialised in the order of
// their definitions, and the rows below build their arguments from these strings.
const std::string kMtu = full("net.eth0.mtu"), kEth0 = full("net.eth0"),
                  kName = full("net.eth0.name"), kNope = full("nope");

// A row without departs states what both programs do; one with departs holds for this tool only.
// The value after a command can also prove that nothing was written: LoadPattern loads mtu = 1
// under the pattern "name", so mtu stays 1500, and WriteTooLong is refused with the same result.
// BinaryIsEveryByte expects 4 + 252 = 256 bytes.
const Case kProcpsCases[] = {
    // Reads.
    {"Read", {kMtu}, "@P@net.eth0.mtu = 1500\n", "", 0},
    {"ReadValuesOnly", {"-n", kMtu}, "1500\n", "", 0},
    {"ReadNamesOnly", {"-N", kMtu}, "@P@net.eth0.mtu\n", "", 0},
    {"SlashesForDots", {"hw/product/zem/config/net/eth0/mtu"},
     "@P@net.eth0.mtu = 1500\n", "", 0},
    {"NodeShowsItsAttributes", {kEth0},
     "@P@net.eth0.mtu = 1500\n@P@net.eth0.name = eth0\n", "", 0},
    {"NodeNamesOnly", {"-N", kEth0}, "@P@net.eth0.mtu\n@P@net.eth0.name\n", "", 0},
    {"EachLineOfAValue", {full("misc.lines")},
     "@P@misc.lines = one\n@P@misc.lines = two\n", "", 0},
    {"Several", {kMtu, kName}, "@P@net.eth0.mtu = 1500\n@P@net.eth0.name = eth0\n",
     "", 0},
    {"Missing", {kNope}, "", "sysctl: cannot stat @P@nope: No such file or directory\n",
     1},
    {"MissingQuietStillSays", {"-q", kNope}, "",
     "sysctl: cannot stat @P@nope: No such file or directory\n", 1},
    {"MissingIgnored", {"-e", kNope}, "", "", 0},
    {"MissingAmongOthers", {kMtu, kNope, kName},
     "@P@net.eth0.mtu = 1500\n@P@net.eth0.name = eth0\n",
     "sysctl: cannot stat @P@nope: No such file or directory\n", 1},
    {"BelowAnAttribute", {kMtu + ".x"}, "",
     "sysctl: cannot stat @P@net.eth0.mtu.x: Not a directory\n", 1},
    {"PatternOfANode", {"-r", "na.e$", kEth0}, "@P@net.eth0.name = eth0\n", "", 0},
    {"PatternOfAll", {"-a", "-r", "eth0\\.m"}, "@P@net.eth0.mtu = 1500\n", "", 0},
    {"PatternOfAllNames", {"-a", "-N", "-r", "eth0"},
     "@P@net.eth0.mtu\n@P@net.eth0.name\n", "", 0},
    {"NoVariables", {"-w"}, "",
     "sysctl: no variables specified\nTry `sysctl --help' for more information.\n",
     1},
    // Ansible's three calls: read, set, reload.
    {"AnsibleRead", {"-e", "-n", kMtu}, "1500\n", "", 0},
    {"AnsibleReadOfAMissingName", {"-e", "-n", kNope}, "", "", 0},
    {"AnsibleSet", {"-e", "-w", kMtu + "=9000"}, "@P@net.eth0.mtu = 9000\n", "", 0,
     "", "", "net.eth0.mtu", "9000"},
    {"AnsibleReload", {"-e", "-p", "@F@"}, "@P@net.eth0.mtu = 9000\n", "", 0,
     "@P@net.eth0.mtu=9000\n", "", "net.eth0.mtu", "9000"},
    // Writes.
    {"Write", {"-w", kMtu + "=9000"}, "@P@net.eth0.mtu = 9000\n", "", 0, "", "",
     "net.eth0.mtu", "9000"},
    {"WriteWithoutW", {kMtu + "=9000"}, "@P@net.eth0.mtu = 9000\n", "", 0, "", "",
     "net.eth0.mtu", "9000"},
    {"WriteQuiet", {"-q", "-w", kMtu + "=9000"}, "", "", 0, "", "", "net.eth0.mtu",
     "9000"},
    {"WriteValuesOnly", {"-n", "-w", kMtu + "=9000"}, "9000\n", "", 0, "", "",
     "net.eth0.mtu", "9000"},
    {"WriteBinary", {"-b", "-w", kMtu + "=9000"}, "9000", "", 0, "", "",
     "net.eth0.mtu", "9000"},
    {"WriteBlanksAroundTheSign", {"-w", " " + kMtu + " =  42 "},
     "@P@net.eth0.mtu = 42\n", "", 0, "", "", "net.eth0.mtu", "42"},
    {"WriteBlanksInside", {"-w", kMtu + "=a  b"}, "@P@net.eth0.mtu = a  b\n", "", 0,
     "", "", "net.eth0.mtu", "a  b"},
    {"WriteEmpty", {"-w", kMtu + "="}, "@P@net.eth0.mtu = \n", "", 0, "", "",
     "net.eth0.mtu", ""},
    {"WriteSlashes", {"-w", "hw/product/zem/config/net/eth0/mtu=7"},
     "@P@net.eth0.mtu = 7\n", "", 0, "", "", "net.eth0.mtu", "7"},
    {"WriteMissing", {"-w", kNope + "=1"}, "",
     "sysctl: cannot stat @P@nope: No such file or directory\n", 1},
    {"WriteMissingIgnored", {"-e", "-w", kNope + "=1", kMtu + "=2"},
     "@P@net.eth0.mtu = 2\n", "", 0, "", "", "net.eth0.mtu", "2"},
    {"WriteWithoutAValue", {"-w", kMtu + "=1", kMtu}, "@P@net.eth0.mtu = 1\n",
     "sysctl: command line(0): invalid syntax, continuing...\n", 1, "", "",
     "net.eth0.mtu", "1"},
    // Settings files.
    {"Load", {"-p", "@F@"},
     "@P@net.eth0.mtu = 9000\n@P@net.eth0.name = two words\n", "", 0,
     "# a comment\n; another\n\n  @P@net.eth0.mtu   =   9000  \n"
     "\t@P@net.eth0.name=two words\n",
     "", "net.eth0.name", "two words"},
    {"LoadIgnoresAFailureAfterADash", {"-p", "@F@"}, "@P@net.eth0.mtu = 9\n", "", 0,
     "-@P@nope = 1\n@P@net.eth0.mtu = 9\n", "", "net.eth0.mtu", "9",
     "procps reports the missing name despite the '-'"},
    {"LoadAttachedName", {"-p@F@"}, "@P@net.eth0.mtu = 5\n", "", 0,
     "@P@net.eth0.mtu = 5\n", "", "net.eth0.mtu", "5"},
    {"LoadLongOption", {"--load=@F@"}, "@P@net.eth0.mtu = 5\n", "", 0,
     "@P@net.eth0.mtu = 5\n", "", "net.eth0.mtu", "5"},
    {"LoadStdin", {"-p", "-"}, "@P@net.eth0.mtu = 6\n", "", 0, "",
     "@P@net.eth0.mtu = 6\n", "net.eth0.mtu", "6"},
    {"LoadMissingName", {"-p", "@F@"}, "@P@net.eth0.mtu = 8\n",
     "sysctl: cannot stat @P@nope: No such file or directory\n", 1,
     "@P@nope = 1\n@P@net.eth0.mtu = 8\n", "", "net.eth0.mtu", "8"},
    {"LoadMissingNameIgnored", {"-e", "-p", "@F@"}, "@P@net.eth0.mtu = 8\n", "", 0,
     "@P@nope = 1\n@P@net.eth0.mtu = 8\n", "", "net.eth0.mtu", "8"},
    {"LoadInvalidLineIsAWarning", {"-p", "@F@"}, "@P@net.eth0.mtu = 3\n",
     "sysctl: @F@(2): invalid syntax, continuing...\n", 0,
     "# x\n@P@net.eth0.name\n@P@net.eth0.mtu=3\n", "", "net.eth0.mtu", "3"},
    {"LoadMissingFile", {"-p", "/nonexistent/zemdb.conf"}, "",
     "sysctl: cannot open \"/nonexistent/zemdb.conf\": No such file or directory\n",
     1},
    {"LoadPattern", {"-r", "name", "-p", "@F@"}, "@P@net.eth0.name = x\n", "", 0,
     "@P@net.eth0.mtu = 1\n@P@net.eth0.name = x\n", "", "net.eth0.mtu", "1500"},
    // Where procps is wrong, the tool does what its own words promise.
    {"NodeValuesEachOnALine", {"-n", kEth0}, "1500\neth0\n", "", 0, "", "", "", "",
     "procps runs the values of a node together without newlines"},
    {"WriteNamesOnly", {"-N", "-w", kMtu + "=9000"}, "@P@net.eth0.mtu\n", "", 0,
     "", "", "net.eth0.mtu", "9000", "procps prints the value for -N"},
    {"WriteNode", {"-w", kEth0 + "=1"}, "",
     "sysctl: setting key \"@P@net.eth0\": Is a directory\n", 1, "", "", "", "",
     "procps says a stale errno and exits 0"},
    {"WriteReadOnly", {"-w", "hw.re.zemdb_present=0"}, "",
     "sysctl: permission denied on key \"hw.re.zemdb_present\"\n", 1, "", "", "",
     "", "a built-in name of the stand-in"},
    {"WriteTooLong", {"-w", kMtu + "=" + std::string(70000, 'v')}, "",
     "sysctl: setting key \"@P@net.eth0.mtu\": Invalid argument (70000 bytes, at "
     "most 65536)\n",
     1, "", "", "net.eth0.mtu", "1500", "the stand-in's bound on a value"},
    {"BinaryIsEveryByte", {"-b", kMtu}, "1500" + std::string(252, '\0'), "", 0, "",
     "", "", "", "an attribute made with a value holds the 256-byte area"},
    {"All", {"-a"},
     "@P@misc.lines = one\n@P@misc.lines = two\n@P@net.eth0.mtu = 1500\n"
     "@P@net.eth0.name = eth0\nhw.product.zem.zemdb_rootnode = "
     "hw.product.zem.config\nhw.re.zemdb_present = 1\n",
     "", 0, "", "", "", "", "the stand-in's names, not the kernel's"},
    {"InvalidPattern", {"-a", "-r", "("}, "",
     "sysctl: invalid pattern '(': not an extended regular expression\n", 1, "", "", "", "",
     "procps takes an invalid pattern silently"},
};

INSTANTIATE_TEST_SUITE_P(Sysctl, ProcpsTest, testing::ValuesIn(kProcpsCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           // The name becomes part of the test's name, as in
                           // Sysctl/ProcpsTest.AsProcpsDoes/Read, so it must be unique in its
                           // table and made of letters, digits and underscores only.
                           return std::string(info.param.name);
                         });

// The target's sysctl(8), as its manual describes its output.
class TargetTest : public ProcpsTest {};

// TargetTest takes only the set-up from ProcpsTest; googletest ties a TEST_P to the suite it
// names, so these rows are not run through the procps comparison. Of the members of a case,
// departs is not looked at here.
TEST_P(TargetTest, AsTheTargetsManualSays) {
  const Case &c = GetParam();
  const std::string file = standin_.path("settings.conf");
  if (!c.file.empty()) spit(file, expand(c.file, file));
  Argv args{"--target"};
  for (const std::string &a : c.args) args.push_back(expand(a, file));
  expect_case(standin_, c, run_sysctl(standin_, args, Privilege::kCaller, c.input),
              file);
}

// Compared in full: IllegalOption expects it after its own message, NoName expects it alone, both
// on stderr with status 1.
const char kTargetUsage[] =
    "usage: sysctl --target [-beiNnqx] [-f filename] name[=value] ...\n"
    "       sysctl --target [-beNnqx] -a\n";

const Case kTargetCases[] = {
    {"Read", {kMtu}, "@P@net.eth0.mtu: 1500\n", "", 0},
    {"ValuesOnly", {"-n", kMtu}, "1500\n", "", 0},
    {"NamesOnly", {"-N", kMtu}, "@P@net.eth0.mtu\n", "", 0},
    {"EqualsSign", {"-e", kMtu}, "@P@net.eth0.mtu=1500\n", "", 0},
    {"EqualsSignNotWithValuesOnly", {"-e", "-n", kMtu}, "1500\n", "", 0},
    {"Node", {kEth0}, "@P@net.eth0.mtu: 1500\n@P@net.eth0.name: eth0\n", "", 0},
    {"Binary", {"-b", kMtu}, "1500" + std::string(252, '\0'), "", 0},
    {"Hex", {"-x", kName},
     "@P@net.eth0.name: Format:A Length:256 Dump:0x65746830" + std::string(504, '0') +
         "\n",
     "", 0},
    {"Missing", {kNope}, "", "sysctl: unknown oid '@P@nope'\n", 1},
    {"MissingIgnored", {"-i", kNope, kMtu}, "@P@net.eth0.mtu: 1500\n", "", 0},
    {"MissingQuiet", {"-q", kNope}, "", "", 1},
    {"TwoMissingExitTwo", {kNope, kNope + "2"}, "",
     "sysctl: unknown oid '@P@nope'\nsysctl: unknown oid '@P@nope2'\n", 2},
    {"Set", {kMtu + "=9000"}, "@P@net.eth0.mtu: 1500 -> 9000\n", "", 0, "", "",
     "net.eth0.mtu", "9000"},
    {"SetValuesOnly", {"-n", kMtu + "=9000"}, "1500 -> 9000\n", "", 0, "", "",
     "net.eth0.mtu", "9000"},
    {"SetNode", {kEth0 + "=1"}, "", "sysctl: oid '@P@net.eth0' isn't a leaf node\n",
     1},
    {"SetMissing", {kNope + "=1"}, "", "sysctl: unknown oid '@P@nope'\n", 1},
    {"SetReadOnly", {"hw.re.zemdb_present=0"}, "hw.re.zemdb_present: 1\n",
     "sysctl: hw.re.zemdb_present: Operation not permitted\n", 1},
    {"File", {"-f", "@F@"},
     "@P@net.eth0.mtu: 1500 -> 9000\n@P@net.eth0.name: eth0 -> a # b\n",
     "sysctl: unknown oid '@P@nope' at line 4\n", 1,
     "# settings\n@P@net.eth0.mtu = 9000 # jumbo\n\n@P@nope=1\n"
     "  @P@net.eth0.name=\"a # b\"\n",
     "", "net.eth0.name", "a # b"},
    {"FileMissingLine", {"-f", "@F@"}, "", "sysctl: unknown oid '@P@nope' at line 2\n",
     1, "#\n@P@nope=1\n"},
    {"FileMissing", {"-f", "/nonexistent/zemdb.conf"}, "",
     "sysctl: /nonexistent/zemdb.conf: No such file or directory\n", 66},
    {"AllNames", {"-a", "-N"},
     "@P@misc.lines\n@P@net.eth0.mtu\n@P@net.eth0.name\n"
     "hw.product.zem.zemdb_rootnode\nhw.re.zemdb_present\n",
     "", 0},
    {"IllegalOption", {"-z", kMtu}, "", "sysctl: illegal option -- z\n"s + kTargetUsage,
     1},
    {"NoName", {}, "", kTargetUsage, 1},
};

INSTANTIATE_TEST_SUITE_P(Sysctl, TargetTest, testing::ValuesIn(kTargetCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// For tests that need several commands or a changed environment, and so do not fit a row of a
// table.
class SysctlTest : public SysctlFixture, public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(start()) << standin_.last_error(); }
};

// `zemdb sysctl` is the same front under the tool's own name.
TEST_F(SysctlTest, ZemdbSysctlIsTheSameFront) {
  Result r = run_tool(standin_, {"sysctl", "-e", "-n", kMtu});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1500\n");
  r = run_tool(standin_, {"sysctl", kNope});
  EXPECT_EQ(r.code, 1);
  // The message starts with "zemdb:" here, where the same error through the link starts with
  // "sysctl:".
  EXPECT_EQ(r.err, "zemdb: cannot stat " + kNope + ": No such file or directory\n");
  r = run_tool(standin_, {"sysctl", "--target", kMtu + "=1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kMtu + ": 1500 -> 1\n");
}

// A name outside the default root is read and set through a root of its
// own, as a program that chose it would.
TEST_F(SysctlTest, NamesUnderAnotherRoot) {
  Standin other;
  zemdb_test::DaemonOptions options;
  options.args = {"--node", "hw.product.zem.alt"};
  ASSERT_TRUE(other.start(options)) << other.last_error();
  ASSERT_EQ(run_tool(other, {"-r", "hw.product.zem.alt", "add", "a.b", "x"}).code, 0);
  Result r = run_sysctl(other, {"-w", "hw.product.zem.alt.a.b=y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hw.product.zem.alt.a.b = y\n");
  r = run_tool(other, {"-r", "hw.product.zem.alt", "get", "a.b"});
  EXPECT_EQ(r.out, "y\n");
  // The built-in name still gives the default root, although this daemon was started with another
  // node.
  r = run_sysctl(other, {"hw.product.zem.zemdb_rootnode", "hw.re.zemdb_present"});
  EXPECT_EQ(r.out,
            "hw.product.zem.zemdb_rootnode = hw.product.zem.config\n"
            "hw.re.zemdb_present = 1\n");
}

// With no daemon serving the names, no name is said not to exist: -e
// hides nothing of that.
TEST_F(SysctlTest, NoDaemonIsNotAMissingName) {
  standin_.stop();
  // Each command line has an option that would hide a missing name. The second word labels a
  // failure because it differs between the three: -n, -w and -i.
  for (const Argv &args : {Argv{"-e", "-n", kMtu}, Argv{"-e", "-w", kMtu + "=1"},
                           Argv{"--target", "-i", kMtu}}) {
    const Result r = run_sysctl(standin_, args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "sysctl: the database service zemdbd is not running (system root " +
                         standin_.root() + ")\n")
        << args[1];
  }
}

// No creation through sysctl: a set of a missing name makes nothing.
TEST_F(SysctlTest, SetOfAMissingNameCreatesNothing) {
  // With -e the status is 0 although nothing was set, so the status alone proves little. The last
  // line checks that not even the node above the name was made.
  EXPECT_EQ(run_sysctl(standin_, {"-w", full("net.eth1.mtu") + "=1"}).code, 1);
  EXPECT_EQ(run_sysctl(standin_, {"-e", "-w", full("net.eth1.mtu") + "=1"}).code, 0);
  EXPECT_EQ(run_tool(standin_, {"exists", "net.eth1"}).code, 1);
}

// A caller who may not write is refused, and the value stays.
TEST_F(SysctlTest, UnprivilegedSetIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
  const Result r =
      run_sysctl(standin_, {"-w", kMtu + "=1"}, Privilege::kUnprivileged);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sysctl: permission denied on key \"" + kMtu + "\"\n");
  // The read is made with the same reduced rights, so it also shows that such a caller may still
  // read.
  const Result v = run_sysctl(standin_, {"-n", kMtu}, Privilege::kUnprivileged);
  EXPECT_EQ(v.out, "1500\n");
}

// --system: the drop-in directories' *.conf files in the order of their
// names, the first directory's of one name, in a private namespace where
// the directories are made.
TEST_F(SysctlTest, SystemReadsTheDropInDirectoriesInProcpsOrder) {
  const std::string out = standin_.path("system.out");
  const std::string tool = ZEMDB_SYSCTL_LINK;
  const int code = standin_.run([&]() {
    // As in run_procps(), 99 means that no private namespace could be had. The two tmpfs mounts
    // hide the machine's own files under /run and /usr/local/lib, so of those two places only the
    // files made below can be read.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/run", "tmpfs", 0, nullptr) != 0 ||
        mount("none", "/usr/local/lib", "tmpfs", 0, nullptr) != 0)
      return 99;
    mkdir("/run/zemdb.d", 0755);
    mkdir("/usr/local/lib/zemdb.d", 0755);
    // 20-b.conf is in both directories and only the one in /run may be applied, so "shadowed" must
    // not appear. 10-a and 20-b set the same key, which makes the order visible: the value ends as
    // 20. The name 40-d.conf.off does not end in .conf, so its "off" must not appear either.
    spit("/run/zemdb.d/20-b.conf", kMtu + " = 20\n");
    spit("/usr/local/lib/zemdb.d/20-b.conf", kMtu + " = shadowed\n");
    spit("/usr/local/lib/zemdb.d/10-a.conf", kMtu + " = 10\n");
    spit("/usr/local/lib/zemdb.d/30-c.conf", kName + " = 30\n");
    spit("/usr/local/lib/zemdb.d/40-d.conf.off", kName + " = off\n");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) return 98;
    // On success the tool replaces this process and its exit status becomes code; 127 is returned
    // only when it could not be started.
    execl(tool.c_str(), "sysctl", "--system", nullptr);
    return 127;
  });
  if (code == 99) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(out),
            "* Applying /usr/local/lib/zemdb.d/10-a.conf ...\n"
            "* Applying /run/zemdb.d/20-b.conf ...\n"
            "* Applying /usr/local/lib/zemdb.d/30-c.conf ...\n" +
                kMtu + " = 10\n" + kMtu + " = 20\n" + kName + " = 30\n");
  // Read from outside the namespace: the directories were private to that process, but the
  // settings went to the daemon and remain.
  EXPECT_EQ(run_sysctl(standin_, {"-n", kMtu, kName}).out, "20\n30\n");
}

}  // namespace
