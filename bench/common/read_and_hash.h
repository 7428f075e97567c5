// The yardstick of the store benchmarks: how long it takes to read a file
// whole and take its SHA-256, the least any loader of it could spend.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/crypto.h"
#include "platform/files.h"

namespace fernwick::bench {

// Seconds to read `path` whole and hash it; nullopt when it cannot be read.
inline std::optional<double> ReadAndHashSeconds(const std::filesystem::path& path) {
  const auto start = std::chrono::steady_clock::now();
  auto data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  (void)platform::Sha256(*data);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace fernwick::bench
