// The real parts of the service: the local API server, the scheduler and the
// self-updater.
#include <memory>

#include "base/version.h"
#include "bridge_service.h"
#include "scheduler.h"
#include "server/server.h"
#include "updater/updater.h"
#include "web/server.h"

namespace fernwick::agent {
namespace {

// The local API server as the service drives it: the normal end of serving
// after Shutdown is success.
class LocalApi : public ApiServer {
 public:
  LocalApi() : server_(server::New()) {}
  std::string Address() const override { return server_->Address(); }
  base::Status Serve() override {
    auto served = server_->ListenAndServe();
    if (!served && served.error().Is(web::kServerClosed)) return {};
    return served;
  }
  void Shutdown(std::chrono::milliseconds deadline) override { (void)server_->Shutdown(deadline); }

 private:
  std::unique_ptr<web::Server> server_;
};

}  // namespace

ServiceParts AgentServiceParts() {
  return ServiceParts{
      .new_server = [] { return std::make_unique<LocalApi>(); },
      .scheduler = [](std::stop_token stop) { runScheduler(stop); },
      .updater = [](std::stop_token stop) { updater::Run(base::kVersion, stop); },
  };
}

}  // namespace fernwick::agent
