// value_test.cc: the tool's value encodings: hex input and the text-or-hex
// rule of what get, list and tree show.
#include "value.h"

#include <ctype.h>

#include <gtest/gtest.h>

#include <string>

namespace zemdb_tool {
namespace {

using namespace std::string_literals;

// One row of the parse_hex table. On an accepted row, bytes is the expected output; on a rejected
// row it is never compared, so those rows leave it empty.
struct HexCase {
  const char *name;
  std::string text;
  bool ok;
  std::string bytes;  // when ok
};

class ParseHex : public testing::TestWithParam<HexCase> {};

// The output starts with a sentinel so a rejected input can be shown to leave the caller's string
// alone as well as to set an error message. On success the sentinel must be fully replaced, even
// by nothing: "" and "0x" both yield zero bytes.
TEST_P(ParseHex, Parses) {
  const HexCase &c = GetParam();
  std::string bytes = "untouched", error;
  ASSERT_EQ(parse_hex(c.text, &bytes, &error), c.ok) << error;
  if (c.ok) {
    EXPECT_EQ(bytes, c.bytes);
  } else {
    EXPECT_EQ(bytes, "untouched");
    EXPECT_FALSE(error.empty());
  }
}

// Whitespace is dropped before digits are paired, so "0 1" is the single byte 01, while "012" has
// a digit left over and fails. 0x counts only at the start; in "010x02" the x is just a bad digit.
// Expected bytes that contain a NUL need the s suffix, because a plain literal would end at the
// first zero. The name field becomes the test's name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHex,
    testing::Values(
        HexCase{"Empty", "", true, ""},
        HexCase{"LowerAndUpper", "00fFa0", true, "\x00\xff\xa0"s},
        HexCase{"Prefix", "0x0102", true, "\x01\x02"},
        HexCase{"PrefixAlone", "0x", true, ""},
        HexCase{"SpacesAndNewlines", " 01 02\n0304\n", true, "\x01\x02\x03\x04"},
        HexCase{"OddDigits", "012", false, ""},
        HexCase{"SplitPairStillPairs", "0 1", true, "\x01"},
        HexCase{"NotHex", "0g", false, ""},
        HexCase{"PrefixInside", "010x02", false, ""},
        HexCase{"Colons", "01:02", false, ""}),
    [](const testing::TestParamInfo<HexCase> &info) { return info.param.name; });

TEST(ToHex, EveryByteTwoLowerDigits) {
  EXPECT_EQ(to_hex("\x00\x0f\xf0\xff"s), "000ff0ff");
  EXPECT_EQ(to_hex(""), "");
}

struct TextCase {
  const char *name;
  std::string bytes;
  bool text;
};

class IsText : public testing::TestWithParam<TextCase> {};

TEST_P(IsText, Classifies) {
  EXPECT_EQ(is_text(GetParam().bytes), GetParam().text);
}

// Tab is the one control character accepted; newline, NUL and 7f make a value binary. The UTF-8
// rows need strict decoding: c2 85 is well formed but decodes to the control U+0085, c0 af is a
// two-byte spelling of "/", ed a0 80 is the surrogate U+D800, and f4 90 80 80 is U+110000, one
// past the last code point. In "caf\xe9" the e9 opens a three-byte sequence that never continues.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsText,
    testing::Values(
        TextCase{"Empty", "", true},
        TextCase{"Ascii", "eth0 mtu=1500 ~!", true},
        TextCase{"Tab", "a\tb", true},
        TextCase{"Newline", "a\nb", false},
        TextCase{"Nul", "a\0b"s, false},
        TextCase{"Delete", "a\x7f", false},
        TextCase{"Utf8TwoThreeFour", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        TextCase{"Utf8C1Control", "\xc2\x85", false},
        TextCase{"Utf8Overlong", "\xc0\xaf", false},
        TextCase{"Utf8OverlongThree", "\xe0\x80\xaf", false},
        TextCase{"Utf8Surrogate", "\xed\xa0\x80", false},
        TextCase{"Utf8AboveMax", "\xf4\x90\x80\x80", false},
        TextCase{"Utf8Truncated", "\xe2\x82", false},
        TextCase{"StrayContinuation", "\x80", false},
        TextCase{"Latin1", "caf\xe9", false}),
    [](const testing::TestParamInfo<TextCase> &info) { return info.param.name; });

struct DisplayCase {
  const char *name;
  std::string bytes;
  bool force_hex;
  std::string shown;
};

class DisplayValue : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayValue, Shows) {
  const DisplayCase &c = GetParam();
  EXPECT_EQ(display_value(c.bytes, c.force_hex), c.shown);
}

// Both are exactly 256 bytes (5 + 251 and 3 + 253), the size at which the cases below expect zero
// padding to be dropped. Changing a prefix means changing its fill count too.
const std::string kArea = "hello" + std::string(251, '\0');
const std::string kBinaryArea = "\x01\x00\x02"s + std::string(253, '\0');

// At 256 bytes, trailing zeros are padding: kBinaryArea shows 010002, keeping the zero between 01
// and 02, and an all-zero area shows nothing. At other sizes a single NUL after nonempty text is
// dropped, but a lone NUL shows as 00. Forced hex drops nothing, so kArea gives 10 digits for
// "hello" and 502 zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayValue,
    testing::Values(
        DisplayCase{"Text", "1500", false, "1500"},
        DisplayCase{"TextWithTerminator", "abc\0"s, false, "abc"},
        DisplayCase{"CreationAreaText", kArea, false, "hello"},
        DisplayCase{"CreationAreaEmpty", std::string(256, '\0'), false, ""},
        DisplayCase{"ForcedHexOfText", "1500", true, "31353030"},
        DisplayCase{"ForcedHexOfCreationAreaShowsEveryByte", kArea, true,
                    "68656c6c6f" + std::string(502, '0')},
        DisplayCase{"ForcedHexOfTrailingZeros", "\x01\x00"s, true, "0100"},
        DisplayCase{"BinaryCreationAreaDropsPadding", kBinaryArea, false, "010002"},
        // Outside the creation area every byte is data, zeros included.
        DisplayCase{"BinaryKeepsTrailingZeros", "\x01\x00\x00"s, false, "010000"},
        DisplayCase{"IntegerOne", "\x01\x00\x00\x00"s, false, "01000000"},
        DisplayCase{"ZerosOutsideAreaForced", "\0\0"s, true, "0000"},
        DisplayCase{"ZerosOutsideAreaAreNoText", "\0\0\0\0"s, false, "00000000"},
        DisplayCase{"EmptyCString", "\0"s, false, "00"},
        DisplayCase{"Empty", "", false, ""},
        DisplayCase{"NewlineIsHex", "a\n", false, "610a"}),
    [](const testing::TestParamInfo<DisplayCase> &info) {
      return info.param.name;
    });

}  // namespace
}  // namespace zemdb_tool

namespace zemdb_tool {
namespace {

struct OrderCase {
  const char *before, *after;
};

class NaturalLess : public testing::TestWithParam<OrderCase> {};

// Checking both directions catches a comparison that treats the pair as equal or that answers true
// either way round.
TEST_P(NaturalLess, Orders) {
  const OrderCase &c = GetParam();
  EXPECT_TRUE(natural_less(c.before, c.after)) << c.before << " < " << c.after;
  EXPECT_FALSE(natural_less(c.after, c.before)) << c.after << " < " << c.before;
}

// Digit runs compare by value, so "t2x" precedes "t10" because 2 < 10 settles it before the x is
// reached. The long x pair guards against overflow if digit runs were converted to a fixed-width
// integer. Other characters go by byte, which puts "B" before "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, NaturalLess,
    testing::Values(OrderCase{"eth2", "eth10"}, OrderCase{"eth9", "eth10"},
                    OrderCase{"a", "b"}, OrderCase{"eth", "eth0"},
                    OrderCase{"eth01", "eth1"},  // equal numbers: byte order
                    OrderCase{"eth01", "eth2"}, OrderCase{"t2x", "t10"},
                    OrderCase{"9", "a"}, OrderCase{"x99999999999999999999", "x100000000000000000000"},
                    OrderCase{"a1b2", "a1b10"}, OrderCase{"B", "a"}),
    [](const testing::TestParamInfo<OrderCase> &info) {
      // "eth2_before_eth10": each side's letters and digits.
      std::string name;
      // The cast matters because isalnum is undefined for negative char values other than EOF.
      // Underscore is let through to keep the "_before_" separator.
      for (const char *side : {info.param.before, "_before_", info.param.after})
        for (const char *c = side; *c != '\0'; ++c)
          if (isalnum(static_cast<unsigned char>(*c)) || *c == '_') name += *c;
      return name;
    });

// A sort comparator must be false for equal arguments; "007" covers the leading-zero tie-break and
// "" the case with nothing to compare.
TEST(NaturalLess, IsIrreflexive) {
  for (const char *s : {"", "a", "eth10", "007"}) EXPECT_FALSE(natural_less(s, s)) << s;
}

}  // namespace
}  // namespace zemdb_tool
