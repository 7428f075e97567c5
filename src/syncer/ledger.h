// The ledger of what was sent: for every job key, each reference pushed to
// the job's webhook with a digest of the record exactly as it was pushed and
// the month the record belongs to, plus the months of the job that the
// ledger covers (fetched whole since the ledger began) and when each was
// last fetched whole. A pass compares what Tally returns with it to find
// edited, back-dated and deleted records; the seen store keeps its own role.
//
// It spans the re-check horizon: from 1 April of the previous financial year
// to today. Older entries are dropped when it is saved.
//
// It lives in DataDir/sent_ledger.bin, replaced whole under the seen store's
// cross-process lock (seen_refs.lock). A missing, damaged or foreign file
// reads as an empty ledger, which costs no record: every month is then
// uncovered, and a pass treats its first re-check as a baseline.
//
// Used only by a sync pass, under its lock; nothing here is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dates.h"
#include "base/error.h"

namespace fernwick::tally {
class Record;
}

namespace fernwick::syncer {

// The first 16 bytes of the SHA-256 of a record's JSON form: enough that no
// edit, even one crafted to collide, goes unnoticed.
using RecordDigest = std::array<std::uint8_t, 16>;

// The digest of `json`, a record's JSON form as the push writes it.
RecordDigest digestOfJSON(std::string_view json);
// The digest of `record`'s JSON form (tally::AppendJSON).
RecordDigest recordDigest(const tally::Record& record);

using Month = std::chrono::year_month;

// The month of a YYYYMMDD day; nullopt when `day` is not one.
std::optional<Month> monthOfDay(std::string_view day);
// The month a record belongs to: that of its "date" field when the field
// holds a YYYYMMDD date, else `fallback` (the month of the slice it came from).
Month recordMonth(const tally::Record& record, Month fallback);
// The same for a job that gives the voucher's date another field name
// (none when `date_field` is empty).
Month recordMonth(const tally::Record& record, std::string_view date_field, Month fallback);
// "YYYY-MM".
std::string FormatMonth(Month month);

// The first month of the re-check horizon at `now` (UTC): April of the
// previous financial year, which begins on 1 April.
Month horizonStart(base::Clock::time_point now);
// The UTC month of `now`, the last month of the horizon.
Month monthOf(base::Clock::time_point now);

// What the ledger holds for one reference.
struct LedgerEntry {
  RecordDigest Digest{};
  std::chrono::year_month Month;

  bool operator==(const LedgerEntry&) const = default;
};

// How a fetched record compares with what was sent under its reference.
enum class LedgerMatch {
  kUnknown,  // never sent (or sent before the ledger began)
  kSame,     // sent with this very content
  kChanged,  // sent, with other content since edited
};

// The longest reference the ledger keeps. A record with a longer one is left
// out (Put ignores it) and always looks unknown; the seen store still has it.
inline constexpr std::size_t kMaxLedgerRefBytes = 512;

// One job's part of the ledger. Remembers what changed since it was loaded
// or last saved, so that a save can merge with what another process saved
// meanwhile without undoing either side.
class JobLedger {
 public:
  // The entry of `ref`, or null.
  const LedgerEntry* Find(std::string_view ref) const;
  LedgerMatch Match(std::string_view ref, const RecordDigest& digest) const;

  // Records that the receiver accepted `ref` with this content and month.
  // Call only once the push that carried it succeeded. Ignores an empty
  // reference, one longer than kMaxLedgerRefBytes and a month outside the
  // years 0-9999; gives whether it was kept.
  bool Put(std::string_view ref, const LedgerEntry& entry);
  // Records a batch the receiver accepted: each record with its digest, in
  // the month of its "date" field or else `slice_month`. Gives how many were
  // kept (see Put).
  std::size_t RecordAccepted(std::span<const tally::Record> batch, Month slice_month);
  // Forgets `ref` (a record deleted in Tally); gives whether it was held.
  bool Erase(std::string_view ref);

  // The references held for `month`, in ascending byte order.
  std::vector<std::string> RefsIn(Month month) const;
  std::size_t size() const { return refs_.size(); }

  // Notes that `month` was fetched whole at `at` (by a first pass or a
  // re-check): from then on the ledger covers it.
  void MarkChecked(Month month, std::chrono::sys_seconds at);
  // Whether `month` was fetched whole since the ledger began for this job.
  bool Covers(Month month) const { return checked_.contains(month); }
  // When `month` was last fetched whole; nullopt when never.
  std::optional<std::chrono::sys_seconds> LastChecked(Month month) const;
  const std::map<Month, std::chrono::sys_seconds>& CheckedMonths() const { return checked_; }

  // Drops references and months before `first`.
  void PruneBefore(Month first);

  // Same references, entries and months (not what changed since loading).
  bool operator==(const JobLedger& other) const;

 private:
  friend class LedgerCodec;  // the file's reader and writer, and the merge

  struct Slot {
    LedgerEntry entry;
    bool changed = false;  // put since loading or the last save
  };
  std::map<std::string, Slot, std::less<>> refs_;
  std::set<std::string, std::less<>> erased_;  // erased since loading or the last save
  std::map<Month, std::chrono::sys_seconds> checked_;
};

struct Ledger {
  std::map<std::string, JobLedger, std::less<>> Jobs;
  // platform::FileVersion of sent_ledger.bin when it was loaded or last
  // saved (empty when there was none): tells a save whether another process
  // replaced the file meanwhile. Not part of the content.
  std::string LoadedVersion;

  // The part of `job_key`, created empty when missing.
  JobLedger& job(const std::string& job_key);
  // Drops, in every job, what lies before the horizon at `now`. Jobs stay.
  void prune(base::Clock::time_point now);

  bool operator==(const Ledger& other) const { return Jobs == other.Jobs; }
};

// The month to re-check next among `first`..`last`: a month never fetched
// whole first (the newest of those), else the one fetched whole longest ago
// (the newest among equals). nullopt when `first` is after `last`.
std::optional<Month> nextRecheck(const JobLedger& job, Month first, Month last);
// The same over the horizon at `now`.
std::optional<Month> nextRecheck(const JobLedger& job, base::Clock::time_point now);

// DataDir/sent_ledger.bin.
std::filesystem::path ledgerPath();

// Reads sent_ledger.bin. Never fails: a missing file gives an empty ledger;
// a damaged, truncated or foreign one gives an empty ledger and a log line.
Ledger loadLedger();

// Writes the ledger to sent_ledger.bin, replacing it whole and durably.
base::Status saveLedger(const Ledger& ledger);

// The end of a pass: under the seen store's cross-process lock, takes in
// what another process saved since `ledger` was loaded (its changes and
// ours both stay; where both changed one reference, ours wins), prunes to
// the horizon at `now` and saves. Do not call while holding that lock
// (persistSeen takes it too): save the ledger first, then the seen store,
// so a crash between the two leaves the ledger ahead, which re-sends nothing.
base::Status persistLedger(Ledger& ledger, base::Clock::time_point now);
// A save in the middle of a long pass: the same lock and merge, no pruning.
base::Status checkpointLedger(Ledger& ledger);

// Takes into `ours` what `theirs` (the file as another process left it)
// holds, keeping every change made to `ours` since it was loaded or saved:
// references put or erased here win, everything else is as `theirs` has it;
// for a month, the later check time stays.
void mergeLedger(Ledger& ours, Ledger&& theirs);

// The exact bytes saveLedger writes (see ledger.cpp for the layout).
std::string encodeLedger(const Ledger& ledger);
// Decodes those bytes; an error when they are not a whole, intact ledger
// file of this version. Bounded: memory stays proportional to the input.
base::Result<Ledger> decodeLedger(std::string_view bytes);

}  // namespace fernwick::syncer
