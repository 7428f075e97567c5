/*
 * Builds the service's registration, installs and removes it through the platform layer, and runs
 * the process as the service. The two commands only translate: the work gives a status, which they
 * turn into a line of text and exit code 0 or 1. Registration, removal and RunService must agree
 * on the service's name, so all three take it from AgentServiceName.
 */
#include "service_commands.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge_service.h"
#include "logx/logx.h"
#include "platform/system.h"

namespace fernwick::agent {
namespace {

void PrintError(std::FILE* err, const base::Error& e) {
  // Joined and written as plain bytes, so a percent sign in the message is not taken for a format.
  const std::string line = "ERROR: " + e.Message() + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
}

}  // namespace

platform::ServiceConfig AgentServiceConfig(std::filesystem::path executable) {
  using std::chrono::seconds;
  // The waits before a restart are 5, 10 and 60 seconds; the failure count is reset after 86400
  // seconds, which is one day.
  return platform::ServiceConfig{
      .name = std::string(platform::AgentServiceName()),
      .display_name = "Norvane Fernwick",
      .description =
          "Syncs Tally vouchers to Veritorn Pro for continuous audit monitoring. "
          "Stopping this service pauses syncing on this PC.",
      .executable = std::move(executable),
      .restart_after = {seconds(5), seconds(10), seconds(60)},
      .reset_failures_after = seconds(86400),
  };
}

base::Status installService() {
  auto exe = platform::ExecutablePath();
  if (!exe) return base::Fail(base::Error::Wrap("cannot determine own path", exe.error()));
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(*exe, ec);
  // Without an absolute form the path is registered just as the platform gave it.
  if (ec) path = *exe;

  auto installed = platform::InstallService(AgentServiceConfig(path));
  if (!installed) return base::Fail(installed.error());
  // By now the service is installed, so missing recovery actions are only logged and the command
  // still succeeds.
  if (installed->recovery_warning) {
    logx::Logf("warning: could not set recovery actions: %v", *installed->recovery_warning);
  }
  return {};
}

base::Status uninstallService() { return platform::UninstallService(platform::AgentServiceName()); }

int RunInstallService(std::FILE* out, std::FILE* err) {
  if (auto done = installService(); !done) {
    logx::Logf("install-service failed: %v", done.error());
    PrintError(err, done.error());
    return 1;
  }
  std::fputs("Norvane Fernwick service installed and started.\n", out);
  return 0;
}

int RunUninstallService(std::FILE* out, std::FILE* err) {
  if (auto done = uninstallService(); !done) {
    PrintError(err, done.error());
    return 1;
  }
  std::fputs("Norvane Fernwick service removed.\n", out);
  return 0;
}

void RunAsService() {
  bridgeService handler(AgentServiceParts());
  int code = 0;
  if (auto ran = platform::RunService(platform::AgentServiceName(), handler)) {
    code = *ran;
  } else {
    logx::Logf("service run failed: %v", ran.error());
    code = 1;
  }
  // The scheduler may be in the middle of a pass and the updater waiting:
  // end here, before anything is torn down under them.
  std::fflush(nullptr);
  // Runs no destructors or exit handlers, so `handler` stays whole for the threads still running.
  // It need not flush streams either, hence the fflush before it.
  std::_Exit(code);
}

}  // namespace fernwick::agent
