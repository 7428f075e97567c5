/*
 * Turns bytes into unpadded URL-safe Base64 text and back. The strict decoder runs the lenient one
 * and then adds a check on the last character, so both share one alphabet and one length rule.
 * Value inverts kAlphabet by hand, so the two must change together.
 */
#include "base/base64.h"

#include <utility>

namespace fernwick::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds up to the exact unpadded length: 1 byte gives (4 + 2) / 3 = 2 characters, 2 bytes give
  // 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::size_t> Base64UrlDecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc is never masked: old bits shift out at the top, and only the lowest `bits` ones, at most 6
  // after each turn, are still to be written.
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = Value(text[i]);
    if (v < 0) return std::unexpected(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone sextet at the end of a group of four encodes no whole byte.
  if (text.size() % 4 == 1) return std::unexpected(text.size() - 1);
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  auto out = Base64UrlDecodeLenient(text);
  if (!out) return std::nullopt;
  // Leftover bits must be zero, as a canonical encoder leaves them.
  const int leftover = text.size() % 4 == 2 ? 4 : text.size() % 4 == 3 ? 2 : 0;
  // "QQ" decodes to "A": Q is 16, and 16 & 15 is 0. "QR" ends in 17, and 17 & 15 is 1, so it is
  // refused.
  if (leftover != 0 && (Value(text.back()) & ((1 << leftover) - 1)) != 0) return std::nullopt;
  return std::move(*out);
}

}  // namespace fernwick::base
