#include "syncer/slices.h"

#include <chrono>
#include <cstdio>
#include <optional>

namespace fernwick::syncer {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

std::optional<sys_days> ParseDay(const std::string& s) {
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
  const year_month_day ymd{std::chrono::year(v[0]), std::chrono::month(static_cast<unsigned>(v[1])),
                           std::chrono::day(static_cast<unsigned>(v[2]))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::string FormatDay(sys_days d) {
  const year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::vector<DayRange> monthSlices(const std::string& from, const std::string& to) {
  const std::optional<sys_days> first = ParseDay(from);
  const std::optional<sys_days> last = ParseDay(to);
  if (!first || !last || *last < *first || (*last - *first).count() + 1 <= kOneRequestDays) {
    return {{from, to}};
  }
  std::vector<DayRange> slices;
  for (sys_days start = *first; start <= *last;) {
    const year_month_day ymd(start);
    const sys_days month_end = sys_days(ymd.year() / ymd.month() / std::chrono::last);
    const sys_days end = month_end < *last ? month_end : *last;
    slices.push_back({FormatDay(start), FormatDay(end)});
    start = end + days(1);
  }
  return slices;
}

std::vector<DayRange> halves(const DayRange& range) {
  const std::optional<sys_days> first = ParseDay(range.From);
  const std::optional<sys_days> last = ParseDay(range.To);
  if (!first || !last || *last <= *first) return {};
  const sys_days middle = *first + days((*last - *first).count() / 2);
  return {{range.From, FormatDay(middle)}, {FormatDay(middle + days(1)), range.To}};
}

}  // namespace fernwick::syncer
