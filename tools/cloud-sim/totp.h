// Time-based one-time passwords as authenticator apps make them (RFC 6238
// over RFC 4226): HMAC-SHA-1, 6 digits, 30-second steps from the Unix epoch.
// Self-contained, so the stand-in needs nothing beyond the C++ library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick::cloudsim {

inline constexpr std::int64_t kTotpStepSeconds = 30;

std::array<std::uint8_t, 20> Sha1(std::string_view data);
std::array<std::uint8_t, 20> HmacSha1(std::string_view key, std::string_view data);

// The key bytes of an RFC 4648 Base32 secret (upper or lower case, "="
// padding, spaces and hyphens ignored), or nothing when it is not Base32.
std::optional<std::string> DecodeBase32(std::string_view text);

// The code of time step `step` (Unix seconds / 30) with `digits` digits,
// zero-padded.
std::string TotpCode(std::string_view key, std::int64_t step, int digits = 6);

// The step of Unix time `unix_seconds`.
inline std::int64_t TotpStep(std::int64_t unix_seconds) { return unix_seconds / kTotpStepSeconds; }

}  // namespace fernwick::cloudsim
