/*
 * Starts this same test binary again as a child process and checks its exit code, output files and
 * running state. Self builds the command line with a filter naming one ProcessChild test, and an
 * environment variable set by the parent lets that test run; without it, the child tests skip
 * themselves. The variable must be set before Process::Start, so that the child inherits it.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system.h"
#include "testing/temp_dir.h"

namespace fernwick::platform {
namespace {

// The child's side: this binary started again with a filter that selects one
// of these, and an argument the normal run never has.
bool IsChild() { return std::getenv("FERNWICK_PROCESS_TEST_CHILD") != nullptr; }

TEST(ProcessChild, WritesAndExits) {
  if (!IsChild()) GTEST_SKIP() << "runs only as a child";
  std::fputs("to standard output", stdout);
  std::fputs("to standard error", stderr);
  // _Exit does not flush the streams, so this must come first. Leaving that way also skips the
  // rest of the test runner.
  std::fflush(nullptr);
  std::_Exit(7);
}

TEST(ProcessChild, Waits) {
  if (!IsChild()) GTEST_SKIP() << "runs only as a child";
  // The result is ignored, so even an end of input does not end the child.
  for (;;) std::getchar();  // until killed
}

std::vector<std::string> Self(const char* filter) {
  return {ExecutablePath().value().string(), std::string("--gtest_filter=") + filter};
}

TEST(ProcessTest, RunsAChildWithItsOutputInFiles) {
  testing::TempDir dir;
  testing::ScopedEnv child("FERNWICK_PROCESS_TEST_CHILD", "1");
  auto p = Process::Start(Self("ProcessChild.WritesAndExits"),
                          {.stdout_path = dir.path() / "out", .stderr_path = dir.path() / "err"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GT(p->Id(), 0);
  EXPECT_EQ(p->Wait(), 7);
  // Waiting again must give the same code, although the child has already been collected.
  EXPECT_EQ(p->Wait(), 7);
  // Searched for rather than compared whole, because the test runner also prints to standard
  // output.
  EXPECT_NE(testing::ReadFileForTest(dir.path() / "out").find("to standard output"),
            std::string::npos);
  EXPECT_EQ(testing::ReadFileForTest(dir.path() / "err"), "to standard error");
}

TEST(ProcessTest, KillEndsARunningChild) {
  testing::TempDir dir;
  testing::ScopedEnv child("FERNWICK_PROCESS_TEST_CHILD", "1");
  auto p = Process::Start(Self("ProcessChild.Waits"), {.stdout_path = dir.path() / "out"});
  ASSERT_TRUE(p) << p.error().Message();
  p->Kill();
  EXPECT_NE(p->Wait(), 0);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  testing::TempDir dir;
  auto p = Process::Start({(dir.path() / "no-such-program").string()});
  EXPECT_FALSE(p);
}

TEST(ProcessTest, ProcessRunningTellsARunningChildFromAnEndedOne) {
  testing::TempDir dir;
  testing::ScopedEnv child("FERNWICK_PROCESS_TEST_CHILD", "1");
  auto p = Process::Start(Self("ProcessChild.Waits"), {.stdout_path = dir.path() / "out"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(ProcessRunning(p->Id()));
  p->Kill();
  // Kill alone does not mean that the process is gone; on POSIX an ended child keeps its id until
  // it is waited for.
  p->Wait();
  EXPECT_FALSE(ProcessRunning(p->Id()));
  // Not ids of a single process: POSIX kill gives 0 and -1 a group meaning, and 1 << 40 cut to 32
  // bits would become 0.
  for (std::int64_t none : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40})
    EXPECT_FALSE(ProcessRunning(none)) << none;
}

TEST(ProcessTest, MemoryFiguresAreSane) {
  EXPECT_GT(ResidentBytes(), 0u);
  // The two figures are read at different moments, so half leaves some slack.
  EXPECT_GE(PeakResidentBytes(), ResidentBytes() / 2);
}

}  // namespace
}  // namespace fernwick::platform
