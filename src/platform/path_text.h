// A path as the UTF-8 text our messages carry, whatever the system's own
// encoding of it.
#pragma once

#include <filesystem>
#include <string>

namespace fernwick::platform {

inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace fernwick::platform
