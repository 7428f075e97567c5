#include "syncer/sorter.h"

namespace fernwick::syncer {

Sorter::Sorter(const RefMap& seen, const std::unordered_set<std::string>& recount,
               const JobLedger& ledger, std::string_view date_field, Month fallback, Month horizon)
    : seen_(seen),
      recount_(recount),
      ledger_(ledger),
      date_field_(date_field),
      fallback_(fallback),
      horizon_(horizon) {}

void Sorter::ForRecheck(Month month, bool baseline) {
  only_ = month;
  baseline_ = baseline;
}

Sorted Sorter::Sort(const tally::Record& record, std::string& json) {
  const std::string& ref = record.ExternalRef();
  const Month month = recordMonth(record, date_field_, fallback_);
  // The ledger keeps the months of the horizon only: most of a first pass
  // over years of books needs no digest.
  const bool kept = month >= horizon_;
  if (only_ && month != *only_) return {Verdict::kOther, month, kept};
  ++records_;
  if (only_) returned_.push_back(ref);

  json.clear();
  if (const LedgerEntry* sent = ledger_.Find(ref)) {
    encoder_.Append(json, record);
    const RecordDigest now = digestOfJSON(json);
    if (sent->Digest != now) return {Verdict::kChanged, month, kept, now};
    return {recount_.contains(ref) ? Verdict::kSeenAgain : Verdict::kSeen, month, kept};
  }
  const bool seen = seen_.contains(ref);
  if (!seen && !(only_ && baseline_)) {
    encoder_.Append(json, record);
    return {Verdict::kNew, month, kept, kept ? digestOfJSON(json) : RecordDigest{}};
  }
  // Delivered before the ledger began (or, in a month it does not cover
  // yet, maybe never): from now on its content as it is counts as sent.
  if (kept && !ref.empty() && ref.size() <= kMaxLedgerRefBytes) {
    encoder_.Append(json, record);
    baselines_.emplace_back(ref, LedgerEntry{digestOfJSON(json), month});
  }
  if (!seen) return {Verdict::kTaken, month, kept};
  return {recount_.contains(ref) ? Verdict::kSeenAgain : Verdict::kSeen, month, kept};
}

}  // namespace fernwick::syncer
