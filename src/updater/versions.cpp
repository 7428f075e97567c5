/*
 * Orders version texts by number, not by letter: Numbers turns each text into a list and
 * compareVersions walks both lists to the first difference.
 */
#include "updater/versions.h"

#include <charconv>
#include <vector>

namespace fernwick::updater {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The digit check comes first because from_chars alone would accept a leading minus sign; this
// keeps values at or above 0.
std::int64_t PartValue(std::string_view part) {
  if (part.empty()) return 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;  // out of range
  return value;
}

// " v1.17.0-beta" becomes 1, 17, 0, so a pre-release equals its release. An empty text still
// yields one 0.
std::vector<std::int64_t> Numbers(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::int64_t> numbers;
  for (;;) {
    const size_t dot = text.find('.');
    numbers.push_back(PartValue(text.substr(0, dot)));
    if (dot == text.npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

// "1.10" against "1.9" gives 10 - 9 = 1, and "2" equals "2.0.0".
std::int64_t compareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::int64_t> x = Numbers(a);
  const std::vector<std::int64_t> y = Numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::int64_t p = i < x.size() ? x[i] : 0;
    const std::int64_t q = i < y.size() ? y[i] : 0;
    // Both are at least 0, so the difference cannot overflow.
    if (p != q) return p - q;
  }
  return 0;
}

}  // namespace fernwick::updater
