// The downloads of Tally data: a configured job's report over the window its
// next pass would use, as CSV (GET /jobs/{id}/export), and any report of any
// Tally endpoint over a range given in the query, as CSV or JSON
// (GET /export). Both fetch straight from Tally, beside passes and each
// other, and never change the settings. Every check and the fetch come before
// the first body byte, so their failures are clean JSON errors; a failure
// while the body is written can only be logged.
#pragma once

#include <chrono>

#include "web/http.h"

namespace fernwick::server {

// How long /export waits for Tally, and how long it may take to send the
// file counted from the moment it starts waiting.
inline constexpr std::chrono::seconds kExportTallyTimeout{900};
inline constexpr std::chrono::seconds kExportWriteDeadline{960};

void handleJobExport(const web::Request& r, web::ResponseWriter& w);  // GET /jobs/{id}/export
void handleExport(const web::Request& r, web::ResponseWriter& w);     // GET /export

}  // namespace fernwick::server
