// options.h: the one parser of zemdb(1)'s command lines: options by letter
// and by long name, as a command's table of OptionDef names them, and
// operands.
#ifndef ZEMDB_TOOL_OPTIONS_H
#define ZEMDB_TOOL_OPTIONS_H

#include <stddef.h>

#include <span>
#include <string>
#include <vector>

namespace zemdb_tool {

enum class Argument {
  kNone,
  kRequired,  // -fFILE, -f FILE, --file=FILE, --file FILE
  kOptional,  // only in the same word: -pFILE, --load=FILE
};

// One option: a letter (0: a long name only), a long name (nullptr: a
// letter only), its argument, and the caller's id for it.
struct OptionDef {
  char letter;
  const char *name;
  Argument argument;
  unsigned id;
};

// How words are read.  The defaults are those of the options of zemdb
// itself; a command that takes its own arguments may read them as getopt
// does instead.
struct ParseRules {
  // The first operand ends the options (getopt's "+"); otherwise options
  // and operands mix until "--".
  bool stop_at_operand = false;
  // "-5" and "-.5" are operands (values, such as a negative number), not
  // options.
  bool numbers_are_operands = true;
  // A long option may be cut to a prefix that names it alone.
  bool abbreviations = false;
};

// What OptionParser::next read.
struct Parsed {
  enum Kind {
    kEnd,                 // no words left
    kOption,              // def; value when has_value
    kOperand,             // value
    kUnknown,             // no such option
    kAmbiguous,           // an abbreviation of several long names
    kMissingArgument,     // def takes an argument and none follows
    kUnexpectedArgument,  // "--name=VALUE" for a def that takes none
  } kind = kEnd;
  const OptionDef *def = nullptr;
  std::string value;
  bool has_value = false;
  std::string option;  // as the user named it: "-x", or "--name" without "=..."
  std::string word;    // the whole word it came from
};

// Reads words[start...] one option or operand at a time, on its own (not
// getopt, so that POSIXLY_CORRECT changes nothing).  "--" ends the options;
// "-" is an operand.  Letters group ("-xq"); a letter's argument may follow
// it in the same word or be the next word.  Where defs give a letter or a
// name twice the first one counts, so a command's own meaning of a letter
// goes before the common table.
class OptionParser {
 public:
  OptionParser(const std::vector<std::string> &words, size_t start,
               std::span<const OptionDef> defs, ParseRules rules = {});

  // The next option or operand; kEnd once every word is read.  After an
  // error the parser may be read on, but callers stop.
  Parsed next();
  // The words not read yet: a caller that stops at an operand hands the
  // rest on from here.
  size_t position() const { return at_; }

 private:
  Parsed long_option(const std::string &word);
  Parsed letter_option(const std::string &word);
  const OptionDef *find_letter(char letter) const;

  const std::vector<std::string> &words_;
  size_t at_;
  std::span<const OptionDef> defs_;
  ParseRules rules_;
  bool only_operands_ = false;
  size_t letter_ = 0;  // within words_[at_ - 1], while a group is read
};

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_OPTIONS_H
