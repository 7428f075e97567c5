#include "server/query.h"

#include "config/config.h"

namespace fernwick::server {

std::string tallyHostParam(const web::Request& r) {
  std::string host = r.Query("host").value_or("");
  if (host.empty()) return kDefaultTallyHost;
  return host;
}

bool validTallyHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::optional<int> tallyPortParam(const web::Request& r, std::string& text) {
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
  if (negative || value < 1) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace fernwick::server
