// The agent's replies as the tray reads them: the /status body and the pass
// summary that /status carries under "last_sync" and /sync-now gives whole.
// Members are matched without regard to letter case; undeclared members are
// ignored and missing ones leave the field empty, zero or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fernwick::tray {

// One configured job of /status.
struct jobStatus {
  std::string ConnectionLabel;
  std::string Host;
  std::int64_t Port = 0;
  std::string CompanyName;
  std::string ReportName;
  bool WebhookConfigured = false;
  std::string LastSyncedAt;
};

// One job of a pass.
struct jobResult {
  std::string ConnectionLabel;
  std::string CompanyName;
  std::string ReportName;
  std::string FromDate;
  std::string ToDate;
  std::int64_t Fetched = 0;
  std::int64_t AlreadySeen = 0;
  std::int64_t Pushed = 0;
  std::string Error;
};

// A pass: its totals, the first job error, and its jobs. `At` is an RFC 3339
// time stamp, empty when no pass has run (and in /sync-now replies).
struct lastSync {
  std::string At;
  std::int64_t Fetched = 0;
  std::int64_t AlreadySeen = 0;
  std::int64_t Pushed = 0;
  std::string Error;
  std::vector<jobResult> Jobs;
};

struct statusResponse {
  std::string Version;
  std::int64_t Connections = 0;
  std::int64_t JobCount = 0;
  std::vector<jobStatus> Jobs;
  std::int64_t PollIntervalMinutes = 0;
  lastSync LastSync;
};

// The number of jobs whose webhook is not configured.
std::int64_t webhookGap(const statusResponse& status);

// Decode a whole reply body. Errors: not JSON, or a member of the wrong type.
base::Result<statusResponse> DecodeStatus(std::string_view body);
base::Result<lastSync> DecodeLastSync(std::string_view body);

}  // namespace fernwick::tray
