/*
 * Cuts a date window into calendar months, and one range into two, by whole-day arithmetic that
 * leaves neither gap nor overlap between neighbours.
 */
#include "syncer/slices.h"

#include <chrono>
#include <optional>

#include "base/dates.h"

namespace fernwick::syncer {
namespace {

using base::FormatDay;
using base::ParseDay;

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

}  // namespace

std::vector<DayRange> monthSlices(const std::string& from, const std::string& to) {
  const std::optional<sys_days> first = ParseDay(from);
  const std::optional<sys_days> last = ParseDay(to);
  // The + 1 counts both ends: 20240101 and 20240131 differ by 30 but span 31 days, still one
  // request.
  if (!first || !last || *last < *first || (*last - *first).count() + 1 <= kOneRequestDays) {
    return {{from, to}};
  }
  std::vector<DayRange> slices;
  for (sys_days start = *first; start <= *last;) {
    const year_month_day ymd(start);
    const sys_days month_end = sys_days(ymd.year() / ymd.month() / std::chrono::last);
    const sys_days end = month_end < *last ? month_end : *last;
    slices.push_back({FormatDay(start), FormatDay(end)});
    // `end` is never before `start`, so every turn moves forward and the loop ends.
    start = end + days(1);
  }
  return slices;
}

std::vector<DayRange> halves(const DayRange& range) {
  const std::optional<sys_days> first = ParseDay(range.From);
  const std::optional<sys_days> last = ParseDay(range.To);
  if (!first || !last || *last <= *first) return {};
  // From the 1st to the 31st the difference is 30, so the middle is the 16th; two days give one
  // each.
  const sys_days middle = *first + days((*last - *first).count() / 2);
  return {{range.From, FormatDay(middle)}, {FormatDay(middle + days(1)), range.To}};
}

}  // namespace fernwick::syncer
