// The endpoints that act on the agent: run a full pass or one job now, list
// the companies open in a Tally endpoint, read the report catalog, add and
// remove connections, and remove jobs. Every change to the settings is one
// config::Update, so it neither loses nor is lost to another change or the
// end of a running pass, and a config.json that cannot be read is refused
// (409) rather than replaced.
#pragma once

#include "web/http.h"

namespace fernwick::server {

void handleSyncNow(const web::Request& r, web::ResponseWriter& w);         // POST /sync-now
void handleTallyCompanies(const web::Request& r, web::ResponseWriter& w);  // GET /tally/companies
void handleReportCatalog(const web::Request& r, web::ResponseWriter& w);   // GET /reports/catalog
void handleConnections(const web::Request& r, web::ResponseWriter& w);     // POST /connections
void handleConnection(const web::Request& r, web::ResponseWriter& w);  // DELETE /connections/{id}
void handleJobSyncNow(const web::Request& r, web::ResponseWriter& w);  // POST /jobs/{id}/sync-now
void handleJob(const web::Request& r, web::ResponseWriter& w);         // DELETE /jobs/{id}

}  // namespace fernwick::server
