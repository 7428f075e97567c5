// The pieces in which a long date window is fetched from Tally: one calendar
// month at a time, oldest first, each cut in halves when its reply is too
// large for one exchange.
#pragma once

#include <string>
#include <vector>

namespace fernwick::syncer {

// Windows longer than this many days are fetched in slices.
inline constexpr int kOneRequestDays = 31;

// The earliest first day of a sliced window: an earlier one is a mistyped
// year (10240101 for 20240101) that would cost a request per month back to it.
inline constexpr const char* kEarliestSlicedDay = "19000101";

// The most export requests (slices and their halves) one job makes in a
// pass: a hundred years of months.
inline constexpr int kMaxSlicesPerPass = 1200;

// A range of whole days, both ends included, as YYYYMMDD.
struct DayRange {
  std::string From;
  std::string To;

  bool operator==(const DayRange&) const = default;
};

// The requests for the window from..to, oldest first: one request with the
// window as given when it spans 31 days or less, or when either end is not a
// valid YYYYMMDD date or the ends are out of order; otherwise consecutive
// calendar months, the first and last possibly partial.
std::vector<DayRange> monthSlices(const std::string& from, const std::string& to);

// The two halves of a range of at least two valid days (the first half gets
// the middle day when the count is odd); empty when the range is a single day
// or not made of valid dates.
std::vector<DayRange> halves(const DayRange& range);

}  // namespace fernwick::syncer
