// SHA-256 and HMAC-SHA-256 from the operating system's crypto library
// (OpenSSL libcrypto on Linux, BCrypt on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace fernwick::platform {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data);

// A SHA-256 computed over data given in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void Update(std::string_view data);
  // The digest of everything given so far. Call once.
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HMAC-SHA-256 computed over data given in pieces.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();

  void Update(std::string_view data);
  // The MAC of everything given so far. Call once.
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(const Digest& digest);

}  // namespace fernwick::platform
