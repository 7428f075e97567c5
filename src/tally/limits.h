// The limits of one exchange with Tally: how much of a reply is read and how
// long a fetch may take when its request names no time-out. Fixed in the
// product; end-to-end tests lower them to keep their companies small.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace fernwick::tally {

// Replies are read up to this many bytes; the rest is left unread.
inline constexpr std::size_t kMaxReplyBytes = 209'715'200;  // 200 MiB
inline constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

// The read cap in force (kMaxReplyBytes unless a test lowered it).
std::size_t maxReplyBytes();
// The fetch time-out used when a request gives none (kDefaultTimeout unless
// a test changed it).
std::chrono::milliseconds defaultFetchTimeout();
// The cap as the messages state it: "200 MiB", or bytes when not whole MiB.
std::string describeReplyCap(std::size_t bytes);

// For test builds only: changes the two limits for this process. Zero keeps
// the current value.
void SetLimitsForTesting(std::size_t max_reply_bytes, std::chrono::milliseconds default_timeout);

}  // namespace fernwick::tally
