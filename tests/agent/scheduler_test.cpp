#include "scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace fernwick::agent {
namespace {

using namespace std::chrono_literals;

// Records the scheduler's steps in order; the script decides each loaded
// interval and when the stop is given.
struct Script {
  std::vector<std::int64_t> intervals;  // poll_interval_minutes of each load, in turn
  int stop_during_pass = -1;            // give the stop while this pass (0-based) runs
  int stop_during_wait = -1;            // give the stop while this wait runs
  std::stop_source stop;
  std::vector<std::string> steps;
  int loads = 0, passes = 0, waits = 0;

  SchedulerSteps Steps() {
    return SchedulerSteps{
        .load =
            [this] {
              config::Config cfg;
              cfg.PollIntervalMinutes = intervals.at(loads++);
              steps.push_back("load");
              return cfg;
            },
        .pass =
            [this](const config::Config& cfg) {
              steps.push_back("pass " + std::to_string(cfg.PollIntervalMinutes));
              if (passes++ == stop_during_pass) stop.request_stop();
              syncer::Result r;
              r.Jobs.resize(static_cast<std::size_t>(passes));  // tells the passes apart
              return r;
            },
        .publish =
            [this](const syncer::Result& r) {
              steps.push_back("publish " + std::to_string(r.Jobs.size()));
            },
        .wait =
            [this](std::chrono::nanoseconds interval, std::stop_token token) {
              const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(interval);
              steps.push_back("wait " + std::to_string(minutes.count()));
              if (waits++ == stop_during_wait) stop.request_stop();
              return !token.stop_requested();
            },
    };
  }
};

TEST(SchedulerTest, PassesAtOnceThenWaitsTheLoadedIntervalFromTheEndOfEach) {
  Script s;
  s.intervals = {15, 2, 7};
  s.stop_during_wait = 2;
  runScheduler(s.stop.get_token(), s.Steps());
  // Each pass uses the configuration loaded just before it, publishes its own
  // result, and the wait after it uses that pass's interval.
  EXPECT_EQ(s.steps, (std::vector<std::string>{"load", "pass 15", "publish 1", "wait 15", "load",
                                               "pass 2", "publish 2", "wait 2", "load", "pass 7",
                                               "publish 3", "wait 7"}));
}

TEST(SchedulerTest, StopDuringAPassTakesEffectAfterIt) {
  Script s;
  s.intervals = {15, 15};
  s.stop_during_pass = 1;
  runScheduler(s.stop.get_token(), s.Steps());
  // The second pass still publishes its result; the scheduler ends at the wait.
  EXPECT_EQ(s.steps, (std::vector<std::string>{"load", "pass 15", "publish 1", "wait 15", "load",
                                               "pass 15", "publish 2", "wait 15"}));
}

TEST(SchedulerTest, IntervalsBelowAMinuteWaitOneAndHugeOnesStayPositive) {
  Script s;
  s.intervals = {0, -5, std::numeric_limits<std::int64_t>::max()};
  s.stop_during_wait = 2;
  runScheduler(s.stop.get_token(), s.Steps());
  ASSERT_EQ(s.steps.size(), 12u);
  EXPECT_EQ(s.steps[3], "wait 1");
  EXPECT_EQ(s.steps[7], "wait 1");
  // Billions of minutes: a wait of centuries, not one that wraps negative.
  EXPECT_GT(std::stoll(s.steps[11].substr(5)), 100LL * 365 * 24 * 60);
}

TEST(SchedulerTest, WaitOrStopEndsOnTheTimerOrTheStop) {
  std::stop_source none;
  EXPECT_TRUE(WaitOrStop(10ms, none.get_token()));

  std::stop_source stop;
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitOrStop(std::chrono::minutes(10), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  giver.join();
}

}  // namespace
}  // namespace fernwick::agent
