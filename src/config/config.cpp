/*
 * Keeps the settings as a Config value and moves it to and from config.json in the data directory.
 * Reading runs through Decode, which starts from Default(), overlays the JSON, turns the flat
 * single-job fields into a connection and then fills gaps; writing runs through Encode and Save.
 * Update joins both into one load, edit and save under UpdateLock and a lock file, while StoreLock
 * covers a single read or write. Load hides failures behind defaults, whereas LoadExisting and
 * Update report them.
 */
#include "config/config.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/files.h"
#include "platform/system.h"

namespace fernwick::config {
namespace {

using base::Json;

// Guards one read or one write of config.json within this process.
std::shared_mutex& StoreLock() {
  // Readers take it shared and Save takes it exclusively. It is not recursive, so a function
  // holding it must not call ReadConfigFile or Save.
  static std::shared_mutex mu;
  return mu;
}

// Serialises Update's load-edit-save within this process; the lock file does
// the same across processes.
std::mutex& UpdateLock() {
  // Separate from StoreLock because Update calls LoadExisting and Save, which each take StoreLock
  // themselves. The order is UpdateLock, then the lock file, then StoreLock; keep it to avoid
  // deadlock.
  static std::mutex mu;
  return mu;
}

// --- Encoding ---------------------------------------------------------------

void WriteStringMap(base::JsonWriter& w, const StringMap& map) {
  // The map iterates in ascending key order, so equal maps give equal bytes.
  w.BeginObject();
  for (const auto& [key, value] : map) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
}

void WriteJob(base::JsonWriter& w, const CompanyJob& job) {
  w.BeginObject();
  w.Key("company_name");
  w.String(job.CompanyName);
  w.Key("report_name");
  w.String(job.ReportName);
  w.Key("record_tag");
  w.String(job.RecordTag);
  // Tags and dates are left out when empty, while the other members are written even as "".
  // Reading gives the same job either way, since an absent member leaves the field of a new
  // CompanyJob alone.
  if (!job.FieldTags.empty()) {
    w.Key("field_tags");
    WriteStringMap(w, job.FieldTags);
  }
  w.Key("external_ref_tag");
  w.String(job.ExternalRefTag);
  if (!job.FromDate.empty()) {
    w.Key("from_date");
    w.String(job.FromDate);
  }
  if (!job.ToDate.empty()) {
    w.Key("to_date");
    w.String(job.ToDate);
  }
  w.Key("webhook_url");
  w.String(job.WebhookURL);
  w.Key("webhook_secret");
  w.String(job.WebhookSecret);
  w.Key("last_synced_at");
  w.String(job.LastSyncedAt);
  w.EndObject();
}

void WriteConnection(base::JsonWriter& w, const TallyConnection& conn) {
  w.BeginObject();
  w.Key("label");
  w.String(conn.Label);
  w.Key("host");
  w.String(conn.Host);
  w.Key("port");
  w.Int(conn.Port);
  w.Key("jobs");
  if (conn.Jobs.empty()) {
    // ReadConnection takes null and a missing "jobs" alike, as no jobs.
    w.Null();  // a connection without jobs is written as null
  } else {
    w.BeginArray();
    for (const CompanyJob& job : conn.Jobs) WriteJob(w, job);
    w.EndArray();
  }
  if (conn.SkipCompanyCheck) {
    w.Key("skip_company_check");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteOptionalString(base::JsonWriter& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

// --- Decoding ---------------------------------------------------------------

base::Status ReadJob(const Json& in, CompanyJob& job) {
  // A null entry is no error: the job keeps its initial values and the caller still adds it to the
  // list.
  if (!in.is_object()) {
    if (in.is_null()) return {};
    return base::Fail(base::Error(base::kInvalidInput, "json: a job must be an object"));
  }
  // The braced list runs every read before the loop looks at the results, so a failure does not
  // stop the later reads. The first failure in list order is returned, and `job` may by then be
  // partly filled; ReadConnection drops it in that case.
  for (auto s : {base::ReadString(in, "company_name", job.CompanyName),
                 base::ReadString(in, "report_name", job.ReportName),
                 base::ReadString(in, "record_tag", job.RecordTag),
                 base::ReadStringMap(in, "field_tags", job.FieldTags),
                 base::ReadString(in, "external_ref_tag", job.ExternalRefTag),
                 base::ReadString(in, "from_date", job.FromDate),
                 base::ReadString(in, "to_date", job.ToDate),
                 base::ReadString(in, "webhook_url", job.WebhookURL),
                 base::ReadString(in, "webhook_secret", job.WebhookSecret),
                 base::ReadString(in, "last_synced_at", job.LastSyncedAt)}) {
    if (!s) return s;
  }
  return {};
}

base::Status ReadConnection(const Json& in, TallyConnection& conn) {
  if (!in.is_object()) {
    if (in.is_null()) return {};
    return base::Fail(base::Error(base::kInvalidInput, "json: a connection must be an object"));
  }
  for (auto s : {base::ReadString(in, "label", conn.Label), base::ReadString(in, "host", conn.Host),
                 base::ReadLenientInt(in, "port", conn.Port),
                 base::ReadBool(in, "skip_company_check", conn.SkipCompanyCheck)}) {
    if (!s) return s;
  }
  if (const Json* jobs = base::FindMember(in, "jobs"); jobs != nullptr && !jobs->is_null()) {
    if (!jobs->is_array()) {
      return base::Fail(base::Error(base::kInvalidInput, "json: \"jobs\" must be a list"));
    }
    // A list in the document replaces what was there instead of adding to it.
    conn.Jobs.clear();
    for (const Json& item : *jobs) {
      CompanyJob job;
      if (auto s = ReadJob(item, job); !s) return s;
      conn.Jobs.push_back(std::move(job));
    }
  }
  return {};
}

base::Status ReadConfig(const Json& in, Config& cfg) {
  // A document that is just null leaves the defaults that Decode put in `cfg`.
  if (in.is_null()) return {};
  if (!in.is_object()) {
    return base::Fail(base::Error(base::kInvalidInput, "json: the settings must be an object"));
  }
  if (const Json* conns = base::FindMember(in, "tally_connections");
      conns != nullptr && !conns->is_null()) {
    if (!conns->is_array()) {
      return base::Fail(
          base::Error(base::kInvalidInput, "json: \"tally_connections\" must be a list"));
    }
    cfg.TallyConnections.clear();
    for (const Json& item : *conns) {
      TallyConnection conn;
      if (auto s = ReadConnection(item, conn); !s) return s;
      cfg.TallyConnections.push_back(std::move(conn));
    }
  }
  // Absent members keep the values from Default(). Numbers beyond 64 bits become 0, which
  // ApplyDefaults replaces for the two intervals and MigrateFlatFields treats as no port. As in
  // ReadJob, all reads run before the first failure is returned.
  for (auto s : {base::ReadLenientInt(in, "overlap_days", cfg.OverlapDays),
                 base::ReadLenientInt(in, "poll_interval_minutes", cfg.PollIntervalMinutes),
                 base::ReadBool(in, "auto_update", cfg.AutoUpdate),
                 base::ReadString(in, "update_url", cfg.UpdateURL),
                 base::ReadString(in, "cloud_api_base", cfg.CloudAPIBase),
                 base::ReadBool(in, "recheck", cfg.Recheck),
                 base::ReadString(in, "tally_host", cfg.TallyHost),
                 base::ReadLenientInt(in, "tally_port", cfg.TallyPort),
                 base::ReadString(in, "company_name", cfg.CompanyName),
                 base::ReadString(in, "report_name", cfg.ReportName),
                 base::ReadString(in, "record_tag", cfg.RecordTag),
                 base::ReadStringMap(in, "field_tags", cfg.FieldTags),
                 base::ReadString(in, "external_ref_tag", cfg.ExternalRefTag),
                 base::ReadString(in, "from_date", cfg.FromDate),
                 base::ReadString(in, "to_date", cfg.ToDate),
                 base::ReadString(in, "last_synced_at", cfg.LastSyncedAt),
                 base::ReadString(in, "webhook_url", cfg.WebhookURL),
                 base::ReadString(in, "webhook_secret", cfg.WebhookSecret)}) {
    if (!s) return s;
  }
  return {};
}

// The text fields of a job, and the flat fields of earlier releases that
// held the one job there was.
constexpr std::pair<std::string CompanyJob::*, std::string Config::*> kFlatJobTexts[] = {
    {&CompanyJob::CompanyName, &Config::CompanyName},
    {&CompanyJob::ReportName, &Config::ReportName},
    {&CompanyJob::RecordTag, &Config::RecordTag},
    {&CompanyJob::ExternalRefTag, &Config::ExternalRefTag},
    {&CompanyJob::FromDate, &Config::FromDate},
    {&CompanyJob::ToDate, &Config::ToDate},
    {&CompanyJob::WebhookURL, &Config::WebhookURL},
    {&CompanyJob::WebhookSecret, &Config::WebhookSecret},
    {&CompanyJob::LastSyncedAt, &Config::LastSyncedAt},
};

// The single job of earlier releases, moved into a connection of its own.
bool MigrateFlatFields(Config& cfg) {
  // Copies the flat fields without clearing them; ClearDeprecatedFlatFields does that afterwards.
  // Returns false, with `cfg` untouched, when there is nothing to carry over.
  CompanyJob job;
  for (const auto& [in_job, flat] : kFlatJobTexts) job.*in_job = cfg.*flat;
  // Handled apart from kFlatJobTexts, which can hold only std::string members.
  job.FieldTags = cfg.FieldTags;
  if (cfg.TallyHost.empty() && cfg.TallyPort == 0 && job == CompanyJob{}) return false;
  TallyConnection conn;
  conn.Label = "Default";
  conn.Host = cfg.TallyHost.empty() ? "127.0.0.1" : cfg.TallyHost;
  conn.Port = cfg.TallyPort > 0 ? cfg.TallyPort : kDefaultTallyPort;
  conn.Jobs.push_back(std::move(job));
  cfg.TallyConnections = {std::move(conn)};
  return true;
}

// Must run after MigrateFlatFields, or the old job is lost. It walks the same kFlatJobTexts table,
// so a text field added there is both copied and cleared.
void ClearDeprecatedFlatFields(Config& cfg) {
  cfg.TallyHost.clear();
  cfg.TallyPort = 0;
  for (const auto& [in_job, flat] : kFlatJobTexts) (cfg.*flat).clear();
  cfg.FieldTags.clear();
}

// Zero and negative numbers count as unset, so an overlap_days of 0 in the file comes back as
// kDefaultOverlapDays. Runs after migration so that a migrated job gets its tags too.
void ApplyDefaults(Config& cfg) {
  if (cfg.PollIntervalMinutes <= 0) cfg.PollIntervalMinutes = kDefaultPollIntervalMinutes;
  if (cfg.OverlapDays <= 0) cfg.OverlapDays = kDefaultOverlapDays;
  for (TallyConnection& conn : cfg.TallyConnections) {
    if (conn.Port <= 0) conn.Port = kDefaultTallyPort;
    for (CompanyJob& job : conn.Jobs) {
      if (job.RecordTag.empty()) job.RecordTag = kDefaultRecordTag;
      if (job.ExternalRefTag.empty()) job.ExternalRefTag = kDefaultExternalRefTag;
    }
  }
}

// Reads config.json under the store's shared lock.
base::Result<std::string> ReadConfigFile() {
  std::shared_lock lock(StoreLock());
  return platform::ReadFile(Path());
}

}  // namespace

Config Default() {
  Config cfg;
  cfg.OverlapDays = kDefaultOverlapDays;
  cfg.PollIntervalMinutes = kDefaultPollIntervalMinutes;
  cfg.AutoUpdate = true;
  cfg.UpdateURL = kDefaultUpdateURL;
  return cfg;
}

std::filesystem::path Path() { return platform::DataDir() / "config.json"; }

// Member order in the output is the order of the calls below. Optional members are skipped at
// their empty value, and Decode then leaves the default in place.
std::string Encode(const Config& cfg, base::JsonWriter::Style style) {
  std::string out;
  base::JsonWriter w(out, style);
  w.BeginObject();
  if (!cfg.TallyConnections.empty()) {
    w.Key("tally_connections");
    w.BeginArray();
    for (const TallyConnection& conn : cfg.TallyConnections) WriteConnection(w, conn);
    w.EndArray();
  }
  w.Key("overlap_days");
  w.Int(cfg.OverlapDays);
  w.Key("poll_interval_minutes");
  w.Int(cfg.PollIntervalMinutes);
  w.Key("auto_update");
  w.Bool(cfg.AutoUpdate);
  w.Key("update_url");
  w.String(cfg.UpdateURL);
  WriteOptionalString(w, "cloud_api_base", cfg.CloudAPIBase);
  if (!cfg.Recheck) {
    w.Key("recheck");
    w.Bool(false);
  }
  // Decode empties the flat fields from here on, so a decoded Config writes none of them unless a
  // caller sets them again.
  WriteOptionalString(w, "tally_host", cfg.TallyHost);
  if (cfg.TallyPort != 0) {
    w.Key("tally_port");
    w.Int(cfg.TallyPort);
  }
  WriteOptionalString(w, "company_name", cfg.CompanyName);
  WriteOptionalString(w, "report_name", cfg.ReportName);
  WriteOptionalString(w, "record_tag", cfg.RecordTag);
  if (!cfg.FieldTags.empty()) {
    w.Key("field_tags");
    WriteStringMap(w, cfg.FieldTags);
  }
  WriteOptionalString(w, "external_ref_tag", cfg.ExternalRefTag);
  WriteOptionalString(w, "from_date", cfg.FromDate);
  WriteOptionalString(w, "to_date", cfg.ToDate);
  WriteOptionalString(w, "last_synced_at", cfg.LastSyncedAt);
  WriteOptionalString(w, "webhook_url", cfg.WebhookURL);
  WriteOptionalString(w, "webhook_secret", cfg.WebhookSecret);
  w.EndObject();
  return out;
}

base::Result<Config> Decode(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc) return base::Fail(doc.error());
  Config cfg = Default();
  if (auto s = ReadConfig(*doc, cfg); !s) return base::Fail(s.error());
  // Connections in the document win over flat fields, which are then simply dropped. An empty list
  // counts as having none, so the flat fields still apply.
  if (cfg.TallyConnections.empty()) MigrateFlatFields(cfg);
  ClearDeprecatedFlatFields(cfg);
  ApplyDefaults(cfg);
  return cfg;
}

base::Result<Config> LoadExisting() {
  auto bytes = ReadConfigFile();
  if (!bytes) {
    // A missing file means a first run and gives defaults; other read errors go to the caller, so
    // Update does not write over a file it could not read.
    if (bytes.error().Is(base::kNotFound)) return Default();
    return base::Fail(bytes.error());
  }
  auto cfg = Decode(*bytes);
  if (!cfg) {
    // Wraps the decoding error as its cause, which Update looks for to tell damage from a failed
    // read.
    return base::Fail(
        base::Error::Wrap(base::kInvalidInput, Path().string() + " is damaged", cfg.error()));
  }
  return cfg;
}

// Gives Default() on any failure, so the caller cannot tell a damaged file from a missing one;
// LoadExisting can.
Config Load() {
  auto bytes = ReadConfigFile();
  if (!bytes) return Default();
  auto cfg = Decode(*bytes);
  if (!cfg) return Default();
  return std::move(*cfg);
}

base::Status Save(const Config& cfg) {
  // Exclusive for the whole replacement, so readers in this process wait until it is finished.
  std::unique_lock lock(StoreLock());
  if (auto s = platform::CreateDirectories(platform::DataDir()); !s) return s;
  // The encoded text includes webhook_secret values, hence access for the owner only.
  return platform::ReplaceFile(Path(), Encode(cfg), platform::FileAccess::kOwnerOnly);
}

base::Status Update(const std::function<base::Status(Config&)>& edit) {
  std::lock_guard process_lock(UpdateLock());
  // The directory has to exist before config.lock can be created in it.
  if (auto s = platform::CreateDirectories(platform::DataDir()); !s) return s;
  // Held until this function returns, so load, edit and save are one step to other processes that
  // call Update. The lock sits on a file of its own because Save replaces config.json.
  auto file_lock = platform::FileLock::Acquire(platform::DataDir() / "config.lock");
  if (!file_lock)
    return base::Fail(base::Error::Wrap("cannot lock config.json", file_lock.error()));

  auto cfg = LoadExisting();
  if (!cfg) {
    // Passes on the inner cause rather than the LoadExisting error, whose text already says the
    // file is damaged. Both failures return before `edit` runs, so nothing is written.
    if (cfg.error().Is(base::kInvalidInput) && cfg.error().Cause() != nullptr) {
      return base::Fail(base::Error::Wrap(
          kUnusableFile, "config.json is damaged and was left unchanged", *cfg.error().Cause()));
    }
    return base::Fail(base::Error::Wrap(
        kUnusableFile, "config.json cannot be read and was left unchanged", cfg.error()));
  }
  // A failed edit leaves the file as it was. `edit` sees migrated, defaulted settings and must not
  // call Update, since UpdateLock is held and not recursive.
  if (auto s = edit(*cfg); !s) return s;
  return Save(*cfg);
}

Config Clone(const Config& cfg) {
  return cfg;  // every list and map is a value: copying copies them
}

// Goes connection by connection, in list order; a connection without jobs adds nothing.
std::vector<JobRef> AllJobs(const Config& cfg) {
  std::vector<JobRef> refs;
  for (const TallyConnection& conn : cfg.TallyConnections) {
    for (const CompanyJob& job : conn.Jobs) refs.push_back(JobRef{conn, job});
  }
  return refs;
}

std::string LegacyJobKey(const std::string& label, const std::string& host, std::int64_t port,
                         const std::string& company_name, const std::string& report_name) {
  std::string prefix = label.empty() ? host + ":" + std::to_string(port) : label;
  return prefix + "::" + company_name + "::" + report_name;
}

std::string JobKey(const std::string& label, const std::string& host, std::int64_t port,
                   const std::string& company_name, const std::string& report_name,
                   const std::string& webhook_url) {
  // The webhook address tells apart jobs that share company and report. When it is empty the key
  // still ends in "::", so it differs from the legacy key.
  return LegacyJobKey(label, host, port, company_name, report_name) + "::" + webhook_url;
}

std::string TallyConnection::JobKey(const CompanyJob& job) const {
  // The config:: prefix is needed: inside the class, plain JobKey would find this member and hide
  // the free function.
  return config::JobKey(Label, Host, Port, job.CompanyName, job.ReportName, job.WebhookURL);
}

std::string TallyConnection::LegacyJobKey(const CompanyJob& job) const {
  return config::LegacyJobKey(Label, Host, Port, job.CompanyName, job.ReportName);
}

}  // namespace fernwick::config
