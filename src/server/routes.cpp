// The route table of the local API, and the server the agent runs.
//
// To add an endpoint group: put its handlers in a file of their own (like
// status_endpoints.cpp), declare them in its header, and add one line per
// pattern below. Patterns carry no method; each handler checks its own and
// answers writeNotFound for the rest (see web/router.h for how paths match).
#include <atomic>

#include "server/connection_endpoints.h"
#include "server/export_endpoints.h"
#include "server/guard.h"
#include "server/provision_endpoint.h"
#include "server/server.h"
#include "server/settings_page.h"
#include "server/status_endpoints.h"
#include "web/reply.h"
#include "web/router.h"

namespace fernwick::server {
namespace {

std::atomic<int> test_port{0};

}  // namespace

web::HandlerFunc Handler() {
  auto router = std::make_shared<web::Router>();
  web::Router& r = *router;
  r.Handle("/ping", handlePing);
  r.Handle("/version", handleVersion);
  r.Handle("/status", handleStatus);
  r.Handle("/config", handleConfig);
  r.Handle("/log", handleLog);
  // The settings page takes "/" and every path nothing else matches.
  r.Handle("/", handlePage);
  r.Handle("/sync-now", handleSyncNow);
  r.Handle("/tally/companies", handleTallyCompanies);
  r.Handle("/reports/catalog", handleReportCatalog);
  r.Handle("/connections", handleConnections);
  r.Handle("/connections/{id}", handleConnection);
  r.Handle("/jobs/{id}/sync-now", handleJobSyncNow);
  r.Handle("/jobs/{id}", handleJob);
  r.Handle("/jobs/{id}/export", handleJobExport);
  r.Handle("/export", handleExport);
  r.Handle("/webhooks/provision", handleProvision);
  return [router](const web::Request& req, web::ResponseWriter& w) { router->Serve(req, w); };
}

web::Options APIOptions() {
  web::Options options;
  const int port = test_port.load();
  options.port = port != 0 ? port : kPort;
  // The agent stays observable while every other handler waits on a Tally
  // that does not answer.
  options.always_served = [](const web::Request& r) {
    return r.Path == "/ping" || r.Path == "/version" || r.Path == "/status";
  };
  return options;
}

std::unique_ptr<web::Server> New() {
  web::Options options = APIOptions();
  const int port = options.port;
  return std::make_unique<web::Server>(std::move(options), guarded(Handler(), port));
}

void SetPortForTesting(int port) { test_port.store(port); }

}  // namespace fernwick::server
