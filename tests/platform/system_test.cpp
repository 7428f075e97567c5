/*
 * Exercises the platform queries against the running test process itself: its data directory, its
 * executable path, a formatted local time and whether a service manager started it. Tests that
 * change the process's surroundings put them back, since later tests share the process.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "testing/temp_dir.h"

namespace fernwick::platform {
namespace {

TEST(SystemTest, DataDirHonoursTheTestOverrideFirst) {
  const std::filesystem::path normal = DataDir();
#ifdef _WIN32
  EXPECT_EQ(normal, std::filesystem::path(LR"(C:\ProgramData\Norvane\Fernwick)"));
#endif
  {
    fernwick::testing::ScopedDataDir scoped;
    EXPECT_EQ(DataDir(), scoped.path());
  }
  // The override must end with its scope, or later tests would see the temporary directory.
  EXPECT_EQ(DataDir(), normal);
}

TEST(SystemTest, ExecutablePathIsThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
  EXPECT_EQ(path->stem().string(), "platform_system_test");
}

TEST(SystemTest, LocalTimeStampHasTheLogFormat) {
  // 2024-02-29 23:59:58 UTC: whatever the zone, the seconds stay.
  const auto t = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{23} +
                 std::chrono::minutes{59} + std::chrono::seconds{58};
  const std::string stamp = LocalTimeStamp(t);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:58)"))) << stamp;
  // The zone can move the date: at UTC+1 this instant is 00:59:58 on 1 March, at UTC-1 it is
  // 22:59:58 on 29 February.
  EXPECT_TRUE(stamp.starts_with("2024-02-29") || stamp.starts_with("2024-03-01") ||
              stamp.starts_with("2024-02-28"))
      << stamp;
}

TEST(SystemTest, ATestRunIsNotAService) {
  auto started = StartedByServiceManager();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
#ifdef _WIN32
  EXPECT_FALSE(*started);
#else
  // systemd marks the processes of its units; the mark decides.
  const char* had = std::getenv("INVOCATION_ID");
  // Copied now because setenv may invalidate the pointer getenv gave; had is later only compared
  // with null.
  const std::string previous = had != nullptr ? had : "";
  setenv("INVOCATION_ID", "0123456789abcdef", 1);
  EXPECT_TRUE(StartedByServiceManager().value());
  unsetenv("INVOCATION_ID");
  EXPECT_FALSE(StartedByServiceManager().value());
  if (had != nullptr) setenv("INVOCATION_ID", previous.c_str(), 1);
#endif
}

}  // namespace
}  // namespace fernwick::platform
