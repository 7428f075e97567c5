/*
 * Turns the host and port of a query into a Tally address, or answers 400 itself. When
 * tallyAddressParams gives nothing, the reply has already been written and the caller must only
 * return. The port is checked before the host, so a query with both wrong reports the port.
 */
#include "server/query.h"

#include <utility>

#include "base/format.h"
#include "config/config.h"
#include "web/reply.h"

namespace fernwick::server {

std::string tallyHostParam(const web::Request& r) {
  std::string host = r.Query("host").value_or("");
  if (host.empty()) return kDefaultTallyHost;
  return host;
}

bool validTallyHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    // Checks characters, not shape: brackets and colons let "[::1]" through, while "/", "@", "?"
    // and "#" are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::optional<int> tallyPortParam(const web::Request& r, std::string& text) {
  // Set before any check, so that the caller can quote the raw value when the port is refused.
  text = r.Query("port").value_or("");
  if (text.empty()) return config::kDefaultTallyPort;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  // "+9000" gives 9000, while "0", "-0" and "-5" all end here.
  if (negative || value < 1) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<TallyAddress> tallyAddressParams(const web::Request& r, web::ResponseWriter& w) {
  std::string host = tallyHostParam(r);
  std::string port_text;
  const std::optional<int> port = tallyPortParam(r, port_text);
  if (!port) {
    web::writeJSONErr(w, 400, base::Sprintf("invalid port %q", port_text));
    return std::nullopt;
  }
  if (!validTallyHost(host)) {
    web::writeJSONErr(w, 400, base::Sprintf("invalid host %q", host));
    return std::nullopt;
  }
  return TallyAddress{std::move(host), *port};
}

}  // namespace fernwick::server
