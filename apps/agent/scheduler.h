// The poll scheduler: a sync pass at once, then one every
// poll_interval_minutes, counted from the end of the previous pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fernwick::agent {

// Given once, seen by every waiter from then on. Thread-safe.
class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Waits up to `limit`; true when the signal was given.
  bool WaitFor(std::chrono::nanoseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

// Runs passes until `stop` is given. Before each pass it loads config.json;
// after each it hands the result to the API (server::SetLast). The signal is
// looked at only between passes: a pass in progress runs to its end.
void RunScheduler(StopSignal& stop);

}  // namespace fernwick::agent
