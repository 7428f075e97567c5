// The bodies of the export downloads: records as a CSV file or as a JSON
// array, written row by row into the reply, whose buffer gathers the rows
// into large writes.
//
// CSV: a header row of every field name of the records in ascending byte
// order plus a last column "external_ref", then one row per record (an empty
// cell where the record lacks a field, its reference last). UTF-8 without a
// byte-order mark, commas, every row ended by a line feed alone. A cell is
// quoted when it holds a comma, a double quote, a carriage return or a line
// feed, starts with white space, or is exactly `\.`; inside quotes a double
// quote is doubled and line breaks stay as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tally/record.h"
#include "web/http.h"

namespace fernwick::server {

// The union of the records' field names in ascending byte order (without the
// reference column that the file adds after them).
std::vector<std::string> csvColumns(const std::vector<tally::Record>& records);

// Appends one CSV cell, quoted when it has to be.
void appendCSVCell(std::string& out, std::string_view cell);

// Writes the CSV file of `records` as the body of `w`, flushes it and gives
// the first write error. Stops producing rows once a write has failed.
base::Status writeRecordsCSV(web::ResponseWriter& w, const std::vector<tally::Record>& records);

// Writes the JSON array of the records' JSON forms, compact, followed by a
// line feed ("[]\n" for none), the same way.
base::Status writeRecordsJSON(web::ResponseWriter& w, const std::vector<tally::Record>& records);

}  // namespace fernwick::server
