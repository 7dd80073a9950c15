// zemdb_data.cc: the exported data: the FRU kind names and the two version
// stamps, all composed at compile time and placed in read-only data.
#include <stddef.h>
#include <stdint.h>

#include "zemdb.h"
#include "zemdb_build_stamp.h"  // generated on every build

#define ZEMDB_EXPORT_DATA extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kName[] = "LIBZEMDB";
constexpr char kImageKind[] = "Release Image";
// The project's copyright notice, the last two lines of the banner.
constexpr char kCopyrightLine1[] = "Copyright (c) 2026 The zemdb developers.";
constexpr char kCopyrightLine2[] = "All rights reserved.";

using zemdb_stamp::kBuildNumber;
using zemdb_stamp::kLetter;
using zemdb_stamp::kMajor;
using zemdb_stamp::kMinor;
using zemdb_stamp::kRelease;

static_assert(kMajor <= UINT8_MAX && kMinor <= UINT16_MAX &&
              kRelease <= UINT16_MAX && kBuildNumber <= UINT32_MAX);
static_assert(kLetter >= 'A' && kLetter <= 'Z');
// "YYYY-MM-DD hh:mm:ss UTC": the generator keeps the year at four digits.
static_assert(sizeof(zemdb_stamp::kBuildTime) == 24);

constexpr size_t length(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// The composed lines fit their fields whatever the builder, host and
// directory: those fields are cut first, the numbers are bounded above and
// the time has a fixed length.  The writer below still cuts, for safety.
constexpr size_t kVersionMax = 3 + 1 + 5 + 1 + 5 + 1 + 10;
constexpr size_t kTimeLen = sizeof(zemdb_stamp::kBuildTime) - 1;
constexpr size_t kUserMax = sizeof(zemdb_sw_version::user) - 1;
static_assert(kVersionMax < sizeof(zemdb_sw_version::version));
static_assert(4 + length(kName) + 9 + kVersionMax + 10 + kUserMax + 4 +
                  kTimeLen < sizeof(zemdb_sw_version::ident));
static_assert(length(kName) + 9 + kVersionMax + 1 + 9 + kUserMax + 4 +
                  kTimeLen + 1 + length(kCopyrightLine1) + 1 +
                  length(kCopyrightLine2) + 1 <
              sizeof(zemdb_sw_version::banner));
static_assert(4 + sizeof(zemdb_sw_version::host) - 1 + 1 +
                  sizeof(zemdb_sw_version::directory) - 1 <
              sizeof(zemdb_sw_version::location));

// Appends to one NUL-terminated text field of the stamp.  The field starts
// zero-filled and never takes more than its size minus one bytes; the piece
// that does not fit is cut, on a UTF-8 character boundary so the field
// holds no partial character, and nothing is appended after it.
template <size_t N>
class FieldWriter {
 public:
  constexpr explicit FieldWriter(char (&field)[N]) : field_(field) {}

  constexpr FieldWriter &text(const char *s) {
    for (; !cut_ && *s != '\0'; ++s) {
      if (len_ == N - 1) {
        cut();
        break;
      }
      field_[len_++] = *s;
    }
    return *this;
  }

  constexpr FieldWriter &character(char c) {
    const char s[2] = {c, '\0'};
    return text(s);
  }

  constexpr FieldWriter &number(unsigned long value) {
    char digits[24] = {};
    size_t i = sizeof(digits) - 1;
    do {
      digits[--i] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return text(digits + i);
  }

 private:
  static constexpr bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  }

  // Bytes of the UTF-8 sequence that lead begins (1 for anything else).
  static constexpr size_t sequence_length(char lead) {
    const unsigned char c = static_cast<unsigned char>(lead);
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
  }

  constexpr void cut() {
    cut_ = true;
    // The last character kept starts at the last byte that is no UTF-8
    // continuation byte; drop it when its sequence runs past the cut.
    size_t end = len_;
    while (end > 0 && continuation(field_[end - 1])) --end;
    if (end > 0 && end - 1 + sequence_length(field_[end - 1]) > len_)
      len_ = end - 1;
    for (size_t i = len_; i < N; ++i) field_[i] = '\0';
  }

  char (&field_)[N];
  size_t len_ = 0;
  bool cut_ = false;
};

constexpr zemdb_sw_version make_stamp() {
  zemdb_sw_version s{};
  s.magic[0] = '@';
  s.magic[1] = 'K';
  s.magic[2] = 'V';
  s.magic[3] = 'O';
  s.letter = kLetter;
  s.major = static_cast<uint8_t>(kMajor);
  s.minor = static_cast<uint16_t>(kMinor);
  s.release = static_cast<uint16_t>(kRelease);
  s.build = static_cast<uint32_t>(kBuildNumber);

  FieldWriter(s.version).number(kMajor).text(".").number(kMinor)
      .character(kLetter).number(kRelease).text(".").number(kBuildNumber);
  FieldWriter(s.image_kind).text(kImageKind);
  FieldWriter(s.user).text(zemdb_stamp::kUser);
  FieldWriter(s.build_time).text(zemdb_stamp::kBuildTime);
  FieldWriter(s.host).text(zemdb_stamp::kHost);
  FieldWriter(s.directory).text(zemdb_stamp::kDirectory);
  FieldWriter(s.name).text(kName);

  // The lines repeat the fields as stored, so they agree with them even
  // where a field was cut.
  FieldWriter(s.ident).text("@(#)").text(s.name).text(" release ")
      .text(s.version).text(" built by ").text(s.user).text(" on ")
      .text(s.build_time);
  FieldWriter(s.banner).text(s.name).text(" release ").text(s.version)
      .text("\n").text("Built by ").text(s.user).text(" on ")
      .text(s.build_time).text("\n").text(kCopyrightLine1).text("\n")
      .text(kCopyrightLine2).text("\n");
  FieldWriter(s.location).text("@(#)").text(s.host).text(":")
      .text(s.directory);
  return s;
}

}  // namespace

ZEMDB_EXPORT_DATA const char *const fru_zemdb_names[2] = {"ulk", "ovn"};

// constinit: both stamps are initialised data, nothing runs at load time.
ZEMDB_EXPORT_DATA constinit const zemdb_sw_version
    tovik_2e746730_libzemdb_sw_version = make_stamp();

ZEMDB_EXPORT_DATA constinit const zemdb_sw_version sw_version = {};
