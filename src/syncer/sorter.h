// How a pass tells, record by record, what must go to the webhook: the sent
// ledger knows the content of everything sent since it began, the seen
// store the references delivered in the last 30 days. A record is pushed
// when neither knows it, or when the ledger holds other content for it.
//
// One Sorter serves one fetched piece of a job's window, or of a re-check,
// on the fetch's assembly thread. It only reads the ledger and the seen
// store; what it finds for the ledger waits in Baselines() until the piece
// has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "syncer/ledger.h"
#include "syncer/seen.h"
#include "tally/record.h"
#include "tally/record_encoder.h"

namespace fernwick::syncer {

enum class Verdict {
  kOther,      // a re-check's record of another month: none of its business
  kSeen,       // delivered before with this content (or before the ledger began)
  kSeenAgain,  // delivered earlier in this pass, by a piece then asked for in halves
  kTaken,      // a baseline re-check's record unknown to both: taken as it is, not pushed
  kNew,        // never delivered: to be pushed
  kChanged,    // delivered with other content: to be pushed again, under the same reference
};

struct Sorted {
  Verdict verdict = Verdict::kOther;
  Month month;  // the month the record belongs to
  // The month is in the ledger's horizon: the ledger keeps the record.
  bool kept = false;
  // Of its JSON form, for kNew and kChanged; left zero for a month before
  // the horizon.
  RecordDigest digest;
};

// What the ledger learns from a piece without a push: records delivered
// before the ledger began, as Tally holds them now.
using Baselines = std::vector<std::pair<std::string, LedgerEntry>>;

class Sorter {
 public:
  // `seen`, `recount` and `ledger` are only read and must outlive the
  // sorter. `recount` holds references delivered earlier in this pass by a
  // piece whose reply turned out too large. `date_field` is the record field
  // holding the voucher's date (empty when the job takes none); a record
  // without one belongs to `fallback`, the month of the piece. Records of
  // months before `horizon` (horizonStart) get no digest and no baseline.
  Sorter(const RefMap& seen, const std::unordered_set<std::string>& recount,
         const JobLedger& ledger, std::string_view date_field, Month fallback, Month horizon);

  // Makes this the sorter of a re-check of `month`: records of other months
  // are kOther, and, with `baseline` (the ledger does not cover the month
  // yet), records the ledger does not know are taken as they are and never
  // pushed. References returned for the month are kept in Returned().
  void ForRecheck(Month month, bool baseline);

  // Sorts `record`. For kNew and kChanged, `json` holds on return the
  // record's JSON form, the exact bytes to push, and the result its digest;
  // otherwise `json` is left unspecified. Throws std::bad_alloc when memory
  // runs out.
  Sorted Sort(const tally::Record& record, std::string& json);

  // Records of the re-checked month (all records outside a re-check).
  std::int64_t records() const { return records_; }
  Baselines& baselines() { return baselines_; }
  // The references of a re-check's month that Tally returned.
  std::vector<std::string>& returned() { return returned_; }

 private:
  const RefMap& seen_;
  const std::unordered_set<std::string>& recount_;
  const JobLedger& ledger_;
  std::string_view date_field_;
  Month fallback_;
  Month horizon_;
  std::optional<Month> only_;  // a re-check's month
  bool baseline_ = false;
  tally::RecordEncoder encoder_;

  std::int64_t records_ = 0;
  Baselines baselines_;
  std::vector<std::string> returned_;
};

}  // namespace fernwick::syncer
