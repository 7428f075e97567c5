// The date range of an ad-hoc export: the dates a user types in the query,
// and the check of what Tally returned against the range asked for (Tally
// does not always keep to it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tally/record.h"

namespace fernwick::server {

// `text` trimmed: "" for no date, or a calendar date written YYYY-MM-DD or
// YYYYMMDD, given as YYYYMMDD. Anything else is the error
// "invalid date %q (use YYYY-MM-DD)" quoting the trimmed text.
base::Result<std::string> parseExportDate(std::string_view text);

struct DateFilterResult {
  std::vector<tally::Record> Kept;  // in the order they came
  std::int64_t Dropped = 0;
  std::string MinDate;  // smallest and largest dated record seen, "" when none
  std::string MaxDate;
};

// Keeps the records whose trimmed "date" field, when exactly 8 bytes long,
// lies between `first` and `last` (YYYYMMDD, both included, compared byte
// by byte), and every record whose date is not 8 bytes long (those take no
// part in the smallest and largest date).
DateFilterResult filterRecordsByDate(std::vector<tally::Record> records, std::string_view first,
                                     std::string_view last);

}  // namespace fernwick::server
