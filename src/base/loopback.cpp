/*
 * Decides by text alone, with no name lookup, whether a URL host is this machine: two fixed
 * spellings, or four dotted parts checked one at a time.
 */
#include "base/loopback.h"

#include "base/ascii.h"

namespace fernwick::base {
namespace {

bool IsLoopbackIPv4(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = host.find('.');
    // A dot must be missing after the fourth part and only there: "127.1" fails at its second
    // part, "127.0.0.1.evil" at its fourth.
    if ((dot == host.npos) != (part == 3)) return false;
    const std::string_view number = host.substr(0, dot);
    if (!IsPlainNumber(number, 3, 255) || (part == 0 && number != "127")) return false;
    host.remove_prefix(dot == host.npos ? host.size() : dot + 1);
  }
  return true;
}

}  // namespace

bool IsPlainNumber(std::string_view s, std::size_t max_digits, int max) {
  if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return false;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

bool IsLoopbackHost(std::string_view host) {
  return EqualFoldAscii(host, "localhost") || host == "[::1]" || IsLoopbackIPv4(host);
}

}  // namespace fernwick::base
