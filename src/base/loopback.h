// Whether a URL's host names this machine, written so that no resolver can
// read it otherwise: the rule behind "plain http only to this machine".
#pragma once

#include <cstddef>
#include <string_view>

namespace fernwick::base {

// True for "localhost" (any case), "[::1]", and a dotted IPv4 loopback
// address written plainly: four decimal parts up to 255 without leading
// zeros, the first 127. Anything else (127.0.0.1.evil, 127.1, 127.0.0.08) is
// a name that DNS may answer for, and false.
bool IsLoopbackHost(std::string_view host);

// A decimal number of 1 to `max_digits` digits, "0" or without a leading
// zero, no greater than `max` (a port, a part of an IPv4 address).
bool IsPlainNumber(std::string_view s, std::size_t max_digits, int max);

}  // namespace fernwick::base
