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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return fernwick::agent::Main(args, stdout, stderr);
}
