#include "scheduler.h"

#include "config/config.h"
#include "server/last.h"
#include "syncer/syncer.h"

namespace fernwick::agent {

void StopSignal::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopSignal::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::WaitFor(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stopped_; });
}

void RunScheduler(StopSignal& stop) {
  for (;;) {
    const config::Config cfg = config::Load();
    server::SetLast(syncer::Once(cfg));
    // Load makes the interval at least 1 minute.
    if (stop.WaitFor(std::chrono::minutes(cfg.PollIntervalMinutes))) return;
  }
}

}  // namespace fernwick::agent
