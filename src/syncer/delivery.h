// The delivery of one fetched piece of a job's window while Tally is still
// being read: records are sorted against what was delivered before (Sorter)
// and packed into batches as the fetch assembles them, and a sender thread
// of the delivery's own signs and pushes each batch while the fetch goes on.
//
//   Sorter sorter(seen.Refs, recount, ledger, date_field, month, horizon);
//   Delivery d(job, sorter, "20260314");
//   auto st = tally::StreamRecords(request, [&](auto& r) { d.Take(r); }, d.Stop());
//   auto sent = st ? d.Finish() : d.Abandon();
//   // d.TakeAcceptedRefs() now holds every reference the receiver accepted,
//   // and d.ForLedger() what the ledger is to hold of them.
//
// At most two finished batches wait for the sender, so the memory a piece
// takes stays bounded however large its reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"
#include "pusher/body.h"
#include "syncer/ledger.h"
#include "syncer/ref_map.h"
#include "syncer/sorter.h"
#include "tally/record.h"

namespace fernwick::syncer {

// Batches finished and waiting for the sender, at most.
inline constexpr std::size_t kBatchesWaiting = 2;

class Delivery {
 public:
  // `sorter` tells which records to push; what it reads must not change
  // until Finish or Abandon returns. Without a webhook URL or secret, the
  // records to push are only counted. `day` is the push day the seen store
  // is to hold for what the receiver accepts.
  Delivery(const config::CompanyJob& job, Sorter& sorter, std::string day);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Set once a push failed (or the sender could not start): the fetch
  // feeding this delivery should end.
  const std::atomic<bool>& Stop() const { return stop_; }

  // Takes the next records of the fetch, on its assembly thread.
  void Take(std::vector<tally::Record>& records);

  // The fetch succeeded: sends the last batch and waits for every push.
  // Gives the first push's error, if one failed.
  base::Status Finish();

  // The fetch failed: lets the push in flight end and drops the batches
  // not sent yet. Gives the push's error when a failed push stopped the fetch.
  base::Status Abandon();

  std::int64_t fetched() const { return fetched_; }
  std::int64_t already_seen() const { return already_seen_; }
  // Records that were not delivered before, or changed since (sent or not).
  std::int64_t fresh() const { return fresh_; }
  // Sum of the counts the receiver reported for the accepted batches.
  std::int64_t pushed() const { return pushed_; }
  // The records of the accepted batches.
  std::int64_t accepted() const { return accepted_; }
  // Of the records accepted, those sent before with other content.
  std::int64_t changed() const { return changed_; }
  // Of the records accepted, those the ledger keeps (Sorted::kept), in the
  // order sent: the reference, the digest of the bytes the receiver
  // accepted and the record's month. Valid after Finish or Abandon.
  const std::vector<std::pair<std::string, LedgerEntry>>& ForLedger() const { return for_ledger_; }
  // The references of every accepted batch with the push day, handed over
  // once: put in order while the fetch goes on, so that recording them
  // after it costs one merge. Valid after Finish or Abandon.
  RefMap TakeAcceptedRefs() { return std::move(accepted_refs_); }

 private:
  // A record in a batch: what the ledger is to hold once the receiver
  // accepted it, and whether it was sent before with other content.
  struct Packed {
    LedgerEntry entry;
    bool changed = false;
    bool kept = false;  // by the ledger
  };
  struct Outgoing {
    pusher::Batch batch;
    std::vector<Packed> records;  // in the batch's order
  };

  // On the assembly thread: packs a record to push, handing the batch it
  // closed to the sender.
  void Pack(const std::string& ref, const Sorted& sorted);
  // Hands a finished batch to the sender, starting it the first time.
  // False when the delivery has failed.
  bool Send(Outgoing outgoing);
  void SenderLoop();
  // Pushes one batch; on failure notes the error and stops everything.
  void PushOne(Outgoing outgoing);
  void Fail(base::Error error);
  // Ends the sender and waits for it.
  void Join();

  const config::CompanyJob& job_;
  Sorter& sorter_;
  const bool configured_;  // the job has a webhook URL and secret
  const std::string day_;

  // Used by the assembly thread, then by the caller once the fetch returned.
  pusher::BatchPacker packer_;
  std::string json_;            // the record being sorted, encoded
  std::vector<Packed> packed_;  // the records of the packer's open batch
  std::int64_t fetched_ = 0;
  std::int64_t already_seen_ = 0;
  std::int64_t fresh_ = 0;

  // Written by the sender (or by the caller for a last batch sent without
  // it), read by the caller after Join.
  std::int64_t pushed_ = 0;
  std::int64_t accepted_ = 0;
  std::int64_t changed_ = 0;
  std::vector<std::pair<std::string, LedgerEntry>> for_ledger_;
  RefMap accepted_refs_;
  std::mutex error_mu_;  // the assembly thread and the sender may both fail
  std::optional<base::Error> error_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelled_{false};  // the fetch failed: send nothing more
  base::Channel<Outgoing> waiting_{kBatchesWaiting};
  // A body the sender is done with, for the packer to fill again.
  std::mutex spent_mu_;
  std::string spent_;
  std::thread sender_;
};

}  // namespace fernwick::syncer
