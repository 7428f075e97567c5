// The update manifest that the maker publishes, and the rule for the
// addresses the updater fetches from.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fernwick::updater {

inline constexpr std::chrono::seconds kManifestTimeout{30};
// Only this much of a manifest reply is read.
inline constexpr std::size_t kMaxManifestBytes = 1'048'576;

// "update manifest returned HTTP %d" carries this detail.
struct ManifestStatus {
  int status = 0;
};
// "cannot parse update manifest: %v"
inline constexpr base::ErrorCode kCannotParseManifest{"cannot parse update manifest"};
// "update manifest is missing version, url or sha256", or a version that
// cannot be part of a file name.
inline constexpr base::ErrorCode kInvalidManifest{"invalid update manifest"};
// An address that is neither https nor plain http on this machine.
inline constexpr base::ErrorCode kInsecureURL{"insecure URL"};

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Notes;  // read, not used
};

// Values from the manifest in messages and log lines are cut to this many
// characters (a manifest may hold a text of a mebibyte).
inline constexpr size_t kMaxShownCharacters = 200;

// `value` as messages show it: whole when it has at most
// kMaxShownCharacters characters, else cut there and ended with "…".
std::string shown(std::string_view value);

// Refuses `url` unless it is https, or http to a loopback host ("localhost",
// "[::1]", or 127.0.0.0/8 written as four plain decimal numbers): the digest that vouches for the
// installer is only as trustworthy as the connection it came over. `what` names the address in the
// message ("update manifest URL"). Carries kInsecureURL.
base::Status checkTransport(std::string_view what, std::string_view url);

// Decodes manifest bytes: the first JSON value in `body` (what follows it is
// ignored), member names matched without regard to case, unknown members
// ignored, texts read leniently; then the required members and the
// version's use in a file name (no \\, /, :, NUL or "..") are checked.
base::Result<Manifest> parseManifest(std::string_view body);

// GETs `url` (30 s overall) and gives the manifest it holds. A failure to
// get a reply is returned as the HTTP client gave it; a body that breaks off
// before its first JSON value is complete is kCannotParseManifest.
base::Result<Manifest> fetchManifest(const std::string& url);

}  // namespace fernwick::updater
