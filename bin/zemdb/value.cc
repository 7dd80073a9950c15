// value.cc: value encodings of the zemdb tool: hex input, the text-or-hex
// rule of its output.
#include "value.h"

#include <zemdb.h>

#include "libzemdb/zemdb_record.h"

namespace zemdb_tool {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Length of the well-formed UTF-8 sequence of a printable character at the
// start of s, or 0.  Rejects overlong forms, surrogates, code points above
// U+10FFFF and the C1 controls U+0080 to U+009F.
size_t utf8_printable(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  unsigned cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1fu;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0fu;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  static constexpr unsigned kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[len] || cp > 0x10ffff) return 0;
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  if (cp <= 0x9f) return 0;
  return len;
}

}  // namespace

bool attribute_type_allowed(long type) { return zemdb_attribute_type_allowed(type); }

bool parse_hex(std::string_view text, std::string *bytes, std::string *error) {
  size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  if (text.size() - start >= 2 && text[start] == '0' &&
      (text[start + 1] == 'x' || text[start + 1] == 'X'))
    start += 2;
  std::string out;
  int high = -1;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (is_space(c)) continue;
    const int d = hex_digit(c);
    if (d < 0) {
      *error = "not a hex digit: '" + std::string(1, c) + "'";
      return false;
    }
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<char>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "odd number of hex digits";
    return false;
  }
  *bytes = std::move(out);
  return true;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0fu]);
  }
  return out;
}

bool is_text(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b >= 0x20 && b <= 0x7e) || b == '\t') {
      ++i;
      continue;
    }
    const size_t len = utf8_printable(bytes.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_nuls(std::string_view bytes) {
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == '\0') --n;
  return bytes.substr(0, n);
}

std::string display_value(std::string_view bytes, bool force_hex) {
  if (force_hex) return to_hex(bytes);
  const std::string_view trimmed = trim_nuls(bytes);
  // Zeros alone are no text, unless they are the empty value of an
  // attribute created without one.
  const bool empty_text = bytes.empty() || bytes.size() == ZEMDB_VALUE_MAX;
  if (is_text(trimmed) && (!trimmed.empty() || empty_text))
    return std::string(trimmed);
  // A value of exactly the creation area carries no length of its own: its
  // trailing zeros are padding, not data.
  if (bytes.size() == ZEMDB_VALUE_MAX) return to_hex(trimmed);
  return to_hex(bytes);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1, 0 or 1 as a sorts before, with or after b in natural order alone.
int natural_compare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      // Leading zeros carry no magnitude.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]),
               cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
  const int c = natural_compare(a, b);
  if (c != 0) return c < 0;
  return a < b;
}

}  // namespace zemdb_tool
