// Letter-case helpers for ASCII text (names, keys and tags of our formats).
#pragma once

#include <cstddef>
#include <string_view>

namespace fernwick::base {

// Whether `a` and `b` are equal when A–Z and a–z are taken as the same.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace fernwick::base
