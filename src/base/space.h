// White space by the Unicode definition (the White_Space property), for
// trimming what people type and for telling whether text starts with it.
#pragma once

#include <string_view>

namespace fernwick::base {

// Tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool IsSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Whether the first character of `s` is white space (false for "" and for
// a first byte that is not valid UTF-8).
bool StartsWithSpace(std::string_view s);

// `s` without the white space at both ends. Bytes that are not valid UTF-8
// are never trimmed.
std::string_view TrimSpace(std::string_view s);

}  // namespace fernwick::base
