// options.cc: the one parser of zemdb(1)'s command lines, options by letter
// and long name as a command's table names them, and operands.
#include "options.h"

#include <string.h>

namespace zemdb_tool {
namespace {

// Turns a list of words into one option, operand or error per call of next(), which sends words
// that begin with "--" to long_option and other dashed words to letter_option. at_ is the next
// unread word, and both readers move it on when an argument is a word of its own. letter_ is
// nonzero only while a group of letters is partly read, so next() looks at it first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A word that only looks like an option: "-", or, where the rules say so,
// a negative number.
bool is_operand(const std::string &word, const ParseRules &rules) {
  if (word.size() < 2 || word[0] != '-') return true;
  return rules.numbers_are_operands &&
         (is_digit(word[1]) ||
          (word[1] == '.' && word.size() > 2 && is_digit(word[2])));
}

}  // namespace

// words and defs are referred to, not copied, so both must outlive the parser; Parsed::def points
// into defs too.
OptionParser::OptionParser(const std::vector<std::string> &words, size_t start,
                           std::span<const OptionDef> defs, ParseRules rules)
    : words_(words), at_(start), defs_(defs), rules_(rules) {}

Parsed OptionParser::next() {
  if (letter_ != 0) return letter_option(words_[at_ - 1]);
  if (at_ >= words_.size()) return Parsed{};
  const std::string &word = words_[at_++];
  if (only_operands_ || is_operand(word, rules_)) {
    if (rules_.stop_at_operand) only_operands_ = true;
    Parsed p;
    p.kind = Parsed::kOperand;
    p.value = word;
    p.word = word;
    return p;
  }
  if (word == "--") {
    only_operands_ = true;
    // Recurses once at most: with only_operands_ set, the next word is an operand even if it is
    // another "--".
    return next();
  }
  if (word[1] == '-') return long_option(word);
  letter_ = 1;
  return letter_option(word);
}

Parsed OptionParser::long_option(const std::string &word) {
  const size_t eq = word.find('=');
  // For "--file=x", eq is 6 and the four characters from 2 give "file"; without '=' the count is
  // npos, the rest of the word.
  const std::string name = word.substr(2, eq == std::string::npos ? eq : eq - 2);
  Parsed p;
  p.option = "--" + name;
  p.word = word;
  const OptionDef *def = nullptr;
  for (const OptionDef &candidate : defs_) {
    if (candidate.name != nullptr && name == candidate.name) {
      def = &candidate;
      break;
    }
  }
  if (def == nullptr && rules_.abbreviations && !name.empty()) {
    for (const OptionDef &candidate : defs_) {
      if (candidate.name == nullptr ||
          strncmp(candidate.name, name.c_str(), name.size()) != 0)
        continue;
      // Entries that repeat one name are not ambiguous; the first stands.
      if (def != nullptr && strcmp(def->name, candidate.name) != 0) {
        p.kind = Parsed::kAmbiguous;
        return p;
      }
      if (def == nullptr) def = &candidate;
    }
  }
  if (def == nullptr) {
    p.kind = Parsed::kUnknown;
    return p;
  }
  p.def = def;
  p.option = std::string("--") + def->name;
  if (eq != std::string::npos) {
    if (def->argument == Argument::kNone) {
      p.kind = Parsed::kUnexpectedArgument;
      return p;
    }
    p.value = word.substr(eq + 1);
    p.has_value = true;
  } else if (def->argument == Argument::kRequired) {
    if (at_ >= words_.size()) {
      p.kind = Parsed::kMissingArgument;
      return p;
    }
    // Taken whatever it looks like, even "--" or "-x".
    p.value = words_[at_++];
    p.has_value = true;
  }
  p.kind = Parsed::kOption;
  return p;
}

Parsed OptionParser::letter_option(const std::string &word) {
  const char letter = word[letter_++];
  const bool group_ends = letter_ >= word.size();
  Parsed p;
  p.option = std::string("-") + letter;
  p.word = word;
  p.def = find_letter(letter);
  if (p.def == nullptr) {
    p.kind = Parsed::kUnknown;
  } else if (p.def->argument == Argument::kNone) {
    p.kind = Parsed::kOption;
  } else if (!group_ends) {
    // The rest of the word is the argument.
    p.kind = Parsed::kOption;
    p.value = word.substr(letter_);
    p.has_value = true;
    // The argument used up the word, so the test below ends the group.
    letter_ = word.size();
  } else if (p.def->argument == Argument::kOptional) {
    p.kind = Parsed::kOption;
  } else if (at_ < words_.size()) {
    p.kind = Parsed::kOption;
    p.value = words_[at_++];
    p.has_value = true;
  } else {
    p.kind = Parsed::kMissingArgument;
  }
  // 0 can mean "no group" because index 0 is the '-' itself.
  if (letter_ >= word.size()) letter_ = 0;
  return p;
}

// Letter 0 marks a long-only entry, so a NUL in a word must not match it.
const OptionDef *OptionParser::find_letter(char letter) const {
  for (const OptionDef &def : defs_)
    if (def.letter != 0 && def.letter == letter) return &def;
  return nullptr;
}

}  // namespace zemdb_tool
