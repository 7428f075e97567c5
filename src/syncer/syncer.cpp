#include "syncer/syncer.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "logx/logx.h"
#include "pusher/pusher.h"
#include "syncer/fold.h"
#include "tally/client.h"

namespace fernwick::syncer {
namespace {

// Serialises the passes of this process. Another process has its own.
std::mutex& SyncLock() {
  static std::mutex mu;
  return mu;
}

// A last_synced_at value a pass moved forward, to be written into the
// current config.json at the end of the pass.
struct Advance {
  std::string job_key;
  std::string before;  // the value the pass started from
  std::string after;
};

// Writes the advanced values into config.json as it is now, not as the pass
// copied it: jobs removed meanwhile stay removed and other edits stay. A
// value changed by someone else during the pass is left as they set it.
base::Status PersistAdvances(const std::vector<Advance>& advances) {
  return config::Update([&](config::Config& current) -> base::Status {
    for (config::TallyConnection& conn : current.TallyConnections) {
      for (config::CompanyJob& job : conn.Jobs) {
        const std::string key = conn.JobKey(job);
        for (const Advance& a : advances) {
          if (a.job_key == key && job.LastSyncedAt == a.before) job.LastSyncedAt = a.after;
        }
      }
    }
    return {};
  });
}

// Ends a pass: merges, prunes and saves the store, then writes the advanced values.
// Failures are logged as warnings by `who` ("sync" or "sync[<job key>]");
// `config_consequence` says what a lost config write means.
void FinishPass(base::Clock::time_point now, seenStore& store, const config::Config& cfg,
                const std::vector<Advance>& advances, const std::string& who,
                std::string_view config_consequence) {
  if (auto saved = persistSeen(store, cfg, now); !saved) {
    logx::Logf(
        "%s: warning — could not persist seen-refs (a restart may re-push recent records): %v", who,
        saved.error());
  }
  if (auto saved = PersistAdvances(advances); !saved) {
    logx::Logf("%s: warning — could not persist config (%s): %v", who, config_consequence,
               saved.error());
  }
}

JobResult Fail(JobResult result, const std::string& key, base::Error err) {
  logx::Logf("sync[%s]: %v", key, err);
  result.Err = std::move(err);
  return result;
}

// Runs one job of the pass's copy and notes its advance, if any.
JobResult RunAndNote(base::Clock::time_point now, std::int64_t overlap_days,
                     const config::TallyConnection& conn, config::CompanyJob& job, seenStore& store,
                     const CompanyCheck& check, std::vector<Advance>& advances) {
  const std::string before = job.LastSyncedAt;
  JobResult result = runJob(now, overlap_days, conn, job, store, check);
  if (job.LastSyncedAt != before) advances.push_back({conn.JobKey(job), before, job.LastSyncedAt});
  return result;
}

}  // namespace

std::string JobResult::Key() const {
  return config::JobKey(ConnectionLabel, Host, Port, CompanyName, ReportName, WebhookURL);
}

PassTotals Result::Totals() const {
  PassTotals t;
  for (const JobResult& j : Jobs) {
    t.Fetched += j.Fetched;
    t.AlreadySeen += j.AlreadySeen;
    t.Pushed += j.Pushed;
    if (!t.Err && j.Err) t.Err = j.Err;
  }
  return t;
}

CompanyCheck companyListForConnection(const config::TallyConnection& conn) {
  CompanyCheck check;
  if (conn.SkipCompanyCheck) return check;
  bool names_company = false;
  for (const config::CompanyJob& job : conn.Jobs) names_company |= !job.CompanyName.empty();
  if (!names_company) return check;
  check.Checked = true;
  auto companies = tally::ListCompanies(conn.Host, conn.Port);
  if (companies) {
    check.Companies = std::move(*companies);
  } else {
    check.Err = companies.error();
  }
  return check;
}

bool companyInList(const std::vector<std::string>& companies, const std::string& name) {
  const std::string_view wanted = TrimSpace(name);
  for (const std::string& open : companies) {
    if (EqualFold(TrimSpace(open), wanted)) return true;
  }
  return false;
}

JobResult runJob(base::Clock::time_point now, std::int64_t overlap_days,
                 const config::TallyConnection& conn, config::CompanyJob& job, seenStore& store,
                 const CompanyCheck& check) {
  const std::string key = conn.JobKey(job);
  JobResult result;
  result.ConnectionLabel = conn.Label;
  result.Host = conn.Host;
  result.Port = conn.Port;
  result.CompanyName = job.CompanyName;
  result.ReportName = job.ReportName;
  result.WebhookURL = job.WebhookURL;

  if (!job.CompanyName.empty() && check.Checked) {
    if (check.Err) {
      result.CompanyCheckWarning = base::Sprintf(
          "could not verify company %q is open in Tally at %s:%d (%v) — syncing anyway",
          job.CompanyName, conn.Host, conn.Port, *check.Err);
      logx::Logf("sync[%s]: warning — %s", key, result.CompanyCheckWarning);
    } else if (!companyInList(check.Companies, job.CompanyName)) {
      result.Skipped = true;
      result.SkipReason = base::Sprintf(
          "company %q is not currently open in Tally at %s:%d — skipped (companies open: %v)",
          job.CompanyName, conn.Host, conn.Port, check.Companies);
      logx::Logf("sync[%s]: %s", key, result.SkipReason);
      return result;
    }
  }

  // Only whether the job ever succeeded matters, not when.
  const std::int64_t days_back = job.LastSyncedAt.empty() ? kFirstPassDays : overlap_days;
  result.FromDate = !job.FromDate.empty() ? job.FromDate : base::UtcDateDaysBefore(now, days_back);
  result.ToDate = !job.ToDate.empty() ? job.ToDate : base::UtcDate(now);

  tally::FetchRequest request;
  request.Host = conn.Host;
  request.Port = conn.Port;
  request.CompanyName = job.CompanyName;
  request.ReportName = job.ReportName;
  request.RecordTag = job.RecordTag;
  request.FieldTags = job.FieldTags;
  request.ExternalRefTag = job.ExternalRefTag;
  request.FromDate = result.FromDate;
  request.ToDate = result.ToDate;
  request.Timeout = std::chrono::milliseconds(0);
  auto fetched = tally::FetchRecords(std::move(request));
  if (!fetched)
    return Fail(std::move(result), key, base::Error::Wrap("fetch from Tally", fetched.error()));

  result.Fetched = static_cast<std::int64_t>(fetched->size());
  jobSeen& seen = store.job(key);
  // The new records move out of the fetched list, which is then released:
  // a first pass may hold ten years of records.
  std::vector<tally::Record> fresh;
  fresh.reserve(fetched->size() - std::min(fetched->size(), seen.Refs.size()));
  for (tally::Record& record : *fetched) {
    if (seen.Refs.contains(record.ExternalRef())) {
      ++result.AlreadySeen;
    } else {
      fresh.push_back(std::move(record));
    }
  }
  std::vector<tally::Record>().swap(*fetched);

  if (!fresh.empty()) {
    if (job.WebhookURL.empty() || job.WebhookSecret.empty()) {
      return Fail(std::move(result), key,
                  base::Error(base::Sprintf("webhook_url/webhook_secret not configured — %d new "
                                            "record(s) fetched but not sent",
                                            fresh.size())));
    }
    auto pushed = pusher::Push(job.WebhookURL, job.WebhookSecret, fresh);
    if (!pushed) {
      return Fail(std::move(result), key,
                  base::Error::Wrap("push to Veritorn Pro", pushed.error()));
    }
    result.Pushed = *pushed;
  }

  // Whatever count the receiver reported, every record sent was delivered.
  const std::string day = base::UtcDate(now);
  for (const tally::Record& record : fresh) seen.Refs.insert_or_assign(record.ExternalRef(), day);
  job.LastSyncedAt = base::Rfc3339Utc(now);

  logx::Logf("sync[%s]: window %s-%s — fetched %d, already seen %d, pushed %d", key,
             result.FromDate, result.ToDate, result.Fetched, result.AlreadySeen, result.Pushed);
  return result;
}

Result Once(const config::Config& cfg) {
  std::lock_guard lock(SyncLock());
  Result result;
  result.At = base::Clock::now();
  config::Config copy = config::Clone(cfg);
  if (copy.TallyConnections.empty()) {
    logx::Logf("sync: no tally_connections configured — nothing to do");
    return result;
  }

  seenStore store = loadSeen(copy);
  std::vector<Advance> advances;
  for (config::TallyConnection& conn : copy.TallyConnections) {
    const CompanyCheck check = companyListForConnection(conn);
    for (config::CompanyJob& job : conn.Jobs) {
      result.Jobs.push_back(
          RunAndNote(result.At, copy.OverlapDays, conn, job, store, check, advances));
    }
  }

  FinishPass(result.At, store, copy, advances, "sync",
             "last_synced_at may not have advanced for some jobs");
  return result;
}

base::Result<JobResult> OnceForJob(const std::string& job_key, const config::Config& cfg) {
  std::lock_guard lock(SyncLock());
  const base::Clock::time_point now = base::Clock::now();
  config::Config copy = config::Clone(cfg);
  for (config::TallyConnection& conn : copy.TallyConnections) {
    for (config::CompanyJob& job : conn.Jobs) {
      if (conn.JobKey(job) != job_key) continue;
      const CompanyCheck check = companyListForConnection(conn);
      seenStore store = loadSeen(copy);
      std::vector<Advance> advances;
      JobResult result = RunAndNote(now, copy.OverlapDays, conn, job, store, check, advances);
      FinishPass(now, store, copy, advances, "sync[" + job_key + "]",
                 "last_synced_at may not have advanced");
      return result;
    }
  }
  return base::Fail(base::Sprintf("no configured job matches key %q", job_key));
}

}  // namespace fernwick::syncer
