// The service manager of the machine: running this process as a service
// (Windows: the service control manager and its dispatcher; Linux: systemd,
// with readiness told through sd_notify and SIGTERM / SIGINT as the stop
// request), and registering or removing a service.
//
// The running side speaks in the service control manager's terms on both
// systems: the handler receives control requests on one queue and sends
// status reports on another; the backend turns them into the system's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"

namespace fernwick::platform {

// Service states, with the service control manager's numbers.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Control codes, with the service control manager's numbers. On Linux,
// SIGTERM and SIGINT arrive as kControlStop; nothing else arrives.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// Bits of ServiceStatus::accepts.
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t accepts = 0;
  std::uint32_t exit_code = 0;  // the Win32 exit code, for kStopped

  bool operator==(const ServiceStatus&) const = default;
};

// One control request from the service manager, with the status last
// reported (which an interrogate request wants reported again).
struct ServiceRequest {
  std::uint32_t control = 0;
  ServiceStatus current;
};

struct ServiceExit {
  bool service_specific = false;  // whether `code` is the service's own code
  std::uint32_t code = 0;
};

// What the service manager runs. Execute is the whole life of the service: it
// reports each change of state on `status` and ends when it decides to; the
// backend then reports stopped with the exit code.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ServiceExit Execute(std::span<const std::string> args,
                              base::Queue<ServiceRequest>& requests,
                              base::Queue<ServiceStatus>& status) = 0;
};

// Hands this process to the service manager under `name` and runs `handler`
// until it returns. Gives the exit code the process should end with: on
// Windows 0 (the handler's code went to the service control manager as the
// service's exit code), on Linux the handler's code (systemd reads the
// process's). An error when the dispatcher cannot be started, for example
// when Windows did not start this process as a service.
base::Result<int> RunService(std::string_view name, ServiceHandler& handler);

// The name the agent's service is registered under: "NorvaneFernwick" with
// the Windows service control manager, "norvane-fernwick" (the unit
// norvane-fernwick.service) with systemd.
std::string_view AgentServiceName();

// A service to register: its own process, started at boot, as LocalSystem
// (Windows) or root (systemd), with no arguments.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::filesystem::path executable;  // absolute
  // Restarts after a crash or kill (not after a reported stop): the waits
  // before the first, second and later restarts, and after how long without
  // failure the count starts again. systemd restarts after the first wait.
  std::vector<std::chrono::seconds> restart_after;
  std::chrono::seconds reset_failures_after{0};
};

struct InstallOutcome {
  // The restart settings could not be written; the service was installed
  // and started all the same.
  std::optional<base::Error> recovery_warning;
};

// Registers `config` and starts the service. A registration of that name
// already there is stopped and deleted first, with a 2-second pause after.
// Errors: "cannot connect to service manager (run as Administrator): %v",
// "cannot create service: %v", "service installed but failed to start: %v"
// (the registration stays).
base::Result<InstallOutcome> InstallService(const ServiceConfig& config);

// Stops the service `name` without waiting and removes its registration.
// Errors: "cannot connect to service manager (run as Administrator): %v",
// "service %s is not installed" with `name`, "cannot delete service: %v".
base::Status UninstallService(std::string_view name);

}  // namespace fernwick::platform
