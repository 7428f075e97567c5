/*
 * Runs the service from one loop that listens to two queues at once: controls from the service
 * manager and the error of the server thread. Status goes the other way through its own queue:
 * start pending, running, then stop pending. Server, scheduler and updater each have a detached
 * thread; one stop source tells the last two to end, while the server is ended through Shutdown.
 */
#include "bridge_service.h"

#include <memory>
#include <thread>
#include <variant>

#include "base/version.h"
#include "logx/logx.h"

namespace fernwick::agent {

using platform::ServiceState;
using platform::ServiceStatus;

platform::ServiceExit bridgeService::Execute(std::span<const std::string>,
                                             base::Queue<platform::ServiceRequest>& requests,
                                             base::Queue<ServiceStatus>& status) {
  auto report = [&](ServiceStatus s) { status.Push(s); };
  report({ServiceState::kStartPending, 0, 0});

  // The server task and its error queue live on after a return here: the
  // process ends then and nobody waits for them.
  std::shared_ptr<ApiServer> server = parts_.new_server();
  // The thread pushes at most one error, and none when Serve succeeds, so a normal Shutdown leaves
  // the queue empty.
  auto errors = std::make_shared<base::Queue<base::Error>>(1);
  std::thread([server, errors] {
    logx::Logf("=== Norvane Fernwick v%s — status API on %s ===", base::kVersion,
               server->Address());
    if (auto served = server->Serve(); !served) errors->Push(served.error());
  }).detach();

  // Silence for 500 ms counts as bound. A bind that fails later reaches the loop below as a server
  // that stopped.
  if (auto failed = errors->PopFor(kBindCheck)) {
    logx::Logf("FATAL: cannot bind %s: %v", server->Address(), *failed);
    return {false, 1};
  }
  report({ServiceState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0});
  logx::Log("service reported Running");

  std::stop_source stop;
  // Started only after the bind check, so a taken port ends the service before a pass begins.
  std::thread(parts_.scheduler, stop.get_token()).detach();
  if (parts_.updater) std::thread(parts_.updater, stop.get_token()).detach();

  for (;;) {
    auto next = base::ReceiveEither(*errors, requests);
    if (next.index() == 0) {
      logx::Logf("FATAL: status server stopped unexpectedly: %v", std::get<0>(next));
      report({ServiceState::kStopPending, 0, 0});
      stop.request_stop();
      return {false, 1};
    }
    const platform::ServiceRequest& request = std::get<1>(next);
    switch (request.control) {
      case platform::kControlStop:
      case platform::kControlShutdown:
        logx::Log("stop requested");
        report({ServiceState::kStopPending, 0, 0});
        // Comes before Shutdown, which may take up to 20 seconds, so that a waiting scheduler does
        // not start another pass meanwhile.
        stop.request_stop();
        server->Shutdown(kShutdownDeadline);
        logx::Log("=== service stopped ===");
        return {false, 0};
      case platform::kControlInterrogate:
        // Answers with the status the request carries; none is tracked here.
        report(request.current);
        break;
      default:
        logx::Logf("unexpected service control: %d", request.control);
        break;
    }
  }
}

}  // namespace fernwick::agent
