// The resources built into fernwick-tray.exe, read back as Windows sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/windows_inspect.h"

namespace fernwick::platform {
namespace {

std::filesystem::path TrayExe() {
  const char* dir = std::getenv("FERNWICK_BINARY_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / "apps" / "tray" / "fernwick-tray.exe";
}

const std::vector<VersionString> kWantStrings = {
    {"CompanyName", "Norvane"},
    {"FileDescription", "Norvane Fernwick"},
    {"ProductName", "Norvane Fernwick"},
    {"FileVersion", "1.16.0"},
    {"ProductVersion", "1.16.0"},
    {"InternalName", "fernwick-tray"},
    {"OriginalFilename", "fernwick-tray.exe"},
    {"Comments", "Shows sync status for Norvane Fernwick in the notification area."},
};

class TrayResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> names;
    for (const auto& s : kWantStrings) names.push_back(s.name);
    auto read = ReadExecutableResources(TrayExe(), names);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    res_ = std::move(*read);
  }
  ExecutableResources res_;
};

TEST_F(TrayResourcesTest, VersionBlockCarriesTheProductStrings) {
  EXPECT_EQ(res_.file_version, "1.16.0.0");
  EXPECT_EQ(res_.product_version, "1.16.0.0");
  ASSERT_EQ(res_.strings.size(), kWantStrings.size());
  for (std::size_t i = 0; i < kWantStrings.size(); ++i) {
    EXPECT_EQ(res_.strings[i].name, kWantStrings[i].name);
    EXPECT_EQ(res_.strings[i].value, kWantStrings[i].value) << kWantStrings[i].name;
  }
}

TEST_F(TrayResourcesTest, FileIconIsTheOkIconOfSixPngImages) {
  ASSERT_EQ(res_.icon_groups.size(), 2u);
  EXPECT_EQ(res_.icon_groups[0].id, 1);
  EXPECT_EQ(res_.icon_groups[1].id, 32512);
  for (const IconGroup& g : res_.icon_groups) {
    EXPECT_EQ(g.sizes, (std::vector<int>{16, 32, 48, 64, 128, 256})) << g.id;
    EXPECT_TRUE(g.all_png) << g.id;
  }
}

TEST_F(TrayResourcesTest, ManifestAsListed) {
  const std::string& m = res_.manifest;
  for (
      const char* want : {
          R"(<assemblyIdentity type="win32" name="Norvane.Fernwick.Tray" version="1.9.0.0" processorArchitecture="amd64"/>)",
          "<description>Norvane Fernwick notification area icon</description>",
          R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
          "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
          "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
          R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="amd64")",
          ">true/pm</dpiAware>",
          ">true</longPathAware>",
      }) {
    EXPECT_NE(m.find(want), std::string::npos) << want;
  }
}

// IMAGE_OPTIONAL_HEADER.Subsystem: 2 is the Windows GUI, 3 the console.
TEST(TrayExecutableTest, IsAGuiProgram) {
  std::ifstream in(TrayExe(), std::ios::binary);
  ASSERT_TRUE(in) << TrayExe();
  auto at = [&](std::streamoff offset, int bytes) {
    in.seekg(offset);
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<unsigned>(in.get()) << (8 * i);
    return value;
  };
  ASSERT_EQ(at(0, 2), 0x5A4Du);  // "MZ"
  const unsigned pe = at(0x3C, 4);
  ASSERT_EQ(at(pe, 4), 0x4550u);  // "PE\0\0"
  const unsigned optional = pe + 24;
  EXPECT_EQ(at(optional, 2), 0x20Bu);  // PE32+
  EXPECT_EQ(at(optional + 68, 2), 2u);
}

}  // namespace
}  // namespace fernwick::platform
