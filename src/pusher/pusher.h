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
#include "tally/record.h"

namespace fernwick::pusher {

// Covers connecting, sending and reading the whole reply.
inline constexpr std::chrono::seconds kPushTimeout{60};
// Only this much of a reply body is read; the rest is discarded.
inline constexpr std::size_t kMaxReplyBytes = 65'536;

// "cannot encode records: %w"
inline constexpr base::ErrorCode kCannotEncode{"cannot encode records"};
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

// The body of a push and its signature, built in one pass over the records.
struct SignedBody {
  std::string body;
  std::string signature;
};

// Encodes `records` as a compact JSON array of their JSON forms and signs it
// with `secret`. The body is built once, in a buffer sized up front, and
// signed while it grows. An error (kCannotEncode) only when memory runs out.
base::Result<SignedBody> encodeBody(std::string_view secret,
                                    std::span<const tally::Record> records);

// The push signature: HMAC-SHA-256 of `body` keyed with the bytes of
// `secret`, as 64 lower-case hexadecimal digits.
std::string sign(std::string_view secret, std::string_view body);

// POSTs `records` to `webhook_url` with Content-Type "application/json" and
// X-Signature, and gives how many records the receiver reports as ingested:
// the "ingested" member of a 2xx reply's JSON object (0 when absent), or the
// number sent when a 2xx body is not such an object. An empty list sends
// nothing and gives 0. Errors carry kCannotEncode, kCannotBuildRequest or
// kUnreachable with the cause kept reachable, or a WebhookRejection detail. Stateless and
// thread-safe; nothing is retried.
base::Result<std::int64_t> Push(const std::string& webhook_url, const std::string& secret,
                                std::span<const tally::Record> records);

}  // namespace fernwick::pusher
