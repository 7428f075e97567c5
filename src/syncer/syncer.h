// Sync passes: for every configured job (or one job named by its key), check
// that its company is open in Tally, fetch its report over its date window,
// drop what was delivered before, push the rest to its webhook, and remember
// what went out. A pass never stops at a failing job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/error.h"
#include "config/config.h"
#include "syncer/ledger.h"
#include "syncer/seen.h"

namespace fernwick::syncer {

// Days a job's first pass reaches back.
inline constexpr int kFirstPassDays = 3650;

// A window longer than a month is fetched, pushed and recorded one month at a
// time; the seen store is saved after a slice that pushed once this long has
// passed since the job started or the store was last saved.
inline constexpr std::chrono::milliseconds kSliceSaveInterval{30'000};

// For test builds only: changes kSliceSaveInterval for this process.
void SetSliceSaveIntervalForTesting(std::chrono::milliseconds interval);

// For test builds only: passes read their time from `clock` instead of the
// system clock, so a test can run a month of daily passes in seconds. An
// empty function restores the system clock.
void SetClockForTesting(std::function<base::Clock::time_point()> clock);

// What the re-check of one month of a job found: the records Tally holds
// for it, the new ones dated in it (back-dated), those whose content changed
// since they were sent, and the references sent for it that Tally no longer
// returns (deleted in Tally, reported and never pushed). A baseline re-check,
// of a month the ledger does not cover yet, takes the records the ledger does
// not know as they are and pushes none of them; those sent since the ledger
// began are still compared.
struct Recheck {
  std::chrono::year_month Month;
  std::int64_t Records = 0;
  std::int64_t BackDated = 0;
  std::int64_t Changed = 0;
  std::int64_t DeletedInTally = 0;
  bool Baseline = false;
  std::optional<base::Error> Err;  // the re-check failed; the next pass tries again
};

// "re-checked 2024-05 — 412 records, 2 back-dated, 1 changed, 1 deleted in
// Tally", as the log and sync-now say it.
std::string RecheckSummary(const Recheck& recheck);

// The outcome of one job in one pass. FromDate/ToDate give the whole window;
// the counts add up over the pieces it was fetched in.
struct JobResult {
  std::string ConnectionLabel;
  std::string Host;
  std::int64_t Port = 0;
  std::string CompanyName;
  std::string ReportName;
  std::string WebhookURL;
  std::string FromDate;  // YYYYMMDD; empty when the job was skipped
  std::string ToDate;
  std::int64_t Fetched = 0;      // records Tally returned
  std::int64_t AlreadySeen = 0;  // of those, records delivered before
  std::int64_t Pushed = 0;       // records the webhook reported as ingested
  // Of the records pushed, or found deleted, in this pass (window and re-check).
  std::int64_t Changed = 0;          // sent before with other content
  std::int64_t BackDated = 0;        // new, dated in a month checked before
  std::int64_t DeletedInTally = 0;   // sent before, no longer in Tally
  std::optional<Recheck> Rechecked;  // the month this pass re-checked, if any
  std::optional<base::Error> Err;
  bool Skipped = false;  // the company is not open in Tally
  std::string SkipReason;
  std::string CompanyCheckWarning;

  // The job key of the job that produced this result.
  std::string Key() const;
};

struct PassTotals {
  std::int64_t Fetched = 0;
  std::int64_t AlreadySeen = 0;
  std::int64_t Pushed = 0;
  std::optional<base::Error> Err;  // of the first job that failed
};

// The outcome of one pass: its time (UTC) and one result per job, in
// configuration order.
struct Result {
  base::Clock::time_point At;
  std::vector<JobResult> Jobs;

  PassTotals Totals() const;
};

// Runs every job of `cfg`. Holds this process's sync lock for the whole pass.
// Works on a copy of `cfg`; at the end it saves the sent ledger, then the
// seen-reference store, and writes the last_synced_at values it advanced into
// the current config.json (by job key, through config::Update), so changes
// made to the file during the pass are kept. Problems with the files are
// logged, not returned. The pass time comes from the clock a test set, if any.
Result Once(const config::Config& cfg);

// Runs the one job whose key equals `job_key` exactly, like Once. Without
// such a job: the error "no configured job matches key %q", and nothing is
// read or written.
base::Result<JobResult> OnceForJob(const std::string& job_key, const config::Config& cfg);

// ---- The steps of a pass, for the pass itself and its tests. ----

// Whether and how the companies open in Tally were asked for, once per
// connection per pass.
struct CompanyCheck {
  bool Checked = false;
  std::vector<std::string> Companies;
  std::optional<base::Error> Err;
};

// Asks Tally for the open companies unless the connection skips the check or
// none of its jobs names a company.
CompanyCheck companyListForConnection(const config::TallyConnection& conn);

// True when `name` is in `companies`, ignoring surrounding white space and
// letter case (Unicode simple case folding).
bool companyInList(const std::vector<std::string>& companies, const std::string& name);

// Runs one job at pass time `now` (UTC). A window of more than 31 days is
// fetched in monthly slices, oldest first, and a slice whose reply reaches
// Tally's read cap in halves, down to one day. Each record is sorted against
// the job's part of `ledger` and `store`: new and changed records are pushed
// in batches of at most pusher::kMaxBatchBytes while the piece is still being
// fetched, and what the receiver accepted is added to both before the next
// piece is fetched; the first piece that fails (its fetch or one of its
// pushes) ends the job, keeping every batch accepted before. Months of the
// re-check horizon fetched whole are marked checked. Advances
// `job.LastSyncedAt` only when every piece succeeded; then, with `recheck`,
// re-checks one month of the horizon (see Recheck), whose failure is
// reported in Rechecked and never fails the job.
JobResult runJob(base::Clock::time_point now, std::int64_t overlap_days, bool recheck,
                 const config::TallyConnection& conn, config::CompanyJob& job, seenStore& store,
                 Ledger& ledger, const CompanyCheck& check);

}  // namespace fernwick::syncer
