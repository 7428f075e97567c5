// The poll scheduler: a sync pass at once, then one every
// poll_interval_minutes counted from the end of the previous pass.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "config/config.h"
#include "syncer/syncer.h"

namespace fernwick::agent {

// The steps of the scheduler, replaceable in tests.
struct SchedulerSteps {
  std::function<config::Config()> load;
  std::function<syncer::Result(const config::Config&)> pass;
  std::function<void(const syncer::Result&)> publish;  // every pass's result
  // Waits `interval` unless `stop` is given first; true when it ran out.
  std::function<bool(std::chrono::nanoseconds interval, std::stop_token stop)> wait;
};

// config::Load, syncer::Once, the API's last-result holder, a real timer.
SchedulerSteps AgentSchedulerSteps();

// Waits `interval` or until `stop` is given; true when the time ran out.
bool WaitOrStop(std::chrono::nanoseconds interval, std::stop_token stop);

// Loads the configuration, runs a pass over every job, publishes its result
// and waits the loaded poll_interval_minutes (at least 1), again and again
// until `stop` is given. The stop is seen only while waiting: a pass in
// progress is run to its end first.
void runScheduler(std::stop_token stop, const SchedulerSteps& steps);
void runScheduler(std::stop_token stop);

}  // namespace fernwick::agent
