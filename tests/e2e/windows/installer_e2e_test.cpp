// The Windows setup program end to end, under Wine in a prefix of its own
// (see run_installer_e2e.sh): a silent install that registers and starts the
// service and the tray's logon entry; the running service's self-update from
// a loopback manifest, which starts that same setup program again and gets
// the service back; and a silent uninstall that keeps the data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/system.h"
#include "pusher/test_http_server.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFileForTest;
using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

const fs::path kProgramDir = "C:\\Program Files\\Norvane\\Fernwick";
const char kRunKey[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\NorvaneFernwick";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : v;
}

// Runs a program to its end and gives its exit code (-1: not started).
int RunToEnd(const std::vector<std::string>& argv) {
  auto p = platform::Process::Start(argv);
  return p ? p->Wait() : -1;
}

fs::path SystemProgram(const char* name) { return fs::path("C:\\windows\\system32") / name; }

bool RegistryValueExists(const char* key, const char* value) {
  return RunToEnd({SystemProgram("reg.exe").string(), "query", key, "/v", value}) == 0;
}
bool RegistryKeyExists(const char* key) {
  return RunToEnd({SystemProgram("reg.exe").string(), "query", key}) == 0;
}

// The status of GET /ping on the product port, or 0 without a reply.
int PingStatus() {
  auto reply = platform::SendHttpBuffered(
      {.method = "GET", .url = "http://127.0.0.1:9300/ping", .timeout = 3s}, 1024);
  return reply ? reply->status : 0;
}

template <class Pred>
bool WaitFor(std::chrono::milliseconds limit, Pred pred) {
  return testing::PollUntil(limit, 250ms, pred);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Log() { return ReadFileForTest(platform::DataDir() / "fernwick.log"); }

TEST(InstallerE2eTest, InstallsUpdatesItselfAndUninstalls) {
  const fs::path setup = Env("FERNWICK_SETUP_EXE");
  ASSERT_TRUE(fs::exists(setup)) << "FERNWICK_SETUP_EXE: " << setup;
  const std::string setup_bytes = ReadFileForTest(setup);
  const bool has_tray = Env("FERNWICK_SETUP_HAS_TRAY") == "1";

  // The maker's manifest, on loopback, names a newer release whose installer
  // is this same setup program.
  std::mutex mu;
  std::string manifest_version = "1.16.1";
  TestHttpServer server([&](const TestRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/latest.json" && !manifest_version.empty()) {
      return TestReply{.body = R"({"version":")" + manifest_version + R"(","url":")" +
                               server.Url("/NorvaneFernwickSetup.exe") + R"(","sha256":")" +
                               platform::HexLower(platform::Sha256(setup_bytes)) + R"("})"};
    }
    if (r.target == "/NorvaneFernwickSetup.exe") {
      return TestReply{.body = setup_bytes, .content_type = "application/octet-stream"};
    }
    return TestReply{.status = 404, .body = "{}"};
  });
  auto downloads = [&] {
    size_t n = 0;
    for (const TestRequest& r : server.Requests()) n += r.target == "/NorvaneFernwickSetup.exe";
    return n;
  };

  // Settings made before the install: the setup program keeps the data folder.
  ASSERT_TRUE(platform::CreateDirectories(platform::DataDir()));
  config::Config cfg = config::Default();
  cfg.UpdateURL = server.Url("/latest.json");
  ASSERT_TRUE(config::Save(cfg));

  // 1. A silent install registers and starts the service.
  ASSERT_EQ(RunToEnd({setup.string(), "/S"}), 0);
  EXPECT_TRUE(fs::exists(kProgramDir / "fernwick-agent.exe"));
  EXPECT_TRUE(fs::exists(kProgramDir / "uninstall.exe"));
  EXPECT_EQ(fs::exists(kProgramDir / "fernwick-tray.exe"), has_tray);
  EXPECT_EQ(RegistryValueExists(kRunKey, "NorvaneFernwickTray"), has_tray);
  EXPECT_TRUE(RegistryValueExists(
      "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NorvaneFernwick",
      "DisplayVersion"));
  ASSERT_TRUE(WaitFor(60s, [] { return PingStatus() == 200; })) << Log();
  EXPECT_EQ(downloads(), 0u) << "the first check waits 90 seconds";

  // 2. The service's first check, 90 s after it reported running, fetches
  // the installer, verifies it and starts it; the installer stops the
  // service, replaces the program and starts the service again.
  ASSERT_TRUE(WaitFor(180s, [&] { return downloads() >= 1; })) << Log();
  {
    std::lock_guard lock(mu);
    manifest_version.clear();  // no second round
  }
  ASSERT_TRUE(WaitFor(120s, [] {
    return Count(Log(), "service reported Running") >= 2 && PingStatus() == 200;
  })) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("update: 1.16.1 available (running 1.16.0)"), std::string::npos) << log;
  EXPECT_NE(log.find("update: downloaded NorvaneFernwickSetup-1.16.1.exe (" +
                     std::to_string(setup_bytes.size()) + " bytes, sha256 verified)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("update: launching installer silently — the service will restart"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFileForTest(platform::DataDir() / "updates" / "NorvaneFernwickSetup-1.16.1.exe"),
            setup_bytes);

  // 3. A silent uninstall (it runs on from a copy of itself, so its effects
  // are awaited) removes service, programs and logon entry, keeps the data.
  ASSERT_EQ(RunToEnd({(kProgramDir / "uninstall.exe").string(), "/S"}), 0);
  EXPECT_TRUE(WaitFor(60s, [] { return !fs::exists(kProgramDir); }))
      << "left: " << (fs::exists(kProgramDir) ? fs::directory_iterator(kProgramDir)->path() : "");
  EXPECT_TRUE(WaitFor(30s, [] { return !RegistryKeyExists(kServiceKey); }));
  EXPECT_TRUE(WaitFor(30s, [] { return PingStatus() == 0; }));
  EXPECT_FALSE(RegistryValueExists(kRunKey, "NorvaneFernwickTray"));
  EXPECT_TRUE(fs::exists(platform::DataDir() / "config.json"));
  EXPECT_EQ(config::Load().UpdateURL, server.Url("/latest.json"));
}

}  // namespace
}  // namespace fernwick::e2e
