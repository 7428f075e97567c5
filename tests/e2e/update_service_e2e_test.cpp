// The self-updater in the running service on Linux: the agent is started as
// systemd starts its unit (INVOCATION_ID, STATE_DIRECTORY), with the API on
// a free port and the updater's first wait shortened, against a manifest
// server on loopback whose installer is a small script that records its
// arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "e2e/child_process.h"
#include "e2e/programs.h"
#include "platform/crypto.h"
#include "pusher/test_http_server.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFileForTest;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

const std::string& kAgent = kAgentTesting;

template <class Pred>
bool WaitFor(std::chrono::milliseconds limit, Pred pred) {
  return testing::PollUntil(limit, 20ms, pred);
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  UpdateServiceTest()
      : installer_("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (scratch_.path() / "ran").string() +
                   "'\n"),
        server_([this](const TestRequest& r) {
          if (r.target == "/latest.json") {
            return TestReply{.body = R"({"version":"1.16.1","url":")" +
                                     server_.Url("/NorvaneFernwickSetup-1.16.1.run") +
                                     R"(","sha256":")" +
                                     platform::HexLower(platform::Sha256(installer_)) + R"("})"};
          }
          return TestReply{.body = installer_, .content_type = "application/octet-stream"};
        }) {}

  // Writes the settings, then starts the agent as the service manager would.
  std::unique_ptr<ChildProcess> StartService(bool auto_update) {
    config::Config cfg = config::Default();
    cfg.AutoUpdate = auto_update;
    cfg.UpdateURL = server_.Url("/latest.json");
    EXPECT_TRUE(config::Save(cfg));
    return harness::StartService(
        kAgent, scratch_.path(), FreePort(),
        {{"FERNWICK_TEST_UPDATE_DELAY_MS", "300"}, {"FERNWICK_TEST_UPDATE_INTERVAL_MS", "400"}});
  }

  std::string Log() const { return ReadFileForTest(data_.path() / "fernwick.log"); }

  TempDir scratch_;
  testing::ScopedDataDir data_;
  std::string installer_;
  TestHttpServer server_;
};

TEST_F(UpdateServiceTest, FirstCheckAfterTheDelayStartsTheVerifiedInstaller) {
  auto agent = StartService(true);
  ASSERT_TRUE(
      WaitFor(20s, [&] { return Log().find("service reported Running") != std::string::npos; }))
      << Log() << ReadFileForTest(scratch_.path() / "err");
  ASSERT_TRUE(WaitFor(20s, [&] { return !ReadFileForTest(scratch_.path() / "ran").empty(); }))
      << Log();
  EXPECT_EQ(ReadFileForTest(scratch_.path() / "ran").substr(0, 3), "/S\n");
  agent->Stop();

  // Every line of the check, in order, after the service reported running.
  const std::string log = Log();
  size_t at = log.find("service reported Running");
  for (const std::string& line :
       {std::string("update: 1.16.1 available (running 1.16.0)"),
        "update: downloaded NorvaneFernwickSetup-1.16.1.exe (" + std::to_string(installer_.size()) +
            " bytes, sha256 verified)",
        std::string("update: launching installer silently — the service will restart")}) {
    const size_t next = log.find("] " + line + "\n", at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << log;
    at = next;
  }
  const fs::path stored = data_.path() / "updates" / "NorvaneFernwickSetup-1.16.1.exe";
  EXPECT_EQ(ReadFileForTest(stored), installer_);
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(stored.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UpdateServiceTest, SwitchedOffNothingHappensAndNothingIsLogged) {
  auto agent = StartService(false);
  ASSERT_TRUE(WaitFor(20s, [&] {
    return Log().find("service reported Running") != std::string::npos;
  })) << Log();
  std::this_thread::sleep_for(1500ms);  // the first wait and more than two intervals
  agent->Stop();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(Log().find("update:"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(data_.path() / "updates"));
}

}  // namespace
}  // namespace fernwick::e2e
