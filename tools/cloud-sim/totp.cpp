/*
 * Turns a key and a time step into a one-time code, and decodes Base32 text into key bytes. The
 * output of DecodeBase32 can go straight to TotpCode, which runs HmacSha1 over the step; that in
 * turn hashes an inner and then an outer message with Sha1. The functions share no state, so
 * separate calls do not affect one another.
 */
#include "totp.h"

#include <cstring>
#include <vector>

namespace fernwick::cloudsim {
namespace {

// n must stay between 1 and 31, because a shift by 32 is undefined; the calls here use 1, 5 and
// 30.
std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

std::array<std::uint8_t, 20> Sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<std::uint8_t> msg(data.begin(), data.end());
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The padding leaves 8 bytes for the length: a 3-byte message fills up to 56 and ends as one
  // block, while a 56-byte one runs on to 120 and ends as two.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));

  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &msg[block + static_cast<std::size_t>(i) * 4];
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
             (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f = 0, k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<std::uint8_t>(h[i] >> (24 - j * 8));
  }
  return out;
}

std::array<std::uint8_t, 20> HmacSha1(std::string_view key, std::string_view data) {
  std::string k(key);
  // A key of exactly 64 bytes is used as it is; a longer one shrinks to its 20-byte digest and is
  // then zero-filled like a short one.
  if (k.size() > 64) {
    const auto d = Sha1(k);
    k.assign(d.begin(), d.end());
  }
  k.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(data);
  const auto inner_digest = Sha1(inner);
  outer.append(inner_digest.begin(), inner_digest.end());
  return Sha1(outer);
}

std::optional<std::string> DecodeBase32(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=' || ch == ' ' || ch == '-') continue;
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    if (ch >= 'a' && ch <= 'z') v = ch - 'a';
    if (ch >= '2' && ch <= '7') v = ch - '2' + 26;
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // "MZ" gives 12 and 25, the bits 01100 11001: 0x66 goes out and two bits wait for the next
    // character. Bits still waiting at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string TotpCode(std::string_view key, std::int64_t step, int digits) {
  char counter[8];
  // The most significant byte goes first, so step 1 becomes seven zero bytes and a 1.
  for (int i = 0; i < 8; ++i)
    counter[i] = static_cast<char>(static_cast<std::uint64_t>(step) >> (56 - i * 8));
  const auto mac = HmacSha1(key, std::string_view(counter, sizeof counter));
  // The offset is at most 15, so the four bytes read end at mac[18] or earlier, inside the 20-byte
  // digest.
  const int offset = mac[19] & 0x0F;
  const std::uint32_t binary =
      (std::uint32_t{mac[offset] & 0x7Fu} << 24) | (std::uint32_t{mac[offset + 1]} << 16) |
      (std::uint32_t{mac[offset + 2]} << 8) | std::uint32_t{mac[offset + 3]};
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  // to_string drops leading zeros, so a remainder of 42 with six digits needs four of them put
  // back: "000042".
  std::string code = std::to_string(binary % modulus);
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

}  // namespace fernwick::cloudsim
