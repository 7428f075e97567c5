/*
 * Decides whether a configured base address is accepted. Control characters are refused first,
 * then an empty or https address passes, and an http address passes only if its authority part
 * names this machine.
 */
#include "server/cloud_base.h"

#include <cstddef>

#include "base/ascii.h"
#include "base/loopback.h"

namespace fernwick::server {
namespace {

// "host" or "host:port", nothing else (no user information, no escapes).
bool IsLoopbackAuthority(std::string_view authority) {
  std::string_view host = authority;
  // A trailing ']' means a bracketed address without a port, such as "[::1]", whose last colon
  // belongs to the address. "[::1]:8080" is split into "[::1]" and "8080".
  if (const std::size_t colon = authority.rfind(':');
      colon != authority.npos && !authority.ends_with(']')) {
    if (!base::IsPlainNumber(authority.substr(colon + 1), 5, 65535)) return false;
    host = authority.substr(0, colon);
  }
  return base::IsLoopbackHost(host);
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
