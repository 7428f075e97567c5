// Query parameters shared by the endpoints that name a Tally endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace fernwick::server {

// Tally's address when the query names none.
inline constexpr char kDefaultTallyHost[] = "127.0.0.1";

// The "host" parameter as sent (not trimmed), or kDefaultTallyHost when it
// is absent or empty.
std::string tallyHostParam(const web::Request& r);

// Whether `host` can only name a host in Tally's URL: ASCII letters, digits,
// ".", "-", "_", and "[", "]" and ":" of an IPv6 literal. Anything else
// ("/", "?", "#", "@", white space...) would change what the URL points at.
bool validTallyHost(std::string_view host);

// The "port" parameter: 9000 when absent or empty; otherwise a decimal
// integer (optional sign, then digits) from 1 to 65535. Nullopt when it is
// not, with `text` set to the parameter as sent for the error message.
std::optional<int> tallyPortParam(const web::Request& r, std::string& text);

// A Tally endpoint named by the "host" and "port" parameters.
struct TallyAddress {
  std::string host;
  int port = 0;
};

// The endpoint the query names (the defaults above when it names none), or
// nullopt after answering 400 with "invalid port …" or else "invalid host …".
std::optional<TallyAddress> tallyAddressParams(const web::Request& r, web::ResponseWriter& w);

}  // namespace fernwick::server
