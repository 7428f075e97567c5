// The JSON shapes several endpoints share: a configured job, a job's result
// in a pass, and the settings with every secret hidden.
#pragma once

#include "config/config.h"
#include "syncer/syncer.h"
#include "web/json_value.h"

namespace fernwick::server {

// What replaces a non-empty webhook secret in replies: eight U+2022.
inline constexpr char kRedactedSecret[] = "••••••••";

// company_name, connection_label, host, job_id, job_key, last_synced_at,
// port, report_name, webhook_configured.
web::JsonObject jobStatusJSON(const config::TallyConnection& conn, const config::CompanyJob& job);

// already_seen, [back_dated], [changed], [company_check_warning],
// company_name, connection_label, [deleted_in_tally], [error], fetched,
// from_date, host, job_id, job_key, port, pushed, report_name,
// [skip_reason], skipped, to_date. The bracketed keys are present only when
// not empty (the counts: not zero).
web::JsonObject jobResultJSON(const syncer::JobResult& result);

// A deep copy of `cfg` with every non-empty webhook secret replaced by
// kRedactedSecret and the cloud API base left out.
config::Config redacted(const config::Config& cfg);

}  // namespace fernwick::server
