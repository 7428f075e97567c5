/*
 * Brings typed dates to YYYYMMDD and sifts records by that same form, in which byte order is date
 * order. parseExportDate tries the dashed layout and then the plain one through calendarDate,
 * which checks length and separators before digits reads fixed positions. filterRecordsByDate
 * compacts the vector in place and then hands it over in the result.
 */
#include "server/export_range.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/space.h"

namespace fernwick::server {
namespace {

// Reads `n` decimal digits at `pos`; false when any is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  out = 0;
  // Does not check the length of `s`: the caller must make sure that pos + n lies within it, as
  // calendarDate does by testing the size first.
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// The YYYYMMDD form of a valid date written with dashes
// (YYYY-MM-DD) or without (YYYYMMDD); "" when it is not one.
std::string calendarDate(std::string_view s, bool with_dashes) {
  const std::size_t width = with_dashes ? 10 : 8;
  if (s.size() != width) return {};
  const std::size_t m = with_dashes ? 5 : 4, d = with_dashes ? 8 : 6;
  if (with_dashes && (s[4] != '-' || s[7] != '-')) return {};
  unsigned year = 0, month = 0, day = 0;
  if (!digits(s, 0, 4, year) || !digits(s, m, 2, month) || !digits(s, d, 2, day)) return {};
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(month), std::chrono::day(day)};
  // Digits alone do not make a date: 20230229 reads well but stops here, since 2023 is not a leap
  // year.
  if (!ymd.ok()) return {};
  std::string out;
  out.append(s.substr(0, 4)).append(s.substr(m, 2)).append(s.substr(d, 2));
  return out;
}

}  // namespace

base::Result<std::string> parseExportDate(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string();
  for (bool dashes : {true, false}) {
    if (std::string date = calendarDate(t, dashes); !date.empty()) return date;
  }
  return base::Fail(base::Sprintf("invalid date %q (use YYYY-MM-DD)", t));
}

DateFilterResult filterRecordsByDate(std::vector<tally::Record> records, std::string_view first,
                                     std::string_view last) {
  DateFilterResult result;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view date = base::TrimSpace(records[i].Get("date").value_or(""));
    if (date.size() == 8) {
      // Taken before the range test, so the two extremes cover dropped records as well.
      if (result.MinDate.empty() || date < result.MinDate) result.MinDate = date;
      if (result.MaxDate.empty() || date > result.MaxDate) result.MaxDate = date;
      // An empty `first` sets no lower limit, whereas an empty `last` drops every record with an
      // 8-byte date, as any text sorts after the empty one.
      if (date < first || date > last) {
        ++result.Dropped;
        continue;
      }
    }
    // Until something is dropped both indexes are equal, and moving a record onto itself could
    // lose its contents.
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  result.Kept = std::move(records);
  return result;
}

}  // namespace fernwick::server
