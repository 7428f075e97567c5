/*
 * Writes a digest as lowercase hex text.
 */
#include "platform/crypto.h"

namespace fernwick::platform {

std::string HexLower(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // High nibble first, so 0x0A gives "0a", keeping the zero.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace fernwick::platform
