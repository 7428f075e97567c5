/*
 * Gives a slow request a later write deadline and the message for missing it, with a process-wide
 * override in which zero means none.
 */
#include "server/long_work.h"

#include <atomic>
#include <utility>

namespace fernwick::server {
namespace {

std::atomic<std::chrono::milliseconds::rep> test_deadline_ms{0};

}  // namespace

void allowLongWork(web::ResponseWriter& w, std::string late_message) {
  // Read once per call, so a changed override affects only later calls.
  const std::chrono::milliseconds test_deadline(test_deadline_ms.load());
  const auto deadline =
      test_deadline.count() > 0 ? test_deadline : std::chrono::milliseconds(kLongWorkDeadline);
  w.SetLateReplyMessage(std::move(late_message));
  w.SetWriteDeadline(std::chrono::steady_clock::now() + deadline);
}

void SetLongWorkDeadlineForTesting(std::chrono::milliseconds deadline) {
  test_deadline_ms.store(deadline.count());
}

}  // namespace fernwick::server
