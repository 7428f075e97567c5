#include "server/cloud_base.h"

#include <cstddef>

#include "base/ascii.h"

namespace fernwick::server {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to `max_digits` digits, "0" or without a leading
// zero, no greater than `max`.
bool IsPlainNumber(std::string_view s, std::size_t max_digits, int max) {
  if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return false;
  int value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

bool IsLoopbackIPv4(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = host.find('.');
    if ((dot == host.npos) != (part == 3)) return false;
    const std::string_view number = host.substr(0, dot);
    if (!IsPlainNumber(number, 3, 255) || (part == 0 && number != "127")) return false;
    host.remove_prefix(dot == host.npos ? host.size() : dot + 1);
  }
  return true;
}

// "host" or "host:port", nothing else (no user information, no escapes).
bool IsLoopbackAuthority(std::string_view authority) {
  std::string_view host = authority;
  if (const std::size_t colon = authority.rfind(':');
      colon != authority.npos && !authority.ends_with(']')) {
    if (!IsPlainNumber(authority.substr(colon + 1), 5, 65535)) return false;
    host = authority.substr(0, colon);
  }
  return base::EqualFoldAscii(host, "localhost") || host == "[::1]" || IsLoopbackIPv4(host);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

base::Status checkCloudAPIBase(std::string_view base) {
  for (char ch : base) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return base::Fail("cloud_api_base in config.json contains a control character");
    }
  }
  if (base.empty() || StartsWithFold(base, "https://")) return {};
  if (StartsWithFold(base, "http://")) {
    std::string_view authority = base.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (IsLoopbackAuthority(authority)) return {};
  }
  return base::Fail(
      "cloud_api_base in config.json is refused: it must be https, or http to this machine");
}

}  // namespace fernwick::server
