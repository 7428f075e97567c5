// fernwick-agent-testing: the agent with test-only settings taken from the
// environment, for the end-to-end tests. The product never reads these.
//   FERNWICK_TEST_API_PORT  the local API's port instead of 9300
//   FERNWICK_TEST_LONG_WORK_DEADLINE_MS  how long a sync or provisioning request may take
//                                        to answer instead of 960 s
//   FERNWICK_TEST_UPDATE_DELAY_MS     the self-updater's first wait instead of 90 s
//   FERNWICK_TEST_UPDATE_INTERVAL_MS  its wait between checks instead of 6 h
//   FERNWICK_TEST_TALLY_REPLY_CAP        bytes of a Tally reply read at most instead of 200 MiB
//   FERNWICK_TEST_TALLY_TIMEOUT_MS       a Tally fetch's default time-out instead of 60 s
//   FERNWICK_TEST_SEEN_SAVE_INTERVAL_MS  how often a long pass saves the seen store instead
//                                        of every 30 s
//   FERNWICK_TEST_PASS_TIME  the time a sync pass runs at, instead of the clock's:
//                            "YYYY-MM-DDThh:mm:ssZ" (UTC) for that instant in every pass,
//                            or a whole number of days such as "31" or "-2" for the clock
//                            moved by that many days; anything else is refused at start
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent.h"
#include "server/long_work.h"
#include "server/server.h"
#include "syncer/syncer.h"
#include "tally/limits.h"
#include "updater/updater.h"

namespace {

// The value of a variable holding milliseconds, or `fallback`.
std::chrono::milliseconds Millis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

// The pass clock FERNWICK_TEST_PASS_TIME asks for, or nullopt when `v` is
// neither form.
std::optional<std::function<std::chrono::system_clock::time_point()>> PassClock(
    std::string_view v) {
  using namespace std::chrono;
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  int used = 0;
  const std::string text(v);
  if (v.size() == 20 &&
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%c%n", &y, &mo, &d, &h, &mi, &s, &z,
                  &used) == 7 &&
      used == 20 && z == 'Z') {
    const year_month_day day{year(y), month(mo), std::chrono::day(d)};
    if (!day.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const system_clock::time_point at = sys_days(day) + hours(h) + minutes(mi) + seconds(s);
    return [at] { return at; };
  }
  char* end = nullptr;
  const long long days_moved = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || days_moved < -36500 || days_moved > 36500) return std::nullopt;
  const auto offset = std::chrono::days(days_moved);
  return [offset] { return system_clock::now() + offset; };
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* port = std::getenv("FERNWICK_TEST_API_PORT"); port != nullptr && *port != 0) {
    fernwick::server::SetPortForTesting(std::atoi(port));
  }
  if (std::getenv("FERNWICK_TEST_LONG_WORK_DEADLINE_MS")) {
    fernwick::server::SetLongWorkDeadlineForTesting(
        Millis("FERNWICK_TEST_LONG_WORK_DEADLINE_MS", fernwick::server::kLongWorkDeadline));
  }
  if (std::getenv("FERNWICK_TEST_UPDATE_DELAY_MS") ||
      std::getenv("FERNWICK_TEST_UPDATE_INTERVAL_MS")) {
    fernwick::updater::SetScheduleForTesting(
        Millis("FERNWICK_TEST_UPDATE_DELAY_MS", fernwick::updater::kFirstCheckDelay),
        Millis("FERNWICK_TEST_UPDATE_INTERVAL_MS", fernwick::updater::kCheckInterval));
  }
  if (const char* cap = std::getenv("FERNWICK_TEST_TALLY_REPLY_CAP"); cap != nullptr && *cap != 0) {
    fernwick::tally::SetLimitsForTesting(std::strtoull(cap, nullptr, 10),
                                         std::chrono::milliseconds(0));
  }
  if (std::getenv("FERNWICK_TEST_TALLY_TIMEOUT_MS")) {
    fernwick::tally::SetLimitsForTesting(
        0, Millis("FERNWICK_TEST_TALLY_TIMEOUT_MS", fernwick::tally::kDefaultTimeout));
  }
  if (std::getenv("FERNWICK_TEST_SEEN_SAVE_INTERVAL_MS")) {
    fernwick::syncer::SetSliceSaveIntervalForTesting(
        Millis("FERNWICK_TEST_SEEN_SAVE_INTERVAL_MS", fernwick::syncer::kSliceSaveInterval));
  }
  if (const char* at = std::getenv("FERNWICK_TEST_PASS_TIME"); at != nullptr && *at != 0) {
    auto clock = PassClock(at);
    if (!clock) {
      std::fprintf(stderr,
                   "FERNWICK_TEST_PASS_TIME %s is neither YYYY-MM-DDThh:mm:ssZ nor a number of "
                   "days\n",
                   at);
      return 2;
    }
    fernwick::syncer::SetClockForTesting(std::move(*clock));
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return fernwick::agent::Main(args, stdout, stderr);
}
