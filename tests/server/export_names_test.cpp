// File names and the date range of the exports.
#include "server/export_names.h"

#include <gtest/gtest.h>

#include <chrono>

#include "server/export_range.h"

namespace fernwick::server {
namespace {

// Checks the parts that give an export its file name and its date range, using fixed inputs and no
// server, config or clock. Name parts are cleaned one by one and joined with a UTC stamp. Dates
// from a query are brought into the eight-digit form, which the record filter then compares as
// text.
TEST(SafeFilePartTest, KeepsPortableCharactersOnly) {
  struct Case {
    std::string in, want;
  };
  // Letters, digits, "-" and "_" stay, spaces inside become "-", and everything else is dropped
  // after trimming. In "Café & Co" the "é" and "&" vanish but the two spaces remain, which gives
  // "Caf--Co". The fallback is used when nothing is left.
  const Case cases[] = {
      {"A/B Traders Pvt. Ltd.", "AB-Traders-Pvt-Ltd"},
      {"  Voucher Register\t", "Voucher-Register"},
      {"127.0.0.1", "127001"},
      {"tab\tinside", "tabinside"},
      {"under_score-minus", "under_score-minus"},
      {"\u0928\u092e\u0938\u094d\u0924\u0947", "fallback"},
      {"Caf\u00e9 & Co", "Caf--Co"},
      {"\u00a0\u3000", "fallback"},
      {"..\\..", "fallback"},
      {"", "fallback"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeFilePart(c.in, "fallback"), c.want) << c.in;
}

TEST(ExportFilenameTest, JoinsThePartsWithTheUtcStamp) {
  using namespace std::chrono;
  // The 900 milliseconds are cut off and not rounded, so the stamp ends in 09.
  const auto at =
      sys_days(year(2024) / 3 / 2) + hours(7) + minutes(5) + seconds(9) + milliseconds(900);
  EXPECT_EQ(exportFilename("127.0.0.1", "", "Voucher Register", at, "csv"),
            "127001-active-company-Voucher-Register-20240302-070509.csv");
  // Each part has its own fallback: an empty connection becomes "connection", and "..." loses all
  // its characters and becomes "report".
  EXPECT_EQ(exportFilename("", "A/B Traders Pvt. Ltd.", "...", at, "json"),
            "connection-AB-Traders-Pvt-Ltd-report-20240302-070509.json");
  EXPECT_EQ(csvFilename("Main PC", "Acme", "Day Book", at),
            "Main-PC-Acme-Day-Book-20240302-070509.csv");
}

TEST(ParseExportDateTest, AcceptsTwoFormsOfRealDates) {
  struct Case {
    std::string in, want, error;
  };
  // Blank input is no error and gives an empty date. Errors quote the trimmed text. Length alone
  // is not enough to accept a date: "2024-4-1" has eight characters like the compact form, and
  // "+2024-04-1" has ten like the dashed one.
  const Case cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {"2024-04-01", "20240401", ""},
      {" 20240401\t", "20240401", ""},
      {"2024-02-29", "20240229", ""},
      {"2024-02-30", "", "invalid date \"2024-02-30\" (use YYYY-MM-DD)"},
      {"2023-02-29", "", "invalid date \"2023-02-29\" (use YYYY-MM-DD)"},
      {"20241301", "", "invalid date \"20241301\" (use YYYY-MM-DD)"},
      {"2024-4-1", "", "invalid date \"2024-4-1\" (use YYYY-MM-DD)"},
      {"2024/04/01", "", "invalid date \"2024/04/01\" (use YYYY-MM-DD)"},
      {"01-04-2024", "", "invalid date \"01-04-2024\" (use YYYY-MM-DD)"},
      {" yesterday ", "", "invalid date \"yesterday\" (use YYYY-MM-DD)"},
      {"2024-04-01x", "", "invalid date \"2024-04-01x\" (use YYYY-MM-DD)"},
      {"+2024-04-1", "", "invalid date \"+2024-04-1\" (use YYYY-MM-DD)"},
  };
  for (const Case& c : cases) {
    auto got = parseExportDate(c.in);
    if (c.error.empty()) {
      // ASSERT leaves the test here, because the next line may read the value only if there is
      // one.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(FilterRecordsByDateTest, DropsDatedRecordsOutsideTheRangeOnly) {
  using tally::Record;
  // Only a value of eight bytes after trimming counts as a date, whatever the bytes are:
  // "ABCDEFGH" sorts after "20240430" and is dropped. Other records count as undated and are kept,
  // even "2024-01-05", which lies before the range. Both ends of the range are included.
  std::vector<Record> records = {
      Record({{"date", "20240331"}}, "before"),
      Record({{"date", "20240401"}}, "first"),
      Record({{"date", " 20240415 "}}, "padded"),
      Record({{"date", "2024-01-05"}}, "ten-bytes"),
      Record({{"amount", "1"}}, "undated"),
      Record({{"date", ""}}, "empty"),
      Record({{"date", "20240430"}}, "last"),
      Record({{"date", "20240501"}}, "after"),
      Record({{"date", "ABCDEFGH"}}, "eight-letters"),
  };
  DateFilterResult r = filterRecordsByDate(std::move(records), "20240401", "20240430");
  std::vector<std::string> kept;
  for (const Record& rec : r.Kept) kept.push_back(rec.ExternalRef());
  EXPECT_EQ(kept,
            (std::vector<std::string>{"first", "padded", "ten-bytes", "undated", "empty", "last"}));
  EXPECT_EQ(r.Dropped, 3);
  // The smallest and largest dates are taken over all dated records, including the three that were
  // dropped.
  EXPECT_EQ(r.MinDate, "20240331");
  EXPECT_EQ(r.MaxDate, "ABCDEFGH");

  // With no dated record there is nothing to drop, and both ends of the range stay empty.
  DateFilterResult none =
      filterRecordsByDate({Record({{"amount", "1"}}, "x")}, "20240401", "20240430");
  EXPECT_EQ(none.Kept.size(), 1u);
  EXPECT_EQ(none.Dropped, 0);
  EXPECT_EQ(none.MinDate, "");
  EXPECT_EQ(none.MaxDate, "");
}

}  // namespace
}  // namespace fernwick::server
