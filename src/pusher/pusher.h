// Delivery of one job's new records to its webhook: one signed HTTP POST
// whose body is every record, as one JSON array, in the order given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pusher/body.h"
#include "tally/record.h"

namespace fernwick::pusher {

// Covers connecting, sending and reading the whole reply.
inline constexpr std::chrono::seconds kPushTimeout{60};
// Only this much of a reply body is read; the rest is discarded.
inline constexpr std::size_t kMaxReplyBytes = 65'536;

// "cannot build request: %w" (the webhook URL is not a usable http(s) address)
inline constexpr base::ErrorCode kCannotBuildRequest{"cannot build request"};
// "cannot reach Veritorn Pro: %w" (wraps platform::kNoReply)
inline constexpr base::ErrorCode kUnreachable{"cannot reach Veritorn Pro"};
// The detail of "webhook rejected the push (HTTP %d): %s": the status and
// the body bytes read (at most kMaxReplyBytes).
struct WebhookRejection {
  int status = 0;
  std::string body;
};

// POSTs `records` to `webhook_url` with Content-Type "application/json" and
// X-Signature, and gives how many records the receiver reports as ingested:
// the "ingested" member of a 2xx reply's JSON object (0 when absent), or the
// number sent when a 2xx body is not such an object. An empty list sends
// nothing and gives 0. Errors carry kCannotEncode, kCannotBuildRequest or
// kUnreachable with the cause kept reachable, or a WebhookRejection detail.
// The body is never held whole: it is encoded once to measure and sign it,
// and again piece by piece as it is sent. Stateless and thread-safe; nothing
// is retried.
base::Result<std::int64_t> Push(const std::string& webhook_url, const std::string& secret,
                                std::span<const tally::Record> records);

// The same push for a batch encoded beforehand (BatchPacker): its body goes
// as it is, signed, with the same headers, time-out, reply handling and
// errors; the count sent is its number of records. An empty batch sends
// nothing and gives 0.
base::Result<std::int64_t> PushBatch(const std::string& webhook_url, const std::string& secret,
                                     const Batch& batch);

}  // namespace fernwick::pusher
