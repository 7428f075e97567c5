#include "scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/dates.h"
#include "server/last.h"

namespace fernwick::agent {

bool WaitOrStop(std::chrono::nanoseconds interval, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv but the stop request, so this returns on the stop
  // or when the time is up.
  cv.wait_for(lock, stop, interval, [] { return false; });
  return !stop.stop_requested();
}

SchedulerSteps AgentSchedulerSteps() {
  return SchedulerSteps{
      .load = [] { return config::Load(); },
      .pass = [](const config::Config& cfg) { return syncer::Once(cfg); },
      .publish = [](const syncer::Result& result) { server::SetLast(result); },
      .wait = [](std::chrono::nanoseconds interval,
                 std::stop_token stop) { return WaitOrStop(interval, stop); },
  };
}

void runScheduler(std::stop_token stop, const SchedulerSteps& steps) {
  for (;;) {
    const config::Config cfg = steps.load();
    steps.publish(steps.pass(cfg));
    // A setting too large for a timer waits as long as one can.
    const std::chrono::nanoseconds interval = std::max<std::chrono::nanoseconds>(
        std::chrono::minutes(1), base::SaturatingMinutes(cfg.PollIntervalMinutes));
    if (!steps.wait(interval, stop)) return;
  }
}

void runScheduler(std::stop_token stop) { runScheduler(stop, AgentSchedulerSteps()); }

}  // namespace fernwick::agent
