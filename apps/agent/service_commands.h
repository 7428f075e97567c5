// Registering and removing the agent's service, the install-service and
// uninstall-service commands, and the service mode of the entry.
#pragma once

#include <cstdio>

#include "base/error.h"
#include "platform/service.h"

namespace fernwick::agent {

// The registration install-service writes for the program at `executable`.
platform::ServiceConfig AgentServiceConfig(std::filesystem::path executable);

// Registers this program as the service (replacing an earlier registration)
// and starts it.
base::Status installService();

// Stops the service without waiting and removes its registration.
base::Status uninstallService();

int RunInstallService(std::FILE* out, std::FILE* err);
int RunUninstallService(std::FILE* out, std::FILE* err);

// Hands the process to the service manager and ends it when the service has
// stopped, without waiting for the tasks the service leaves behind (a pass in
// progress, the updater). Never returns.
[[noreturn]] void RunAsService();

}  // namespace fernwick::agent
