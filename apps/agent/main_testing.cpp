// fernwick-agent-testing: the agent with test-only settings taken from the
// environment, for the end-to-end tests. The product fernwick-agent never
// reads them.
//
//   FERNWICK_TEST_TALLY_REPLY_CAP        bytes of a Tally reply read at most
//   FERNWICK_TEST_TALLY_TIMEOUT_MS       a Tally fetch's default time-out
//   FERNWICK_TEST_SEEN_SAVE_INTERVAL_MS  how often a long pass saves the seen store
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent.h"
#include "syncer/syncer.h"
#include "tally/limits.h"

namespace {

// The variable's value as a whole number; nothing when unset or malformed.
std::optional<std::uint64_t> EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) {
    std::fprintf(stderr, "fernwick-agent-testing: ignoring %s=%s\n", name, text);
    return std::nullopt;
  }
  return value;
}

void ApplyTestSettings() {
  using std::chrono::milliseconds;
  const auto cap = EnvNumber("FERNWICK_TEST_TALLY_REPLY_CAP");
  const auto timeout = EnvNumber("FERNWICK_TEST_TALLY_TIMEOUT_MS");
  if (cap || timeout) {
    fernwick::tally::SetLimitsForTesting(static_cast<std::size_t>(cap.value_or(0)),
                                         milliseconds(timeout.value_or(0)));
  }
  if (auto interval = EnvNumber("FERNWICK_TEST_SEEN_SAVE_INTERVAL_MS")) {
    fernwick::syncer::SetSliceSaveIntervalForTesting(
        milliseconds(static_cast<milliseconds::rep>(*interval)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ApplyTestSettings();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return fernwick::agent::Main(args, stdout, stderr);
}
