// The agent's settings: the record that mirrors config.json, its defaults,
// loading (which never fails), saving, and the job key that names one job
// everywhere in the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace fernwick::config {

using StringMap = std::map<std::string, std::string>;  // iterates in byte order

inline constexpr std::int64_t kDefaultOverlapDays = 3;
inline constexpr std::int64_t kDefaultPollIntervalMinutes = 15;
inline constexpr std::int64_t kDefaultTallyPort = 9000;
inline constexpr char kDefaultRecordTag[] = "VOUCHER";
inline constexpr char kDefaultExternalRefTag[] = "VOUCHERKEY";
inline constexpr char kDefaultUpdateURL[] =
    "https://www.norvane.com/downloads/fernwick/latest.json";

// One report of one company, pushed to one webhook.
struct CompanyJob {
  std::string CompanyName;  // empty: the company open in Tally, no company check
  std::string ReportName;
  std::string RecordTag;       // element of one record ("VOUCHER" after Load)
  StringMap FieldTags;         // output field name -> element name; may be empty
  std::string ExternalRefTag;  // element holding the reference ("VOUCHERKEY" after Load)
  std::string FromDate;        // fixed first day YYYYMMDD, or empty
  std::string ToDate;          // fixed last day YYYYMMDD, or empty
  std::string WebhookURL;
  std::string WebhookSecret;
  std::string LastSyncedAt;  // RFC 3339 UTC of the last successful pass, or empty

  bool operator==(const CompanyJob&) const = default;
};

// One Tally endpoint and the jobs run against it.
struct TallyConnection {
  std::string Label;
  std::string Host;
  std::int64_t Port = 0;  // 9000 after Load when the file held 0 or less
  std::vector<CompanyJob> Jobs;
  bool SkipCompanyCheck = false;

  std::string JobKey(const CompanyJob& job) const;
  std::string LegacyJobKey(const CompanyJob& job) const;

  bool operator==(const TallyConnection&) const = default;
};

// The whole of config.json. The flat single-job fields are the layout of
// earlier releases: read only to be migrated, always blank after Load.
struct Config {
  std::vector<TallyConnection> TallyConnections;
  std::int64_t OverlapDays = 0;
  std::int64_t PollIntervalMinutes = 0;
  bool AutoUpdate = false;
  std::string UpdateURL;
  // Base URL of the Veritorn Pro API for new webhooks ("cloud_api_base"):
  // empty means the service's own. Only written when set, and never shown
  // or changed through the local API.
  std::string CloudAPIBase;
  // Each pass also fetches one whole month of the last two financial years
  // again, to catch edited, back-dated and deleted vouchers ("recheck").
  // Only written when false.
  bool Recheck = true;

  std::string TallyHost;  // deprecated from here on
  std::int64_t TallyPort = 0;
  std::string CompanyName;
  std::string ReportName;
  std::string RecordTag;
  StringMap FieldTags;
  std::string ExternalRefTag;
  std::string FromDate;
  std::string ToDate;
  std::string LastSyncedAt;
  std::string WebhookURL;
  std::string WebhookSecret;

  bool operator==(const Config&) const = default;
};

// A connection paired with one of its jobs, both copied.
struct JobRef {
  TallyConnection Connection;
  CompanyJob Job;
};

// 3 days overlap, 15 minutes between passes, updates on, the default update
// URL, no connections.
Config Default();

// DataDir/config.json.
std::filesystem::path Path();

// Reads config.json with migrations and defaults applied. Never fails: a
// missing, unreadable or malformed file gives Default(). Never writes.
Config Load();

// Load for callers that must not mistake a file they cannot use for an
// empty one. A missing config.json gives Default(). A file that exists but
// cannot be read gives the system's error (kPermissionDenied when access was
// refused); one that cannot be decoded gives kInvalidInput, "<path> is
// damaged: <why>". Never writes.
base::Result<Config> LoadExisting();

// Writes `config` to config.json, replacing it whole and durably, readable
// and writable by the service account and administrators only. Errors are
// the system's own, without added context.
base::Status Save(const Config& config);

// Update's refusal to touch a config.json that exists but cannot be read or
// decoded (anywhere in the chain of its error).
inline constexpr base::ErrorCode kUnusableFile{"config.json unusable"};

// Loads, applies `edit` and saves, as one step with respect to every other
// Update in this process and in other processes of the agent. Refuses, with
// an error naming config.json and the reason, when the file exists but
// cannot be read or decoded, so a damaged file is never replaced by defaults;
// that error carries kUnusableFile.
// When `edit` fails, nothing is written and its error is returned.
base::Status Update(const std::function<base::Status(Config&)>& edit);

// A deep copy (every list and map of its own).
Config Clone(const Config& config);

// Every job with its connection: connection by connection, job by job.
std::vector<JobRef> AllJobs(const Config& config);

// prefix::company::report::webhook, where prefix is the label or, when that
// is empty, host:port. Nothing is trimmed, folded or escaped.
std::string JobKey(const std::string& label, const std::string& host, std::int64_t port,
                   const std::string& company_name, const std::string& report_name,
                   const std::string& webhook_url);

// JobKey without the last "::" and webhook URL (the key of earlier releases).
std::string LegacyJobKey(const std::string& label, const std::string& host, std::int64_t port,
                         const std::string& company_name, const std::string& report_name);

// The exact bytes Save writes for `config`; with kCompact, the same members
// in the same order without indentation (the local API's form).
std::string Encode(const Config& config,
                   base::JsonWriter::Style style = base::JsonWriter::Style::kIndented);

// Decodes config.json bytes over Default() and applies migrations and
// defaults as Load does; an error when the bytes are not a valid document.
base::Result<Config> Decode(std::string_view bytes);

}  // namespace fernwick::config
