// The agent's local API: the web server (web/server.h) on 127.0.0.1:9300
// with the API's route table behind the Host, other-site and Origin checks.
//
//   auto srv = server::New();
//   std::thread t([&] { auto s = srv->ListenAndServe(); ... });
//   ...
//   (void)srv->Shutdown(std::chrono::seconds(20));
#pragma once

#include <memory>

#include "web/http.h"
#include "web/server.h"

namespace fernwick::server {

// The port of the local API.
inline constexpr int kPort = 9300;

// The router with the API's route table (routes.cpp).
web::HandlerFunc Handler();

// The agent's server options: 127.0.0.1:9300 (or the port set for tests),
// the web server's timeouts and limits, and /ping, /version and /status
// served even when the handlers' limit is reached.
web::Options APIOptions();

// The agent's API server: APIOptions(), and Handler() behind the Host,
// other-site and Origin checks (guard.h).
std::unique_ptr<web::Server> New();

// Makes New use `port` instead of 9300 in this process (0: 9300 again).
// Only fernwick-agent-testing calls it.
void SetPortForTesting(int port);

}  // namespace fernwick::server
