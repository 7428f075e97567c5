// The agent's own endpoints: /ping, /version, /status, /config and /log.
#pragma once

#include "config/config.h"
#include "server/http.h"
#include "server/json_value.h"
#include "syncer/syncer.h"

namespace fernwick::server {

void handlePing(const Request& r, ResponseWriter& w);
void handleVersion(const Request& r, ResponseWriter& w);
void handleStatus(const Request& r, ResponseWriter& w);
void handleConfig(const Request& r, ResponseWriter& w);
void handleLog(const Request& r, ResponseWriter& w);

// The /status object for `cfg` and the last pass `last`.
JsonObject statusJSON(const config::Config& cfg, const syncer::Result& last);

}  // namespace fernwick::server
