/*
 * Answers the agent's queries about itself, in plain text or JSON. A status request loads the
 * settings afresh and hands them, with the last recorded pass, to statusJSON, which builds the
 * whole reply from those two plus the log path and the version. The handlers keep no state of
 * their own between requests.
 */
#include "server/status_endpoints.h"

#include "base/dates.h"
#include "base/version.h"
#include "logx/logx.h"
#include "server/last.h"
#include "server/shapes.h"
#include "server/token.h"
#include "web/reply.h"

namespace fernwick::server {

void handlePing(const web::Request&, web::ResponseWriter& w) { web::writePlain(w, 200, "pong"); }

void handleVersion(const web::Request&, web::ResponseWriter& w) {
  web::writePlain(w, 200, base::kVersion);
}

web::JsonObject statusJSON(const config::Config& cfg, const syncer::Result& last) {
  web::JsonArray jobs, connections;
  for (const config::TallyConnection& conn : cfg.TallyConnections) {
    for (const config::CompanyJob& job : conn.Jobs) jobs.push_back(jobStatusJSON(conn, job));
    // A connection with three jobs adds three entries to jobs, but one here with job_count 3; one
    // without jobs still appears, with 0.
    connections.push_back(web::JsonObject{
        {"connection_id", encodeToken(conn.Label)},
        {"host", conn.Host},
        {"job_count", static_cast<std::int64_t>(conn.Jobs.size())},
        {"label", conn.Label},
        {"port", conn.Port},
        {"skip_company_check", conn.SkipCompanyCheck},
    });
  }

  web::JsonObject last_sync;
  // A default At means no pass has been recorded, and last_sync then stays an empty object.
  if (last.At != base::Clock::time_point{}) {
    const syncer::PassTotals totals = last.Totals();
    web::JsonArray results;
    for (const syncer::JobResult& r : last.Jobs) results.push_back(jobResultJSON(r));
    last_sync = web::JsonObject{
        {"already_seen", totals.AlreadySeen},
        {"at", base::Rfc3339Utc(last.At)},
        {"fetched", totals.Fetched},
        {"jobs", std::move(results)},
        {"pushed", totals.Pushed},
    };
    if (totals.Err) last_sync["error"] = totals.Err->Message();
  }

  // Counted while jobs still holds its elements, which the reply below moves out.
  const auto job_count = static_cast<std::int64_t>(jobs.size());
  return web::JsonObject{
      {"connections", static_cast<std::int64_t>(cfg.TallyConnections.size())},
      {"connections_detail", std::move(connections)},
      {"job_count", job_count},
      {"jobs", std::move(jobs)},
      {"last_sync", std::move(last_sync)},
      {"log", logx::Path().string()},
      {"overlap_days", cfg.OverlapDays},
      {"poll_interval_minutes", cfg.PollIntervalMinutes},
      {"version", base::kVersion},
  };
}

void handleStatus(const web::Request&, web::ResponseWriter& w) {
  const config::Config cfg = config::Load();
  web::writeJSON(w, 200, statusJSON(cfg, getLast()));
}

void handleLog(const web::Request&, web::ResponseWriter& w) {
  auto text = logx::Tail(300);
  // An unreadable log answers 404 with the cause wrapped in the message.
  if (!text) {
    web::writeErr(w, 404, base::Error::Wrap("log not available", text.error()));
    return;
  }
  web::writePlain(w, 200, *text);
}

}  // namespace fernwick::server
