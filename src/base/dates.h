// Calendar dates and time stamps in UTC, as the system writes them: window
// days and push days as YYYYMMDD, instants as RFC 3339 with whole seconds and
// a "Z" zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick::base {

using Clock = std::chrono::system_clock;

// The UTC calendar date of `t` moved by `days_back` days into the past, as
// YYYYMMDD. A move beyond year 1 or year 9999 stops there.
std::string UtcDateDaysBefore(Clock::time_point t, std::int64_t days_back);

// The UTC calendar date of `t` as YYYYMMDD.
inline std::string UtcDate(Clock::time_point t) { return UtcDateDaysBefore(t, 0); }

// The day written YYYYMMDD in `s` (exactly eight digits, a real date), or
// nullopt.
std::optional<std::chrono::sys_days> ParseDay(std::string_view s);

// `d` as YYYYMMDD.
std::string FormatDay(std::chrono::sys_days d);

// `n` minutes, or the longest wait a timer can take when `n` minutes would
// not fit (a setting of billions of minutes waits "for ever", not for a
// negative time); zero for zero or less.
std::chrono::nanoseconds SaturatingMinutes(std::int64_t n);

// "YYYY-MM-DDThh:mm:ssZ" for `t` in UTC, fraction dropped.
std::string Rfc3339Utc(Clock::time_point t);

}  // namespace fernwick::base
