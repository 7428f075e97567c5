#include "syncer/delivery.h"

#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "pusher/pusher.h"

namespace fernwick::syncer {

Delivery::Delivery(const config::CompanyJob& job, const RefMap& seen,
                   const std::unordered_set<std::string>& recount)
    : job_(job),
      seen_(seen),
      recount_(recount),
      configured_(!job.WebhookURL.empty() && !job.WebhookSecret.empty()) {}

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
    if (seen_.contains(record.ExternalRef())) {
      if (!recount_.contains(record.ExternalRef())) ++already_seen_;
      continue;
    }
    ++fresh_;
    if (!configured_ || stop_.load(std::memory_order_relaxed)) continue;
    try {
      if (std::optional<pusher::Batch> full = packer_.Add(record)) {
        if (!Send(std::move(*full))) continue;
      }
    } catch (const std::bad_alloc&) {
      Fail(base::Error::Wrap(pusher::kCannotEncode, "cannot encode records",
                             base::Error("out of memory")));
    }
  }
}

bool Delivery::Send(pusher::Batch batch) {
  if (!sender_.joinable()) {
    try {
      sender_ = std::thread([this] { SenderLoop(); });
    } catch (const std::system_error& e) {
      Fail(base::Error(
          base::Sprintf("cannot start the thread that sends the records: %s", e.what())));
      return false;
    }
  }
  return waiting_.Send(std::move(batch));
}

void Delivery::SenderLoop() {
  while (std::optional<pusher::Batch> batch = waiting_.Receive()) {
    if (cancelled_.load() || stop_.load()) return;
    PushOne(std::move(*batch));
  }
}

void Delivery::PushOne(pusher::Batch batch) {
  auto pushed = pusher::PushBatch(job_.WebhookURL, job_.WebhookSecret, batch);
  if (!pushed) return Fail(pushed.error());
  pushed_ += *pushed;
  // Whatever count the receiver reported, every record sent was delivered.
  for (const std::string& ref : batch.refs) accepted_.try_emplace(ref);
  delivered_.insert(delivered_.end(), std::make_move_iterator(batch.refs.begin()),
                    std::make_move_iterator(batch.refs.end()));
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
        // A piece that filled no batch before its end needs no thread.
        if (!sender_.joinable()) {
          PushOne(std::move(*last));
        } else {
          waiting_.Send(std::move(*last));
        }
      }
    } catch (const std::bad_alloc&) {
      Fail(base::Error::Wrap(pusher::kCannotEncode, "cannot encode records",
                             base::Error("out of memory")));
    }
  }
  Join();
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
