// Helpers for the tests that start the stand-in installer.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace fernwick::updater {

// The bytes of the stand-in installer program built beside the tests, or
// "" when FERNWICK_FAKE_INSTALLER does not name it.
inline std::string FakeInstallerBytes() {
  const char* path = std::getenv("FERNWICK_FAKE_INSTALLER");
  return path == nullptr ? std::string() : testing::ReadFileForTest(path);
}

// The content of `file` once it has some (up to 20 s), else "".
inline std::string WaitForFileContent(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string content = testing::ReadFileForTest(file);
    if (!content.empty() && content.back() == '\n') return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace fernwick::updater
