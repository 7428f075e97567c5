/*
 * Reads the version block, icon groups and manifest of a built Windows program and compares them
 * with what a derived test expects. The constructor keeps the path and the expected strings, SetUp
 * fills res_ from the file before each test, and the Expect methods look only at res_, so they
 * depend on SetUp having succeeded. The manifest is searched as plain text.
 */
#include "testing/executable_resources.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace fernwick::testing {
namespace {

// What the manifest of every program of ours asks for: no elevation, Windows
// 7 to 11, per-monitor DPI awareness and long paths.
constexpr std::string_view kEveryManifest[] = {
    R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
    ">true/pm</dpiAware>",
    ">true</longPathAware>",
};

}  // namespace

std::filesystem::path BuiltFile(const std::filesystem::path& relative) {
  const char* dir = std::getenv("FERNWICK_BINARY_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / relative;
}

ExecutableResourcesTest::ExecutableResourcesTest(std::filesystem::path exe,
                                                 std::vector<platform::VersionString> strings)
    : exe_(std::move(exe)), strings_(std::move(strings)) {}

void ExecutableResourcesTest::SetUp() {
  std::vector<std::string> names;
  // Only the names go to the reader; the expected values are kept back for ExpectVersionBlock to
  // compare.
  for (const auto& s : strings_) names.push_back(s.name);
  auto read = platform::ReadExecutableResources(exe_, names);
  // A fatal failure here makes the test framework skip the test body, so no check runs on an empty
  // res_.
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  res_ = std::move(*read);
}

void ExecutableResourcesTest::ExpectVersionBlock(std::string_view version) const {
  EXPECT_EQ(res_.file_version, version);
  EXPECT_EQ(res_.product_version, version);
  // The sizes must agree before the loop, which indexes both lists by the same position; order
  // therefore counts.
  ASSERT_EQ(res_.strings.size(), strings_.size());
  for (std::size_t i = 0; i < strings_.size(); ++i) {
    EXPECT_EQ(res_.strings[i].name, strings_[i].name);
    EXPECT_EQ(res_.strings[i].value, strings_[i].value) << strings_[i].name;
  }
}

void ExecutableResourcesTest::ExpectIconGroupsOfSixPngImages() const {
  ASSERT_EQ(res_.icon_groups.size(), 2u);
  EXPECT_EQ(res_.icon_groups[0].id, 1);
  EXPECT_EQ(res_.icon_groups[1].id, 32512);
  for (const platform::IconGroup& g : res_.icon_groups) {
    EXPECT_EQ(g.sizes, (std::vector<int>{16, 32, 48, 64, 128, 256})) << g.id;
    EXPECT_TRUE(g.all_png) << g.id;
  }
}

void ExecutableResourcesTest::ExpectManifestHolds(
    std::initializer_list<std::string_view> parts) const {
  for (std::string_view want : parts) {
    // A plain substring search: spacing and attribute order in the manifest must match exactly.
    EXPECT_NE(res_.manifest.find(want), std::string::npos) << want;
  }
  for (std::string_view want : kEveryManifest) {
    EXPECT_NE(res_.manifest.find(want), std::string::npos) << want;
  }
}

}  // namespace fernwick::testing
