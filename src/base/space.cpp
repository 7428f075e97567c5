#include "base/space.h"

#include <cstddef>

#include "base/utf8.h"

namespace fernwick::base {
namespace {

// The character that ends just before `end`, with its length; invalid when
// the bytes there are not one whole UTF-8 sequence.
DecodedRune LastRune(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  DecodedRune d = DecodeRune(s, start);
  if (start + d.size != end) return {kReplacementChar, 1, false};
  return d;
}

}  // namespace

bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const DecodedRune d = DecodeRune(s, 0);
  return d.valid && IsSpace(d.rune);
}

std::string_view TrimSpace(std::string_view s) {
  // A byte below 0x80 is a character of its own, so ASCII, the common case
  // at both ends, needs no decoding.
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::size_t begin = 0;
  while (begin < s.size()) {
    if (ascii(s[begin])) {
      if (!IsSpace(static_cast<unsigned char>(s[begin]))) break;
      ++begin;
      continue;
    }
    const DecodedRune d = DecodeRune(s, begin);
    if (!d.valid || !IsSpace(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    if (ascii(s[end - 1])) {
      if (!IsSpace(static_cast<unsigned char>(s[end - 1]))) break;
      --end;
      continue;
    }
    const DecodedRune d = LastRune(s, end);
    if (!d.valid || !IsSpace(d.rune)) break;
    end -= d.size;
  }
  return s.substr(begin, end - begin);
}

}  // namespace fernwick::base
