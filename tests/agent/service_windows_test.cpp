// The agent as a Windows service, through the real service control manager
// (Wine's in the test runs): install-service registers and starts it, the
// local API answers from the service process, "net stop" stops it, and
// uninstall-service removes it. The service uses the product port 9300, so
// CTest runs this under an exclusive lock on that port (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/temp_dir.h"

namespace fernwick::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFileForTest;

fs::path AgentExe() {
  const char* dir = std::getenv("FERNWICK_BINARY_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "apps" / "agent" / "fernwick-agent.exe";
}

struct RunResult {
  int code;
  std::string out, err;
};

std::string WithoutCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

RunResult RunProgram(const std::vector<std::string>& argv, const fs::path& scratch) {
  platform::ProcessOptions options{scratch / "out", scratch / "err"};
  auto p = platform::Process::Start(argv, options);
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return {-1, "", ""};
  }
  const int code = p->Wait();
  return {code, WithoutCR(ReadFileForTest(scratch / "out")),
          WithoutCR(ReadFileForTest(scratch / "err"))};
}

struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

DWORD CurrentState(SC_HANDLE service) {
  SERVICE_STATUS st{};
  return QueryServiceStatus(service, &st) ? st.dwCurrentState : 0;
}

// Waits up to `limit` for `service` to reach `state`.
bool WaitForState(SC_HANDLE service, DWORD state, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (CurrentState(service) == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(ServiceWindowsTest, InstallServeStopUninstall) {
  testing::TempDir scratch;
  const fs::path log = platform::DataDir() / "fernwick.log";
  const std::string log_before = ReadFileForTest(log);
  auto new_log = [&] {
    const std::string now = ReadFileForTest(log);
    // The log may have been rotated meanwhile; then all of it is new.
    return now.starts_with(log_before) ? now.substr(log_before.size()) : now;
  };

  // Whatever fails below, the service does not stay registered (it would
  // start again with the next Wine session, outside the port lock).
  struct Cleanup {
    fs::path scratch;
    ~Cleanup() { (void)RunProgram({AgentExe().string(), "uninstall-service"}, scratch); }
  } cleanup{scratch.path()};

  RunResult install = RunProgram({AgentExe().string(), "install-service"}, scratch.path());
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out, "Norvane Fernwick service installed and started.\n");

  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  ASSERT_NE(manager.h, nullptr);
  ScHandle service{OpenServiceW(manager.h, L"NorvaneFernwick", SERVICE_ALL_ACCESS)};
  ASSERT_NE(service.h, nullptr);

  // The registration as written.
  {
    std::vector<unsigned char> buf(8192);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(service.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &needed));
    const auto* cfg = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_EQ(cfg->dwServiceType & ~SERVICE_INTERACTIVE_PROCESS,
              static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(cfg->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(std::wstring(cfg->lpDisplayName), L"Norvane Fernwick");
    const auto exe = platform::ExecutablePath();  // our own folder holds no blank
    EXPECT_NE(std::wstring(cfg->lpBinaryPathName).find(L"fernwick-agent.exe"), std::wstring::npos)
        << exe.has_value();
    EXPECT_EQ(std::wstring(cfg->lpBinaryPathName).find(L' '), std::wstring::npos);

    ASSERT_TRUE(QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                                     static_cast<DWORD>(buf.size()), &needed));
    EXPECT_EQ(std::wstring(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data())->lpDescription),
              L"Syncs Tally vouchers to Veritorn Pro for continuous audit monitoring. Stopping "
              L"this service pauses syncing on this PC.");

    // Wine keeps no recovery actions; where the manager has them, check them.
    if (QueryServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                             static_cast<DWORD>(buf.size()), &needed)) {
      const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
      if (fa->cActions != 0) {
        EXPECT_EQ(fa->dwResetPeriod, 86400u);
        ASSERT_EQ(fa->cActions, 3u);
        const DWORD delays[] = {5000, 10000, 60000};
        for (int i = 0; i < 3; ++i) {
          EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
          EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
        }
      }
    }
  }

  // Running, and the API answers from the service's process.
  ASSERT_TRUE(WaitForState(service.h, SERVICE_RUNNING, 20s)) << new_log();
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                                   sizeof sp, &needed));
  EXPECT_NE(sp.dwProcessId, 0u);
  platform::HttpRequest ping{.method = "GET", .url = "http://127.0.0.1:9300/ping"};
  ping.timeout = 5s;
  auto reply = platform::SendHttpBuffered(ping, 4096);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(new_log().find("] service reported Running"), std::string::npos) << new_log();

  // net stop, as the tray's restart does.
  RunResult stop =
      RunProgram({"C:\\windows\\system32\\net.exe", "stop", "NorvaneFernwick"}, scratch.path());
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  EXPECT_TRUE(WaitForState(service.h, SERVICE_STOPPED, 30s));
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(service.h, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  const std::string lines = new_log();
  const auto requested = lines.find("] stop requested\n");
  EXPECT_NE(requested, std::string::npos) << lines;
  EXPECT_NE(lines.find("] === service stopped ===\n", requested), std::string::npos) << lines;

  RunResult uninstall = RunProgram({AgentExe().string(), "uninstall-service"}, scratch.path());
  EXPECT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Norvane Fernwick service removed.\n");
  CloseServiceHandle(service.h);
  service.h = nullptr;
  ScHandle gone{OpenServiceW(manager.h, L"NorvaneFernwick", SERVICE_QUERY_STATUS)};
  EXPECT_EQ(gone.h, nullptr);

  RunResult again = RunProgram({AgentExe().string(), "uninstall-service"}, scratch.path());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "ERROR: service NorvaneFernwick is not installed\n");
}

}  // namespace
}  // namespace fernwick::agent
