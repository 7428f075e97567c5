/*
 * Sorts fetched records, packs the new and changed ones into batches and pushes them to the job's
 * webhook from a second thread, started with the first full batch. Take runs on the fetch's thread
 * and passes closed batches through a bounded channel to SenderLoop, while spent bodies travel
 * back through spent_. The first failure on either side sets stop_ and closes the channel. Finish
 * or Abandon must come before the results are read, because the join makes the sender's counts and
 * references readable without a lock.
 */
#include "syncer/delivery.h"

#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "pusher/pusher.h"

namespace fernwick::syncer {

// Keeps references to job and sorter, so both must outlive the delivery.
Delivery::Delivery(const config::CompanyJob& job, Sorter& sorter, std::string day)
    : job_(job),
      sorter_(sorter),
      configured_(!job.WebhookURL.empty() && !job.WebhookSecret.empty()),
      day_(std::move(day)) {}

// The sender works on this object's members, and destroying a joinable std::thread would end the
// process.
Delivery::~Delivery() {
  cancelled_.store(true);
  Join();
}

void Delivery::Take(std::vector<tally::Record>& records) {
  {
    std::lock_guard lock(spent_mu_);
    if (!spent_.empty()) packer_.Recycle(std::exchange(spent_, std::string()));
  }
  for (const tally::Record& record : records) {
    ++fetched_;
    try {
      const Sorted sorted = sorter_.Sort(record, json_);
      if (sorted.verdict == Verdict::kSeen) ++already_seen_;
      if (sorted.verdict != Verdict::kNew && sorted.verdict != Verdict::kChanged) continue;
      ++fresh_;
      if (!configured_ || stop_.load(std::memory_order_relaxed)) continue;
      Pack(record.ExternalRef(), sorted);
    } catch (const std::bad_alloc&) {
      Fail(base::Error::Wrap(pusher::kCannotEncode, "cannot encode records",
                             base::Error("out of memory")));
    }
  }
}

void Delivery::Pack(const std::string& ref, const Sorted& sorted) {
  const Packed packed{
      {sorted.digest, sorted.month}, sorted.verdict == Verdict::kChanged, sorted.kept};
  // With five records packed and a sixth that closes their batch, packed_ leaves with five entries
  // and restarts with the sixth.
  std::optional<pusher::Batch> full = packer_.AddEncoded(ref, json_);
  if (!full) {
    packed_.push_back(packed);
    return;
  }
  // The closed batch holds every record packed before this one.
  Send(Outgoing{std::move(*full), std::exchange(packed_, {packed})});
}

bool Delivery::Send(Outgoing outgoing) {
  if (!sender_.joinable()) {
    try {
      sender_ = std::thread([this] { SenderLoop(); });
    } catch (const std::system_error& e) {
      Fail(base::Error(
          base::Sprintf("cannot start the thread that sends the records: %s", e.what())));
      return false;
    }
  }
  return waiting_.Send(std::move(outgoing));
}

void Delivery::SenderLoop() {
  for (;;) {
    std::optional<Outgoing> outgoing = waiting_.Receive();
    // Closing the channel lets queued batches drain, as Finish needs; the two flags make a
    // cancelled or failed delivery drop them instead.
    if (!outgoing || cancelled_.load() || stop_.load()) return;
    PushOne(std::move(*outgoing));
  }
}

void Delivery::PushOne(Outgoing outgoing) {
  pusher::Batch& batch = outgoing.batch;
  auto pushed = pusher::PushBatch(job_.WebhookURL, job_.WebhookSecret, batch);
  if (!pushed) return Fail(pushed.error());
  pushed_ += *pushed;
  // Whatever count the receiver reported, every record sent was delivered.
  accepted_refs_.PutAll(batch.refs, day_);
  accepted_ += std::ssize(batch.refs);
  for (std::size_t i = 0; i < outgoing.records.size(); ++i) {
    const Packed& record = outgoing.records[i];
    changed_ += record.changed;
    // The reference is moved out only now that PutAll and the count have read it.
    if (record.kept) for_ledger_.emplace_back(std::move(batch.refs[i]), record.entry);
  }
  // The packer fills it again: fresh memory would cost a page fault every
  // few kilobytes. Without a taker it goes when `batch` does.
  std::lock_guard lock(spent_mu_);
  if (batch.body.capacity() > spent_.capacity()) std::swap(spent_, batch.body);
}

void Delivery::Fail(base::Error error) {
  {
    std::lock_guard lock(error_mu_);
    if (!error_) error_ = std::move(error);
  }
  // Set before the channel closes, so a sender that still receives a queued batch sees the flag
  // and drops it.
  stop_.store(true);
  // The fetch stops at its next check; a packer waiting for room goes on.
  waiting_.Close();
}

void Delivery::Join() {
  waiting_.Close();
  if (sender_.joinable()) sender_.join();
}

base::Status Delivery::Finish() {
  if (configured_ && !stop_.load()) {
    try {
      if (std::optional<pusher::Batch> last = packer_.Finish()) {
        Outgoing outgoing{std::move(*last), std::exchange(packed_, {})};
        // A piece that filled no batch before its end needs no thread.
        if (!sender_.joinable()) {
          // No sender exists here, so the caller's thread may write its counters.
          PushOne(std::move(outgoing));
        } else {
          waiting_.Send(std::move(outgoing));
        }
      }
    } catch (const std::bad_alloc&) {
      Fail(base::Error::Wrap(pusher::kCannotEncode, "cannot encode records",
                             base::Error("out of memory")));
    }
  }
  Join();
  // The sender has ended, so error_ needs no lock.
  if (error_) return base::Fail(*error_);
  return {};
}

base::Status Delivery::Abandon() {
  cancelled_.store(true);
  Join();
  if (error_) return base::Fail(*error_);
  return {};
}

}  // namespace fernwick::syncer
