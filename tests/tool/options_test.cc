// options_test.cc: zemdb(1)'s option parser on its own: what each rule
// changes in the reading of a command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

using zemdb_tool::Argument;
using zemdb_tool::OptionParser;
using zemdb_tool::OptionDef;
using zemdb_tool::Parsed;
using zemdb_tool::ParseRules;

constexpr OptionDef kSpecs[] = {
    {'n', "values", Argument::kNone, 1},
    {'f', "file", Argument::kRequired, 2},
    {'p', "load", Argument::kOptional, 3},
    {0, "filter", Argument::kNone, 4},
};

// Every item of a parse, one word each: "n" for an option without value,
// "f=VALUE" with one, "@OPERAND", "?-x" (unknown), "*--fil" (ambiguous),
// "!-f" (missing argument), "+--values" (unexpected argument).
std::string parse(const std::vector<std::string> &words, ParseRules rules) {
  OptionParser parser(words, 0, kSpecs, rules);
  std::string out;
  for (Parsed p; (p = parser.next()).kind != Parsed::kEnd;) {
    if (!out.empty()) out += ' ';
    switch (p.kind) {
      case Parsed::kOption:
        out += p.def->name;
        if (p.has_value) out += "=" + p.value;
        break;
      case Parsed::kOperand: out += "@" + p.value; break;
      case Parsed::kUnknown: return out + "?" + p.option;
      case Parsed::kAmbiguous: return out + "*" + p.option;
      case Parsed::kMissingArgument: return out + "!" + p.option;
      case Parsed::kUnexpectedArgument: return out + "+" + p.option;
      case Parsed::kEnd: break;
    }
  }
  return out;
}

struct Case {
  const char *name;
  std::vector<std::string> words;
  ParseRules rules;
  const char *items;
};

const ParseRules kMixed = {};
const ParseRules kGetopt = {.stop_at_operand = true, .numbers_are_operands = false,
                            .abbreviations = true};

const Case kCases[] = {
    {"OptionsAndOperandsMix", {"a", "-n", "b"}, kMixed, "@a values @b"},
    {"FirstOperandEndsTheOptions", {"a", "-n", "b"}, kGetopt, "@a @-n @b"},
    {"DoubleDashEndsTheOptions", {"-n", "--", "-n"}, kMixed, "values @-n"},
    {"DashIsAnOperand", {"-"}, kMixed, "@-"},
    {"NegativeNumberIsAValue", {"-5", "-.5"}, kMixed, "@-5 @-.5"},
    {"NegativeNumberIsAnOption", {"-5"}, kGetopt, "?-5"},
    {"GroupedLettersWithAnArgument", {"-nfx", "y"}, kMixed, "values file=x @y"},
    {"ArgumentIsTheNextWord", {"-f", "-n"}, kMixed, "file=-n"},
    {"LongArgumentAfterAnEqualsSign", {"--file=a=b"}, kMixed, "file=a=b"},
    {"MissingArgument", {"-n", "-f"}, kMixed, "values !-f"},
    {"OptionalArgumentOnlyInTheSameWord", {"-p", "x", "-py", "--load=z"}, kMixed,
     "load @x load=y load=z"},
    {"UnexpectedArgument", {"--values=1"}, kMixed, "+--values"},
    {"UnknownLetterInAGroup", {"-nxn"}, kMixed, "values ?-x"},
    {"UnknownLongNameWithoutItsValue", {"--frob=1"}, kMixed, "?--frob"},
    {"NoAbbreviations", {"--val"}, kMixed, "?--val"},
    {"Abbreviation", {"--val", "--lo=x"}, kGetopt, "values load=x"},
    {"AmbiguousAbbreviation", {"--fil"}, kGetopt, "*--fil"},
    {"ExactNameBeforeAbbreviation", {"--file", "x", "--filter"}, kGetopt,
     "file=x filter"},
};

class OptionParserTest : public testing::TestWithParam<Case> {};

TEST_P(OptionParserTest, Reads) {
  EXPECT_EQ(parse(GetParam().words, GetParam().rules), GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionParserTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// A caller that stops at the first operand hands the rest on from
// position().
TEST(OptionParser, PositionIsAfterTheWordsRead) {
  const std::vector<std::string> words = {"-f", "x", "cmd", "-n", "y"};
  OptionParser parser(words, 0, kSpecs, {.stop_at_operand = true});
  EXPECT_EQ(parser.next().kind, Parsed::kOption);
  const Parsed command = parser.next();
  EXPECT_EQ(command.kind, Parsed::kOperand);
  EXPECT_EQ(command.value, "cmd");
  EXPECT_EQ(parser.position(), 3u);
}

// The first def of a letter counts: a command's own meaning of a letter
// goes before the common one.
TEST(OptionParser, FirstSpecOfALetterCounts) {
  constexpr OptionDef defs[] = {{'n', "names", Argument::kNone, 9},
                                  {'n', "values", Argument::kNone, 1}};
  const std::vector<std::string> words = {"-n"};
  OptionParser parser(words, 0, defs);
  EXPECT_EQ(parser.next().def->id, 9u);
}

}  // namespace
