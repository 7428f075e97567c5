// The rule for config.json's "cloud_api_base": the sign-in sends the user's
// password to it, and every later call a bearer token, so it must be https,
// or plain http to this machine only.
#pragma once

#include <string_view>

#include "base/error.h"

namespace fernwick::server {

// Accepts an empty base (the service's own), any https URL, and an http URL
// whose host is "localhost", a dotted IPv4 loopback address written plainly
// (127.x.y.z, four decimal parts without leading zeros) or "[::1]", with at
// most a port after it. Everything else is refused, with a message naming
// what is wrong but not the URL: other schemes, other hosts, user
// information, escapes, and any control character anywhere.
base::Status checkCloudAPIBase(std::string_view base);

}  // namespace fernwick::server
