/*
 * Holds the two limits in process-wide atomics that start at the built-in constants, so they can
 * be read while another thread changes them.
 */
#include "tally/limits.h"

#include <atomic>

#include "base/format.h"

namespace fernwick::tally {
namespace {

// A function-local static is set up on first use, whatever the order of static initialisation.
std::atomic<std::size_t>& Cap() {
  static std::atomic<std::size_t> cap{kMaxReplyBytes};
  return cap;
}

std::atomic<std::chrono::milliseconds::rep>& TimeoutMs() {
  static std::atomic<std::chrono::milliseconds::rep> ms{kDefaultTimeout.count()};
  return ms;
}

}  // namespace

std::size_t maxReplyBytes() { return Cap().load(std::memory_order_relaxed); }

std::chrono::milliseconds defaultFetchTimeout() {
  return std::chrono::milliseconds(TimeoutMs().load(std::memory_order_relaxed));
}

std::string describeReplyCap(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // 209715200 divides evenly and gives "200 MiB"; 1500000 does not and gives "1500000 bytes".
  if (bytes % kMiB == 0) return base::Sprintf("%d MiB", bytes / kMiB);
  return base::Sprintf("%d bytes", bytes);
}

void SetLimitsForTesting(std::size_t max_reply_bytes, std::chrono::milliseconds default_timeout) {
  if (max_reply_bytes > 0) Cap().store(max_reply_bytes);
  if (default_timeout.count() > 0) TimeoutMs().store(default_timeout.count());
}

}  // namespace fernwick::tally
