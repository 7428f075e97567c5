/*
 * Runs the update check against a local release server and judges it mostly by the log it leaves.
 * Settings are saved to a temporary data folder with Configure, then CheckOnce or Run picks them
 * up, fetches the manifest, compares versions and, for a newer release, downloads, verifies and
 * starts the installer. Configure must therefore come before the check. The log grows through a
 * whole test, so several tests look only at its last lines.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/version.h"
#include "config/config.h"
#include "logx/logx.h"
#include "platform/crypto.h"
#include "pusher/test_http_server.h"
#include "testing/temp_dir.h"
#include "updater/fake_installer.h"

namespace fernwick::updater {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::ReadFileForTest;
using fernwick::testing::ScopedDataDir;
using fernwick::testing::TestHttpServer;
using fernwick::testing::TestReply;
using fernwick::testing::TestRequest;

// A data folder with the log open in it and the settings given.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { logx::Init(data_.path() / "fernwick.log"); }
  // data_ is destroyed only after TearDown, so the folder still exists here. Later log lines go to
  // the other file.
  void TearDown() override { logx::Init(data_.path() / "closed.log"); }

  // CheckOnce takes only the running version, so the settings reach it through this save. A failed
  // assertion here leaves just this helper, not the calling test.
  void Configure(bool auto_update, const std::string& url) {
    config::Config cfg = config::Default();
    cfg.AutoUpdate = auto_update;
    cfg.UpdateURL = url;
    ASSERT_TRUE(config::Save(cfg));
  }

  // The log's lines without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = ReadFileForTest(data_.path() / "fernwick.log");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      // Drops everything up to the first "] ", so "[stamp] update: x" becomes "update: x". A line
      // without that mark is kept whole.
      if (auto close = line.find("] "); close != std::string::npos) line.erase(0, close + 2);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }

  ScopedDataDir data_;
};

// Serves a manifest at /latest.json and the installer at /setup.exe.
struct ReleaseServer {
  std::string version;
  std::string installer;
  std::string digest;
  // The handler captures this and reads version and digest at each request, so a test can change
  // them between checks. The object must therefore stay where it was built. As the last member,
  // the server starts after the strings exist and stops before they go.
  TestHttpServer server{[this](const TestRequest& r) {
    if (r.target == "/latest.json") {
      return TestReply{.body = R"({"version":")" + version + R"(","url":")" +
                               server.Url("/setup.exe") + R"(","sha256":")" + digest +
                               R"(","notes":"fixes"})"};
    }
    if (r.target == "/setup.exe") return TestReply{.body = installer};
    return TestReply{.status = 404};
  }};

  // The digest is taken from the installer member because bytes has been moved from by then. This
  // relies on installer being declared before digest.
  ReleaseServer(std::string v, std::string bytes)
      : version(std::move(v)),
        installer(std::move(bytes)),
        digest(platform::HexLower(platform::Sha256(installer))) {}
};

TEST_F(UpdaterTest, NewerReleaseIsDownloadedVerifiedAndStarted) {
  testing::TempDir scratch;
  const fs::path out = scratch.path() / "installer-ran";
  // Must be set before CheckOnce, since the installer inherits its environment when it is started.
  // The fake one writes its arguments to this path.
  testing::ScopedEnv env("FERNWICK_FAKE_INSTALLER_OUT", out.string());
  ReleaseServer release("1.16.1", FakeInstallerBytes());
  ASSERT_FALSE(release.installer.empty()) << "FERNWICK_FAKE_INSTALLER not set or unreadable";
  Configure(true, release.server.Url("/latest.json"));

  CheckOnce("1.16.0");

  // The installer is a separate process and may still be writing when CheckOnce returns, hence the
  // wait. Its only argument is /S.
  EXPECT_EQ(WaitForFileContent(out), "/S\n");
  // The manifest's version becomes part of the file name; parseManifest lets no slash, backslash
  // or colon through to it.
  const std::vector<std::string> want = {
      "update: 1.16.1 available (running 1.16.0)",
      "update: downloaded NorvaneFernwickSetup-1.16.1.exe (" +
          std::to_string(release.installer.size()) + " bytes, sha256 verified)",
      "update: launching installer silently — the service will restart",
  };
  EXPECT_EQ(LogLines(), want);
}

TEST_F(UpdaterTest, OutcomesAreLoggedOneLineEach) {
  ReleaseServer release("1.16.1", "installer");
  struct Case {
    std::string version;
    std::string url_path;
    std::string want_last;
  };
  // A short version or a suffix does not make a release newer: v1.16 counts as 1.16.0 and -beta is
  // ignored, yet the log shows the text as the manifest gave it.
  const Case cases[] = {
      {"1.16.0", "/latest.json", "update: already current (running 1.16.0, latest 1.16.0)"},
      {"v1.16", "/latest.json", "update: already current (running 1.16.0, latest v1.16)"},
      {"1.16.0-beta", "/latest.json",
       "update: already current (running 1.16.0, latest 1.16.0-beta)"},
      {"1.16.1", "/missing.json", "update: check skipped: update manifest returned HTTP 404"},
  };
  for (const Case& c : cases) {
    release.version = c.version;
    Configure(true, release.server.Url(c.url_path));
    CheckOnce("1.16.0");
    ASSERT_FALSE(LogLines().empty());
    EXPECT_EQ(LogLines().back(), c.want_last);
  }

  release.version = "1.17";
  // A digest that cannot match the served bytes. The check logs the new version first and then the
  // failure as its last line, so no launch line follows.
  release.digest = std::string(64, 'f');
  Configure(true, release.server.Url("/latest.json"));
  CheckOnce("1.16.0");
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "update: 1.17 available (running 1.16.0)");
  EXPECT_TRUE(lines.back().starts_with("update: download failed: checksum mismatch — expected ff"))
      << lines.back();

  Configure(true, "http://updates.example.com/latest.json");
  CheckOnce("1.16.0");
  EXPECT_EQ(LogLines().back(),
            "update: check skipped: update manifest URL uses \"http\": only https is accepted "
            "(http only on this machine)");
}

TEST_F(UpdaterTest, NothingHappensWhenSwitchedOffOrWithoutAddress) {
  ReleaseServer release("1.16.1", "installer");
  // The server offers a newer release, so a check that did run would show up both as a request and
  // in the log. Both must stay empty.
  Configure(false, release.server.Url("/latest.json"));
  CheckOnce("1.16.0");
  Configure(true, "");
  CheckOnce("1.16.0");
  EXPECT_TRUE(release.server.Requests().empty());
  EXPECT_EQ(ReadFileForTest(data_.path() / "fernwick.log"), "");
}

TEST_F(UpdaterTest, RunWaitsFirstThenChecksAtEachIntervalUntilStopped) {
  ReleaseServer release("1.16.0", "installer");
  Configure(true, release.server.Url("/latest.json"));
  // The first delay is 300 ms and the interval 200 ms. This setting outlives the test, so it is
  // put back once the thread has ended.
  SetScheduleForTesting(std::chrono::milliseconds(300), std::chrono::milliseconds(200));
  std::stop_source stop;
  // The last assertion expects 1.16.0 as the running version, so it and the release above have to
  // follow base::kVersion when that changes.
  std::thread task([&] { updater::Run(base::kVersion, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Has to be an EXPECT: an ASSERT would return while the thread is still joinable, and its
  // destructor would end the process.
  EXPECT_TRUE(release.server.Requests().empty()) << "checked before the first delay";
  // Polling for two requests copes with slow machines; a current release costs one request per
  // check, so two requests mean two checks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (release.server.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  task.join();  // a stop ends the wait at once
  SetScheduleForTesting(kFirstCheckDelay, kCheckInterval);
  EXPECT_GE(release.server.Requests().size(), 2u);
  EXPECT_EQ(LogLines().front(), "update: already current (running 1.16.0, latest 1.16.0)");
}

}  // namespace
}  // namespace fernwick::updater
