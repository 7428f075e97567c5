// The service's life (bridgeService::Execute): serve the local API, report
// running once the address is bound, start the scheduler and the updater, and
// stop cleanly on the service manager's request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "platform/service.h"

namespace fernwick::agent {

// What the service needs of the local API server.
class ApiServer {
 public:
  virtual ~ApiServer() = default;
  // "host:port" it serves on, for the log.
  virtual std::string Address() const = 0;
  // Serves until Shutdown (then succeeds) or until serving fails, for example
  // because the address cannot be bound (then that error).
  virtual base::Status Serve() = 0;
  // Stops accepting connections and waits up to `deadline` for the requests
  // in progress. Called from another thread than Serve.
  virtual void Shutdown(std::chrono::milliseconds deadline) = 0;
};

// The parts the service runs, each as a task of its own.
struct ServiceParts {
  std::function<std::unique_ptr<ApiServer>()> new_server;
  std::function<void(std::stop_token)> scheduler;
  std::function<void(std::stop_token)> updater;  // none when empty
};

// The parts of the real service: the local API on its address, runScheduler
// and the self-updater.
ServiceParts AgentServiceParts();

// How long the service waits for the server to fail to bind before it
// reports running.
inline constexpr std::chrono::milliseconds kBindCheck{500};
// How long a stop waits for requests in progress.
inline constexpr std::chrono::seconds kShutdownDeadline{20};

class bridgeService : public platform::ServiceHandler {
 public:
  explicit bridgeService(ServiceParts parts) : parts_(std::move(parts)) {}

  // Runs the service until a stop or shutdown control (exit code 0) or a
  // failure of the server (exit code 1). The start arguments are ignored.
  // The tasks it started are not waited for: the process is meant to end
  // once this returns.
  platform::ServiceExit Execute(std::span<const std::string> args,
                                base::Queue<platform::ServiceRequest>& requests,
                                base::Queue<platform::ServiceStatus>& status) override;

 private:
  ServiceParts parts_;
};

}  // namespace fernwick::agent
