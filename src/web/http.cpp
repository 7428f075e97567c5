/*
 * Case-insensitive header fields, query lookup and percent-decoding for the local API. Query scans
 * the raw query afresh at each call and decodes through PercentDecode, so no parsed form is kept
 * that could go stale.
 */
#include "web/http.h"

#include <algorithm>

#include "base/ascii.h"

namespace fernwick::web {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The view points into the stored field, so it must not be used after a later Set, Add or
    // Remove.
    if (base::EqualFoldAscii(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

int Headers::Count(std::string_view name) const {
  return static_cast<int>(std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) {
    return base::EqualFoldAscii(f.first, name);
  }));
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing first leaves a single field of that name, which moves to the end of the order.
  Remove(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldAscii(f.first, name); });
}

std::string Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(std::string(name));
  return it == PathValues.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == rest.npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // Keys are compared decoded, so "a%62=1" is found as "ab"; a key that cannot be decoded is
    // passed over.
    if (!key || *key != name) continue;
    if (eq == pair.npos) return std::string();
    auto value = PercentDecode(pair.substr(eq + 1), true);
    // A malformed value does not end the search: "a=%zz&a=1" gives "1" for "a".
    if (value) return value;
  }
  return std::nullopt;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" passes and becomes 4 *
      // 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace fernwick::web
