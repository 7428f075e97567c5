/*
 * Runs real programs through the platform's own shell to check what RunHidden gives back, and
 * claims a session name repeatedly to check that only the first claim finds it free.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace fernwick::platform {
namespace {

#ifdef _WIN32
const std::vector<std::string> kTalkAndFail = {"cmd", "/c",
                                               "echo to out&& echo to err 1>&2&& exit 3"};
const std::vector<std::string> kSucceed = {"cmd", "/c", "exit 0"};
#else
const std::vector<std::string> kTalkAndFail = {"sh", "-c", "echo to out; echo to err >&2; exit 3"};
const std::vector<std::string> kSucceed = {"sh", "-c", "exit 0"};
#endif

TEST(RunHiddenTest, CollectsBothOutputsAndTheExitCode) {
  auto run = RunHidden(kTalkAndFail);
  ASSERT_TRUE(run) << run.error().Message();
  // A program that ran and failed is still a result; only one that could not start is an error.
  EXPECT_EQ(run->exit_code, 3);
  // Searched for, not compared whole, so line ends and the order of the two streams do not matter.
  EXPECT_NE(run->output.find("to out"), std::string::npos) << run->output;
  EXPECT_NE(run->output.find("to err"), std::string::npos) << run->output;

  auto ok = RunHidden(kSucceed);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->output, "");
}

TEST(RunHiddenTest, AProgramThatCannotStartIsAnError) {
  auto run = RunHidden({"fernwick-no-such-program-here", "x"});
  ASSERT_FALSE(run);
  EXPECT_FALSE(run.error().Message().empty());
}

TEST(SessionNameTakenTest, SecondClaimSeesTheFirst) {
  // Random, so that a test running at the same time does not hold the name.
  const std::string name = "FernwickTest" + std::to_string(std::random_device{}());
  // Asking also claims the name, so the order of these calls matters.
  EXPECT_FALSE(SessionNameTaken(name));
  EXPECT_TRUE(SessionNameTaken(name));
  EXPECT_TRUE(SessionNameTaken(name));
}

}  // namespace
}  // namespace fernwick::platform
