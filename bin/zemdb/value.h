// value.h: how the zemdb tool turns command-line values into bytes and
// attribute values back into text, hex or raw output.
#ifndef ZEMDB_TOOL_VALUE_H
#define ZEMDB_TOOL_VALUE_H

#include <string>
#include <string_view>

namespace zemdb_tool {

// Parses hex text into bytes: pairs of hex digits, upper or lower case, with
// an optional leading "0x"; ASCII white space between digits is ignored.
// Returns false, with the reason in *error, for any other character or an
// odd number of digits.
bool parse_hex(std::string_view text, std::string *bytes, std::string *error);

// Lower-case hex digits, two per byte, nothing between them.
std::string to_hex(std::string_view bytes);

// Whether bytes read as text: printable ASCII, tab, and well-formed UTF-8
// sequences of printable characters.  Control characters (newline
// included), stray continuation bytes and overlong or surrogate forms do
// not.  The empty string is text.
bool is_text(std::string_view bytes);

// Whether an attribute may be given type code type: the library's and the
// kernel's rule (zemdb_attribute_type_allowed), for what the tool checks
// before it asks.
bool attribute_type_allowed(long type);

// bytes without its trailing NUL bytes.
std::string_view trim_nuls(std::string_view bytes);

// What `get`, `list` and `tree` show for a value.  With force_hex, hex of
// every byte stored, trailing zeros included: what `set -x` takes back to
// the same bytes.  Otherwise the text, without its trailing NULs, when that
// is text; else hex of every byte, except that the zero padding of a value
// that is exactly the 256-byte area given at creation is left out.  A value
// of zeros alone is hex, but for the empty value and the all-zero creation
// area, which show as empty text.
std::string display_value(std::string_view bytes, bool force_hex);

// Natural order of names: runs of digits compare as numbers (eth2 before
// eth10), everything else byte by byte; names equal so (eth01, eth1) fall
// back to byte order, so that the order is total.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace zemdb_tool

#endif  // ZEMDB_TOOL_VALUE_H
