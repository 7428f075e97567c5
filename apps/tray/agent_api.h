// The tray's three calls to the agent's local API. Each request, body
// included, is bounded by kRequestTimeout.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "status.h"

namespace fernwick::tray {

inline constexpr std::chrono::milliseconds kRequestTimeout{8'000};

// Where the agent's API answers; the tray's product setting.
inline constexpr char kAgentBaseUrl[] = "http://127.0.0.1:9300";

// A client of the API at `base_url` ("http://host:port", no trailing slash).
struct AgentApi {
  std::string base_url = kAgentBaseUrl;
  std::chrono::milliseconds timeout = kRequestTimeout;

  // Whether GET /ping answers with status 200. The body is not read.
  bool serviceUp() const;

  // GET /status decoded, whatever the status code; the error of the request
  // or of the decoding.
  base::Result<statusResponse> fetchStatus() const;

  // POST /sync-now (Content-Type application/json, empty body), decoded
  // whatever the status code. The agent answers only once its pass has
  // ended, so a pass longer than the time-out gives an error.
  base::Result<lastSync> triggerSyncNow() const;
};

}  // namespace fernwick::tray
