// What the resource tests of the programs share: a built executable read back
// as Windows sees it, and the checks that every program's resources pass.
// Windows only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/windows_inspect.h"

namespace fernwick::testing {

// `relative` below the build folder (FERNWICK_BINARY_DIR, else the working
// folder).
std::filesystem::path BuiltFile(const std::filesystem::path& relative);

// Reads the resources of one executable before each test. A program's test
// derives from it and names the executable and its version strings.
class ExecutableResourcesTest : public ::testing::Test {
 protected:
  // `exe` carries `strings` in its version block, in this order.
  ExecutableResourcesTest(std::filesystem::path exe, std::vector<platform::VersionString> strings);

  void SetUp() override;

  // Both fixed versions are `version` and the strings are those named above.
  void ExpectVersionBlock(std::string_view version) const;
  // Icon groups 1 (the file icon) and 32512 (the application icon), each of
  // six PNG-compressed images from 16 to 256 pixels.
  void ExpectIconGroupsOfSixPngImages() const;
  // The manifest holds each of `parts`, and what every program of ours asks
  // for: no elevation, Windows 7 to 11, per-monitor DPI and long paths.
  void ExpectManifestHolds(std::initializer_list<std::string_view> parts) const;

  platform::ExecutableResources res_;

 private:
  std::filesystem::path exe_;
  std::vector<platform::VersionString> strings_;
};

}  // namespace fernwick::testing
