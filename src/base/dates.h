// Calendar dates and time stamps in UTC, as the system writes them: window
// days and push days as YYYYMMDD, instants as RFC 3339 with whole seconds and
// a "Z" zone.
#pragma once

#include <chrono>
#include <string>

namespace fernwick::base {

using Clock = std::chrono::system_clock;

// The UTC calendar date of `t` moved by `days_back` days into the past, as YYYYMMDD.
std::string UtcDateDaysBefore(Clock::time_point t, int days_back);

// The UTC calendar date of `t` as YYYYMMDD.
inline std::string UtcDate(Clock::time_point t) { return UtcDateDaysBefore(t, 0); }

// "YYYY-MM-DDThh:mm:ssZ" for `t` in UTC, fraction dropped.
std::string Rfc3339Utc(Clock::time_point t);

}  // namespace fernwick::base
