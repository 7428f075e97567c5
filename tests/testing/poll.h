// Waiting in tests for something another process does.
#pragma once

#include <chrono>
#include <thread>

namespace fernwick::testing {

// Asks `pred` every `period` until it holds or `limit` has passed; gives its
// last answer.
template <class Pred>
bool PollUntil(std::chrono::milliseconds limit, std::chrono::milliseconds period, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(period);
  }
  return pred();
}

}  // namespace fernwick::testing
