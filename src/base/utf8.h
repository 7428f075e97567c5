// UTF-8 decoding and encoding with the strict rules used everywhere in the
// system: overlong forms, encoded surrogates, code points above U+10FFFF and
// truncated sequences are invalid, and an invalid byte counts as one
// replacement character U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when the bytes are not valid UTF-8
  size_t size;    // bytes consumed, at least 1 for non-empty input
  bool valid;     // false when the bytes at this position were not valid UTF-8
};

// Decodes the character that starts at s[pos]. REQUIRES: pos < s.size().
DecodedRune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of `r` (which must be a valid scalar value).
void AppendRune(std::string& out, char32_t r);

}  // namespace fernwick::base
