// URL-safe Base64 (RFC 4648 section 5) without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fernwick::base {

std::string Base64UrlEncode(std::string_view bytes);

// nullopt when `text` holds a character outside the alphabet, padding, or a
// length that no encoding produces.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace fernwick::base
