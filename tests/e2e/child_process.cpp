/*
 * Turns a failed start into a non-fatal test failure: the object is still returned, so a caller
 * that needs a running process must check it before going on.
 */
#include "e2e/child_process.h"

#include <gtest/gtest.h>

#include <utility>

#include "testing/temp_dir.h"

namespace fernwick::e2e {

Sim StartSim(const std::filesystem::path& dir, const std::string& name,
             std::vector<std::string> argv) {
  Sim s = harness::StartSim(dir, name, std::move(argv));
  EXPECT_GT(s.port, 0) << name << " did not start";
  return s;
}

Console StartConsole(const std::string& agent, const std::filesystem::path& dir, int port) {
  Console c = harness::StartConsole(agent, dir, port);
  // The error file is read just when this expectation fails.
  EXPECT_TRUE(c.up) << "the agent did not answer /ping: "
                    << testing::ReadFileForTest(dir / "agent.err");
  return c;
}

}  // namespace fernwick::e2e
