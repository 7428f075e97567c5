/*
 * Converts between clock instants and UTC text, and turns minute counts into waits.
 * UtcDateDaysBefore does its arithmetic on whole day numbers and leaves the writing to FormatDay,
 * whose eight-digit form ParseDay reads back. Instants are rounded with floor, not truncated, so
 * that those before 1970 land on their own day.
 */
#include "base/dates.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace fernwick::base {

std::string UtcDateDaysBefore(Clock::time_point t, std::int64_t days_back) {
  using namespace std::chrono;
  constexpr std::int64_t kFirst = sys_days(year(1) / January / 1).time_since_epoch().count();
  constexpr std::int64_t kLast = sys_days(year(9999) / December / 31).time_since_epoch().count();
  const std::int64_t today = floor<days>(t).time_since_epoch().count();
  // Both bounds are far inside 64 bits, so clamping the move first cannot overflow.
  const std::int64_t back = std::clamp(days_back, today - kLast, today - kFirst);
  // A negative back moves forward: days_back of -1 gives tomorrow's date.
  return FormatDay(sys_days{days(today - back)});
}

std::optional<std::chrono::sys_days> ParseDay(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != 8) return std::nullopt;
  int v[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  std::size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < widths[k]; ++i, ++pos) {
      if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
      v[k] = v[k] * 10 + (s[pos] - '0');
    }
  }
  const year_month_day ymd{year(v[0]), month(static_cast<unsigned>(v[1])),
                           day(static_cast<unsigned>(v[2]))};
  // The digits alone do not make a date: 20230229 and 20231301 both get this far and fail here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::string FormatDay(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::chrono::nanoseconds SaturatingMinutes(std::int64_t n) {
  using std::chrono::nanoseconds;
  // A timer adds the wait to the current time, so leave room for that.
  constexpr std::int64_t kMaxMinutes =
      std::numeric_limits<nanoseconds::rep>::max() / 2 / 60'000'000'000;
  if (n <= 0) return nanoseconds(0);
  // The limit is applied before the conversion, which multiplies by 60'000'000'000 and could
  // overflow. kMaxMinutes is 76'861'433, about 146 years.
  return std::chrono::minutes(std::min(n, kMaxMinutes));
}

std::string Rfc3339Utc(Clock::time_point t) {
  using namespace std::chrono;
  // Half a second before 1970 becomes 1969-12-31T23:59:59Z. Because the day is floored from this
  // value too, s - day stays within 0 to 86399 seconds.
  const sys_seconds s = floor<seconds>(t);
  const sys_days day = floor<days>(s);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(s - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

}  // namespace fernwick::base
