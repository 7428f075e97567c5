#include "server/shapes.h"

#include "server/token.h"

namespace fernwick::server {

web::JsonObject jobStatusJSON(const config::TallyConnection& conn, const config::CompanyJob& job) {
  const std::string key = conn.JobKey(job);
  return web::JsonObject{
      {"company_name", job.CompanyName},
      {"connection_label", conn.Label},
      {"host", conn.Host},
      {"job_id", encodeToken(key)},
      {"job_key", key},
      {"last_synced_at", job.LastSyncedAt},
      {"port", conn.Port},
      {"report_name", job.ReportName},
      {"webhook_configured", !job.WebhookURL.empty() && !job.WebhookSecret.empty()},
  };
}

web::JsonObject jobResultJSON(const syncer::JobResult& r) {
  const std::string key = r.Key();
  web::JsonObject o{
      {"already_seen", r.AlreadySeen},
      {"company_name", r.CompanyName},
      {"connection_label", r.ConnectionLabel},
      {"fetched", r.Fetched},
      {"from_date", r.FromDate},
      {"host", r.Host},
      {"job_id", encodeToken(key)},
      {"job_key", key},
      {"port", r.Port},
      {"pushed", r.Pushed},
      {"report_name", r.ReportName},
      {"skipped", r.Skipped},
      {"to_date", r.ToDate},
  };
  if (!r.CompanyCheckWarning.empty()) o["company_check_warning"] = r.CompanyCheckWarning;
  if (r.Err) o["error"] = r.Err->Message();
  if (!r.SkipReason.empty()) o["skip_reason"] = r.SkipReason;
  // What the re-check found shows only when there is something to say, so a
  // reply without any stays as it always was.
  if (r.Changed != 0) o["changed"] = r.Changed;
  if (r.BackDated != 0) o["back_dated"] = r.BackDated;
  if (r.DeletedInTally != 0) o["deleted_in_tally"] = r.DeletedInTally;
  return o;
}

config::Config redacted(const config::Config& cfg) {
  config::Config copy = config::Clone(cfg);
  for (config::TallyConnection& conn : copy.TallyConnections) {
    for (config::CompanyJob& job : conn.Jobs) {
      if (!job.WebhookSecret.empty()) job.WebhookSecret = kRedactedSecret;
    }
  }
  // The flat fields of old files are blank after Load; hide one all the same.
  if (!copy.WebhookSecret.empty()) copy.WebhookSecret = kRedactedSecret;
  // Which cloud service new webhooks go to is set in the file alone; the API
  // neither shows nor changes it.
  copy.CloudAPIBase.clear();
  return copy;
}

}  // namespace fernwick::server
