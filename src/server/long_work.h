// Requests whose work can take many minutes: a whole sync pass against a slow
// Tally, provisioning against a slow cloud. They get 16 minutes to answer, as
// /export does, so the page learns the real outcome; should the work outlast
// even that, the server answers for them with a 503 carrying their message
// (ResponseWriter::SetLateReplyMessage) instead of closing the connection.
#pragma once

#include <chrono>
#include <string>

#include "web/http.h"

namespace fernwick::server {

inline constexpr std::chrono::seconds kLongWorkDeadline{960};

// Moves the write deadline of `w` to kLongWorkDeadline from now and sets the
// message of its late 503: what becomes of the work, and where its outcome
// will show.
void allowLongWork(web::ResponseWriter& w, std::string late_message);

// Makes allowLongWork use `deadline` instead of 960 s in this process (zero:
// 960 s again). Only fernwick-agent-testing calls it.
void SetLongWorkDeadlineForTesting(std::chrono::milliseconds deadline);

}  // namespace fernwick::server
