// The agent's own endpoints: /ping, /version, /status, /config and /log.
#pragma once

#include "config/config.h"
#include "syncer/syncer.h"
#include "web/http.h"
#include "web/json_value.h"

namespace fernwick::server {

void handlePing(const web::Request& r, web::ResponseWriter& w);
void handleVersion(const web::Request& r, web::ResponseWriter& w);
void handleStatus(const web::Request& r, web::ResponseWriter& w);
void handleConfig(const web::Request& r, web::ResponseWriter& w);
void handleLog(const web::Request& r, web::ResponseWriter& w);

// The /status object for `cfg` and the last pass `last`.
web::JsonObject statusJSON(const config::Config& cfg, const syncer::Result& last);

}  // namespace fernwick::server
