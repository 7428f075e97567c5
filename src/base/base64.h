// URL-safe Base64 (RFC 4648 section 5) without padding.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick::base {

std::string Base64UrlEncode(std::string_view bytes);

// nullopt when `text` holds a character outside the alphabet, padding, a
// length that no encoding produces, or bits after the last whole byte that
// are not zero (no encoder writes them).
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The bytes `text` encodes, or the offset of the first byte where it stops
// being an encoding: a character outside the alphabet (padding included), or
// else a last character that completes no byte. Bits after the last whole
// byte are ignored, as lenient decoders do.
std::expected<std::string, std::size_t> Base64UrlDecodeLenient(std::string_view text);

}  // namespace fernwick::base
