// The real parts of the service: the local API server, the scheduler and the
// self-updater.
#include "bridge_service.h"
#include "scheduler.h"

namespace fernwick::agent {
namespace {

// TODO(service): the local API server once it has landed.
class MissingServer : public ApiServer {
 public:
  std::string Address() const override { return "127.0.0.1:9300"; }
  base::Status Serve() override { return base::Fail("the local API is not part of this build"); }
  void Shutdown(std::chrono::milliseconds) override {}
};

}  // namespace

ServiceParts AgentServiceParts() {
  return ServiceParts{
      .new_server = [] { return std::make_unique<MissingServer>(); },
      .scheduler = [](std::stop_token stop) { runScheduler(stop); },
      // The self-updater (updater::Run with the version text and `stop`)
      // starts here once it has landed.
      .updater = {},
  };
}

}  // namespace fernwick::agent
