#include "syncer/syncer.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/space.h"
#include "logx/logx.h"
#include "syncer/delivery.h"
#include "syncer/fold.h"
#include "syncer/ledger.h"
#include "syncer/slices.h"
#include "syncer/sorter.h"
#include "tally/client.h"

namespace fernwick::syncer {
namespace {

// Serialises the passes of this process. Another process has its own.
std::mutex& SyncLock() {
  static std::mutex mu;
  return mu;
}

// How long a long first pass runs before what it delivered is saved.
std::atomic<std::chrono::milliseconds::rep>& SliceSaveIntervalMs() {
  static std::atomic<std::chrono::milliseconds::rep> ms{kSliceSaveInterval.count()};
  return ms;
}

std::chrono::milliseconds sliceSaveInterval() {
  return std::chrono::milliseconds(SliceSaveIntervalMs().load(std::memory_order_relaxed));
}

// The clock a test put in place of the system's, if any.
struct TestClock {
  std::mutex mu;
  std::function<base::Clock::time_point()> now;
};

TestClock& PassClock() {
  static TestClock clock;
  return clock;
}

// The pass time: read once at the start of a pass.
base::Clock::time_point PassTime() {
  TestClock& clock = PassClock();
  std::lock_guard lock(clock.mu);
  return clock.now ? clock.now() : base::Clock::now();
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

// What a lost save of the ledger costs.
constexpr std::string_view kLedgerLoss =
    "edits to records sent since its last save may go unnoticed";

// Ends a pass: merges, prunes and saves the ledger, then the store (a crash
// between leaves the ledger ahead, which re-sends nothing), then writes the
// advanced values. Failures are logged as warnings by `who` ("sync" or
// "sync[<job key>]"); `config_consequence` says what a lost config write
// means.
void FinishPass(base::Clock::time_point now, Ledger& ledger, seenStore& store,
                const config::Config& cfg, const std::vector<Advance>& advances,
                const std::string& who, std::string_view config_consequence) {
  if (auto saved = persistLedger(ledger, now); !saved) {
    logx::Logf("%s: warning — could not persist sent-ledger (%s): %v", who, kLedgerLoss,
               saved.error());
  }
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
JobResult RunAndNote(base::Clock::time_point now, const config::Config& cfg,
                     const config::TallyConnection& conn, config::CompanyJob& job, seenStore& store,
                     Ledger& ledger, const CompanyCheck& check, std::vector<Advance>& advances) {
  const std::string before = job.LastSyncedAt;
  JobResult result = runJob(now, cfg.OverlapDays, cfg.Recheck, conn, job, store, ledger, check);
  if (job.LastSyncedAt != before) advances.push_back({conn.JobKey(job), before, job.LastSyncedAt});
  return result;
}

// The record field that holds a voucher's date: "date" when every child
// becomes a field, else the output name the job gives the DATE element
// (empty when it takes none).
std::string DateField(const config::CompanyJob& job) {
  if (job.FieldTags.empty()) return "date";
  for (const auto& [name, tag] : job.FieldTags) {
    if (base::EqualFoldAscii(tag, "DATE")) return name;
  }
  return {};
}

// Records what a piece delivered, with its push day, in the seen store:
// taken whole when the store is empty (a first pass), else merged in.
void recordDelivered(RefMap& store, RefMap accepted) {
  if (store.empty()) {
    store = std::move(accepted);
  } else {
    store.Merge(accepted, RefMap::Keep::kTheirs);
  }
}

// What a piece's records say about the report: whether it honoured the
// asked range. Fed on the fetch's assembly thread, read after the fetch.
class RangeWitness {
 public:
  RangeWitness(const DayRange& range, std::string date_field)
      : from_(base::ParseDay(range.From)),
        to_(base::ParseDay(range.To)),
        date_field_(std::move(date_field)) {}

  void See(const std::vector<tally::Record>& records) {
    if (!from_ || !to_) return;
    for (const tally::Record& record : records) {
      any_ = true;
      const auto text = date_field_.empty() ? std::nullopt : record.Get(date_field_);
      const auto day = text ? base::ParseDay(*text) : std::nullopt;
      if (!day) continue;
      dated_ = true;
      outside_ |= *day < *from_ || *day > *to_;
    }
  }

  // The reply held records, and some were dated outside the range or none
  // carried a date. An empty reply tells nothing (the books may start later).
  bool Ignored() const { return any_ && (outside_ || !dated_); }

 private:
  std::optional<std::chrono::sys_days> from_, to_;
  std::string date_field_;
  bool any_ = false, dated_ = false, outside_ = false;
};

std::chrono::sys_days LastDay(Month month) {
  return std::chrono::sys_days(month / std::chrono::last);
}

Month MonthOf(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return ymd.year() / ymd.month();
}

// Names the references found deleted in Tally, the first few of them.
void LogDeleted(const std::string& key, Month month, const std::vector<std::string>& refs) {
  constexpr std::size_t kNamed = 20;
  std::string names;
  for (std::size_t i = 0; i < refs.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += refs[i];
  }
  if (refs.size() > kNamed) names += base::Sprintf(" and %d more", refs.size() - kNamed);
  logx::Logf("sync[%s]: sent for %s and no longer in Tally (not pushed): %s", key,
             FormatMonth(month), names);
}

// Which days of each month a run fetched successfully, to tell the months
// it saw whole: every day of the month, or up to today for this month.
class MonthCoverage {
 public:
  explicit MonthCoverage(std::chrono::sys_days today) : today_(today) {}

  void Add(const DayRange& range) {
    const auto from = base::ParseDay(range.From);
    const auto to = base::ParseDay(range.To);
    if (!from || !to) return;
    for (auto d = *from; d <= std::min(*to, today_); d += std::chrono::days(1)) {
      const std::chrono::year_month_day ymd(d);
      days_[ymd.year() / ymd.month()] |= std::uint32_t{1} << (unsigned(ymd.day()) - 1);
    }
  }

  std::vector<Month> Whole() const {
    std::vector<Month> whole;
    for (const auto& [month, mask] : days_) {
      const std::chrono::sys_days end = std::min(LastDay(month), today_);
      const unsigned n = unsigned(std::chrono::year_month_day(end).day());
      if (mask == (std::uint64_t{1} << n) - 1) {
        whole.push_back(month);
      }
    }
    return whole;
  }

 private:
  std::chrono::sys_days today_;
  std::map<Month, std::uint32_t> days_;
};

// Fetches, checks, pushes and records one range of a job: its window, or the
// month it re-checks. A long window goes in monthly slices; a piece whose
// reply reached the read cap is asked for in halves. A piece's records to
// push go out in batches while it is still being fetched; what the receiver
// accepted is recorded (seen store and ledger) when the piece ends, whether
// it succeeded or not, so a failure keeps it. The counts add up in `result`
// (a re-check's in its Recheck, but for Pushed).
class SliceRun {
 public:
  SliceRun(base::Clock::time_point now, const std::string& key, const config::TallyConnection& conn,
           const config::CompanyJob& job, jobSeen& seen, JobLedger& ledger, JobResult& result,
           DayRange whole)
      : now_(now),
        key_(key),
        conn_(conn),
        job_(job),
        seen_(seen),
        ledger_(ledger),
        result_(result),
        whole_(std::move(whole)),
        coverage_(std::chrono::floor<std::chrono::days>(now)) {}

  // Makes the run a re-check counting into `recheck`: only records of its
  // month count, and the references of `held` (sent for that month) that
  // Tally returns leave it.
  void ForRecheck(Recheck& recheck, std::unordered_set<std::string>& held) {
    recheck_ = &recheck;
    held_ = &held;
  }

  // Runs every piece, oldest first; stops at the first failure, whose error
  // names the piece when it is not the whole range. `ledger` and `store` are
  // the files' contents, saved now and then along a long run.
  base::Status All(seenStore& store, Ledger& ledger) {
    std::vector<DayRange> pending = monthSlices(whole_.From, whole_.To);
    if (pending.size() > 1 && whole_.From < kEarliestSlicedDay) {
      return base::Fail(base::Sprintf(
          "the window starts on %s, before 1 January 1900 — check the job's from_date",
          whole_.From));
    }
    // Refused before the first request when the months alone are too many;
    // halves of large months count too.
    if (std::ssize(pending) > kMaxSlicesPerPass) return TooManyRequests();
    std::ranges::reverse(pending);  // the oldest at the back
    auto last_save = std::chrono::steady_clock::now();
    int requests = 0;
    while (!pending.empty()) {
      if (++requests > kMaxSlicesPerPass) return TooManyRequests();
      const DayRange range = std::move(pending.back());
      pending.pop_back();
      bool cut = false;
      bool ignored = false;
      auto pushed = Piece(range, cut, ignored);
      if (!pushed) {
        std::vector<DayRange> parts = halves(range);
        if (!cut || parts.empty()) return base::Fail(pushed.error());
        pending.push_back(std::move(parts[1]));
        pending.push_back(std::move(parts[0]));
        continue;
      }
      coverage_.Add(range);
      if (ignored) {
        // Every further slice would bring the same records again.
        ignores_range_ = true;
        logx::Logf(
            "sync[%s]: the report ignores the date range (the reply for %s-%s holds records "
            "dated outside it, or none with a date) — fetching the whole window %s-%s at once",
            key_, range.From, range.To, whole_.From, whole_.To);
        pending = {whole_};
      }
      if (*pushed && IsPiece(range) &&
          std::chrono::steady_clock::now() - last_save >= sliceSaveInterval()) {
        // A crash later in a long first pass then re-pushes little. The
        // ledger goes first: ahead of the seen store, it re-sends nothing.
        if (auto saved = checkpointLedger(ledger); !saved) {
          logx::Logf("sync[%s]: warning — could not persist sent-ledger (%s): %v", key_,
                     kLedgerLoss, saved.error());
        }
        if (auto saved = checkpointSeen(store); !saved) {
          logx::Logf(
              "sync[%s]: warning — could not persist seen-refs (a restart may re-push recent "
              "records): %v",
              key_, saved.error());
        }
        last_save = std::chrono::steady_clock::now();
      }
    }
    return {};
  }

  // The months every day of which (up to today) was fetched successfully.
  std::vector<Month> WholeMonths() const { return coverage_.Whole(); }

 private:
  base::Status TooManyRequests() const {
    return base::Fail(base::Sprintf(
        "the window %s-%s needs more than %d requests to Tally, the most one pass makes — "
        "narrow it with from_date",
        whole_.From, whole_.To, kMaxSlicesPerPass));
  }

  bool IsPiece(const DayRange& range) const { return range != whole_; }
  // " for FROM-TO" when the range is a piece of the whole, else nothing.
  std::string For(const DayRange& range) const {
    return IsPiece(range) ? base::Sprintf(" for %s-%s", range.From, range.To) : std::string();
  }

  tally::FetchRequest Request(const DayRange& range) const {
    tally::FetchRequest request;
    request.Host = conn_.Host;
    request.Port = conn_.Port;
    request.CompanyName = job_.CompanyName;
    request.ReportName = job_.ReportName;
    request.RecordTag = job_.RecordTag;
    request.FieldTags = job_.FieldTags;
    request.ExternalRefTag = job_.ExternalRefTag;
    request.FromDate = range.From;
    request.ToDate = range.To;
    request.Timeout = std::chrono::milliseconds(0);
    return request;
  }

  // The month of a piece's records that carry no date: that of its first day.
  Month FallbackMonth(const DayRange& range) const {
    if (recheck_ != nullptr) return recheck_->Month;
    return monthOfDay(range.From).value_or(monthOf(now_));
  }

  // Fetches one piece and delivers its new and changed records as they
  // come. Gives whether anything was pushed; `cut` says that the reply
  // reached the read cap (the piece may be asked for in halves), `ignored`
  // that the report did not keep to the range.
  base::Result<bool> Piece(const DayRange& range, bool& cut, bool& ignored) {
    Sorter sorter(seen_.Refs, recount_, ledger_, date_field_, FallbackMonth(range), horizon_);
    if (recheck_ != nullptr) sorter.ForRecheck(recheck_->Month, recheck_->Baseline);
    Delivery delivery(job_, sorter, base::UtcDate(now_));
    RangeWitness witness(range, date_field_);
    // Only a window's slice can show that the report ignores ranges, and
    // only once. A re-check passes over records of other months anyway.
    const bool watch = recheck_ == nullptr && IsPiece(range) && !ignores_range_;
    const base::Status fetched = tally::StreamRecords(
        Request(range),
        [&](std::vector<tally::Record>& records) {
          if (watch) witness.See(records);
          delivery.Take(records);
        },
        delivery.Stop());
    const base::Status delivered = fetched ? delivery.Finish() : delivery.Abandon();
    cut = !fetched && delivered && fetched.error().Is(tally::kTallyReplyCut);

    // What the receiver accepted stays accepted, whatever happened after.
    RefMap accepted = delivery.TakeAcceptedRefs();
    if (cut) {
      // Asked for again in halves: its records count there, and those it
      // delivered are not "already seen" then.
      for (const auto& [ref, day] : accepted) recount_.emplace(ref);
    }
    recordDelivered(seen_.Refs, std::move(accepted));
    // Months before the horizon would only be dropped at the save: a long
    // first pass need not hold ten years of them meanwhile (ForLedger and
    // the baselines leave them out).
    for (const auto& [ref, entry] : delivery.ForLedger()) ledger_.Put(ref, entry);
    for (const auto& [ref, entry] : sorter.baselines()) ledger_.Put(ref, entry);
    if (held_ != nullptr) {
      for (const std::string& ref : sorter.returned()) held_->erase(ref);
    }
    result_.Pushed += delivery.pushed();
    const auto changed = delivery.changed();
    if (recheck_ != nullptr) {
      recheck_->Changed += changed;
      recheck_->BackDated += delivery.accepted() - changed;
    } else {
      result_.Changed += changed;
    }
    if (cut) {
      // Its records count where it is asked for again.
    } else if (recheck_ != nullptr) {
      recheck_->Records += sorter.records();
    } else {
      result_.Fetched += delivery.fetched();
      result_.AlreadySeen += delivery.already_seen();
    }
    if (delivery.accepted() > 0 && IsPiece(range)) {
      logx::Logf("sync[%s]: slice %s-%s — fetched %d, pushed %d", key_, range.From, range.To,
                 delivery.fetched(), delivery.pushed());
    }

    if (!delivered) {
      return base::Fail(base::Error::Wrap("push to Veritorn Pro" + For(range), delivered.error()));
    }
    if (!fetched) {
      return base::Fail(base::Error::Wrap("fetch from Tally" + For(range), fetched.error()));
    }
    if (delivery.fresh() > 0 && (job_.WebhookURL.empty() || job_.WebhookSecret.empty())) {
      return base::Fail(base::Sprintf(
          "webhook_url/webhook_secret not configured — %d new record(s) fetched%s but not sent",
          delivery.fresh(), For(range)));
    }
    ignored = watch && witness.Ignored();
    return delivery.accepted() > 0;
  }

  base::Clock::time_point now_;
  const std::string& key_;
  const config::TallyConnection& conn_;
  const config::CompanyJob& job_;
  jobSeen& seen_;
  JobLedger& ledger_;
  JobResult& result_;
  const DayRange whole_;
  const std::string date_field_ = DateField(job_);
  const Month horizon_ = horizonStart(now_);
  Recheck* recheck_ = nullptr;
  std::unordered_set<std::string>* held_ = nullptr;
  MonthCoverage coverage_;
  bool ignores_range_ = false;  // seen in this pass: the rest is one request
  // References delivered by pieces that were then asked for in halves.
  std::unordered_set<std::string> recount_;
};

// The re-check of one job after its window: the month of the horizon (kept
// inside the job's fixed dates) fetched whole longest ago, unless even that
// one was fetched whole in this pass. Records new to the month are pushed
// (back-dated), changed ones pushed again, and references sent for it that
// Tally no longer returns forgotten and counted (deleted in Tally). A month
// the ledger does not cover yet takes what it does not know as the
// baseline. Nothing in a failed re-check is forgotten or marked checked.
std::optional<Recheck> RecheckMonth(base::Clock::time_point now, const std::string& key,
                                    const config::TallyConnection& conn,
                                    const config::CompanyJob& job, seenStore& store, Ledger& ledger,
                                    JobResult& result) {
  using std::chrono::sys_days;
  const sys_days today = std::chrono::floor<std::chrono::days>(now);
  sys_days lo = sys_days(horizonStart(now) / 1);
  sys_days hi = today;
  if (!job.FromDate.empty()) {
    const auto from = base::ParseDay(job.FromDate);
    if (!from) return std::nullopt;
    lo = std::max(lo, *from);
  }
  if (!job.ToDate.empty()) {
    const auto to = base::ParseDay(job.ToDate);
    if (!to) return std::nullopt;
    hi = std::min(hi, *to);
  }
  if (hi < lo) return std::nullopt;

  JobLedger& sent = ledger.job(key);
  const auto at = std::chrono::floor<std::chrono::seconds>(now);
  const std::optional<Month> month = nextRecheck(sent, MonthOf(lo), MonthOf(hi));
  if (!month) return std::nullopt;
  if (const auto last = sent.LastChecked(*month); last && *last >= at) return std::nullopt;

  const sys_days first_day = sys_days(*month / 1);
  const sys_days month_end = std::min(LastDay(*month), today);
  const DayRange range{base::FormatDay(std::max(lo, first_day)),
                       base::FormatDay(std::min(hi, month_end))};
  Recheck recheck;
  recheck.Month = *month;
  recheck.Baseline = !sent.Covers(*month);
  // Deletions only when the month is asked for whole and its records carry
  // their dates: otherwise a reference missing from the reply may just lie
  // outside the range asked for.
  const bool finds_deletions =
      range == DayRange{base::FormatDay(first_day), base::FormatDay(month_end)} &&
      !DateField(job).empty();
  std::unordered_set<std::string> held;
  if (finds_deletions) {
    for (std::string& ref : sent.RefsIn(*month)) held.insert(std::move(ref));
  }

  SliceRun run{now, key, conn, job, store.job(key), sent, result, range};
  run.ForRecheck(recheck, held);
  if (auto done = run.All(store, ledger); !done) {
    recheck.Err = done.error();
  } else {
    std::vector<std::string> deleted(held.begin(), held.end());
    std::ranges::sort(deleted);
    for (const std::string& ref : deleted) sent.Erase(ref);
    recheck.DeletedInTally = std::ssize(deleted);
    sent.MarkChecked(*month, at);
    if (!deleted.empty()) LogDeleted(key, *month, deleted);
  }
  result.Changed += recheck.Changed;
  result.BackDated += recheck.BackDated;
  result.DeletedInTally += recheck.DeletedInTally;
  logx::Logf("sync[%s]: %s", key, RecheckSummary(recheck));
  return recheck;
}

}  // namespace

void SetSliceSaveIntervalForTesting(std::chrono::milliseconds interval) {
  SliceSaveIntervalMs().store(interval.count());
}

void SetClockForTesting(std::function<base::Clock::time_point()> clock) {
  TestClock& test_clock = PassClock();
  std::lock_guard lock(test_clock.mu);
  test_clock.now = std::move(clock);
}

std::string RecheckSummary(const Recheck& recheck) {
  const std::string month = FormatMonth(recheck.Month);
  if (recheck.Err) {
    return base::Sprintf("re-check of %s failed — tried again next pass: %v", month, *recheck.Err);
  }
  if (recheck.Baseline && recheck.Changed == 0 && recheck.DeletedInTally == 0) {
    return base::Sprintf("re-checked %s — %d records, kept as the baseline (nothing pushed)", month,
                         recheck.Records);
  }
  if (recheck.Baseline) {
    // Records sent since the ledger began are still compared.
    return base::Sprintf(
        "re-checked %s — %d records, kept as the baseline but for %d changed, %d deleted in "
        "Tally",
        month, recheck.Records, recheck.Changed, recheck.DeletedInTally);
  }
  return base::Sprintf("re-checked %s — %d records, %d back-dated, %d changed, %d deleted in Tally",
                       month, recheck.Records, recheck.BackDated, recheck.Changed,
                       recheck.DeletedInTally);
}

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
  const std::string_view wanted = base::TrimSpace(name);
  for (const std::string& open : companies) {
    if (EqualFold(base::TrimSpace(open), wanted)) return true;
  }
  return false;
}

JobResult runJob(base::Clock::time_point now, std::int64_t overlap_days, bool recheck,
                 const config::TallyConnection& conn, config::CompanyJob& job, seenStore& store,
                 Ledger& ledger, const CompanyCheck& check) {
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

  JobLedger& sent = ledger.job(key);
  SliceRun run{now, key, conn, job, store.job(key), sent, result, {result.FromDate, result.ToDate}};
  const base::Status done = run.All(store, ledger);
  // Months fetched whole are covered from now on, even when a later piece failed.
  const auto at = std::chrono::floor<std::chrono::seconds>(now);
  for (const Month month : run.WholeMonths()) {
    if (month >= horizonStart(now) && month <= monthOf(now)) sent.MarkChecked(month, at);
  }
  if (!done) return Fail(std::move(result), key, done.error());
  job.LastSyncedAt = base::Rfc3339Utc(now);

  logx::Logf("sync[%s]: window %s-%s — fetched %d, already seen %d, pushed %d", key,
             result.FromDate, result.ToDate, result.Fetched, result.AlreadySeen, result.Pushed);
  if (recheck) result.Rechecked = RecheckMonth(now, key, conn, job, store, ledger, result);
  return result;
}

Result Once(const config::Config& cfg) {
  std::lock_guard lock(SyncLock());
  Result result;
  result.At = PassTime();
  config::Config copy = config::Clone(cfg);
  if (copy.TallyConnections.empty()) {
    logx::Logf("sync: no tally_connections configured — nothing to do");
    return result;
  }

  seenStore store = loadSeen(copy);
  Ledger ledger = loadLedger();
  std::vector<Advance> advances;
  for (config::TallyConnection& conn : copy.TallyConnections) {
    const CompanyCheck check = companyListForConnection(conn);
    for (config::CompanyJob& job : conn.Jobs) {
      result.Jobs.push_back(RunAndNote(result.At, copy, conn, job, store, ledger, check, advances));
    }
  }

  FinishPass(result.At, ledger, store, copy, advances, "sync",
             "last_synced_at may not have advanced for some jobs");
  return result;
}

base::Result<JobResult> OnceForJob(const std::string& job_key, const config::Config& cfg) {
  std::lock_guard lock(SyncLock());
  const base::Clock::time_point now = PassTime();
  config::Config copy = config::Clone(cfg);
  for (config::TallyConnection& conn : copy.TallyConnections) {
    for (config::CompanyJob& job : conn.Jobs) {
      if (conn.JobKey(job) != job_key) continue;
      const CompanyCheck check = companyListForConnection(conn);
      seenStore store = loadSeen(copy);
      Ledger ledger = loadLedger();
      std::vector<Advance> advances;
      JobResult result = RunAndNote(now, copy, conn, job, store, ledger, check, advances);
      FinishPass(now, ledger, store, copy, advances, "sync[" + job_key + "]",
                 "last_synced_at may not have advanced");
      return result;
    }
  }
  return base::Fail(base::Sprintf("no configured job matches key %q", job_key));
}

}  // namespace fernwick::syncer
