// The export bodies: CSV cells, columns and rows, the JSON array, and how a
// failed write ends the body.
#include "server/export_body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fernwick::server {
namespace {

using tally::Record;

// A reply that keeps the body, failing every write from write number
// `fail_at` on, and counts the writes and flushes.
class BodyWriter final : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers_; }
  // The status is not kept, because these tests look only at the bytes of the body.
  void WriteHeader(int) override {}
  base::Status Write(std::string_view bytes) override {
    ++writes;
    // fail_at is the number of writes that succeed. With 1, the first write passes (1 > 1 is
    // false) and the second fails (2 > 1). The failed write is still counted, but its bytes are
    // not kept.
    if (fail_at >= 0 && writes > fail_at) return base::Fail("connection reset by peer");
    body.append(bytes);
    return {};
  }
  base::Status Flush() override {
    ++flushes;
    return {};
  }
  void SetWriteDeadline(std::chrono::steady_clock::time_point) override {}

  std::string body;
  // A negative fail_at, the default, means that no write fails.
  int writes = 0, flushes = 0, fail_at = -1;

 private:
  web::Headers headers_;
};

TEST(CsvCellTest, QuotesExactlyWhenNeeded) {
  struct Case {
    std::string cell, want;
  };
  // A cell is quoted if it holds a comma, a quote or a line break, if it starts with white space
  // (Unicode spaces included), or if it is exactly "\.". Spaces inside or at the end do not count,
  // and the rupee amount is quoted only for its comma. Inner quotes are doubled, so a single quote
  // becomes four. Bytes that are not valid UTF-8 pass through unchanged.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r\nlf", "\"cr\r\nlf\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\u00a0nbsp", "\"\u00a0nbsp\""},
      {"\u3000ideographic", "\"\u3000ideographic\""},
      {"\u0085next", "\"\u0085next\""},
      {"trail ", "trail "},
      {"mid dle", "mid dle"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
      {"\u20b9 1,000", "\"\u20b9 1,000\""},
      {"\u0928\u092e\u0938\u094d\u0924\u0947", "\u0928\u092e\u0938\u094d\u0924\u0947"},
      {"\xff bad", "\xff bad"},
      {"=SUM(A1)", "=SUM(A1)"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, since appendCSVCell adds to what the string already holds.
    std::string out;
    appendCSVCell(out, c.cell);
    EXPECT_EQ(out, c.want) << c.cell;
  }
}

TEST(CsvTest, ColumnsAreTheSortedUnionWithTheReferenceLast) {
  auto shared = std::make_shared<const tally::FieldBlock>(
      tally::FieldBlock::FromSorted({{"date", "20240401"}, {"voucher", "7"}}));
  // The first two records share one block for the date and voucher and add their own amount, so
  // the columns must come from both parts of a record. The last record has no fields at all.
  std::vector<Record> records;
  records.emplace_back(shared, tally::FieldBlock::FromSorted({{"amount", "-10.00"}}), "k#1");
  records.emplace_back(shared, tally::FieldBlock::FromSorted({{"amount", "10.00"}}), "k#2");
  records.push_back(Record({{"Zeta", "z"}, {"date", "20240402"}, {"external_ref", "own"}}, "h:1"));
  records.push_back(Record({}, "bare"));

  // Sorted by byte value, so the capital letter puts "Zeta" before "amount".
  EXPECT_EQ(csvColumns(records),
            (std::vector<std::string>{"Zeta", "amount", "date", "external_ref", "voucher"}));
  BodyWriter c;
  ASSERT_TRUE(writeRecordsCSV(c, records));
  EXPECT_EQ(c.flushes, 1);
  // A field that is itself named "external_ref" keeps its sorted place, and the record's reference
  // still gets the last column, so the name appears twice in the header. The record without fields
  // gives five empty cells before "bare".
  EXPECT_EQ(c.body,
            "Zeta,amount,date,external_ref,voucher,external_ref\n"
            ",-10.00,20240401,,7,k#1\n"
            ",10.00,20240401,,7,k#2\n"
            "z,,20240402,own,,h:1\n"
            ",,,,,bare\n");
}

// Even without records both bodies are complete documents: a header with the reference column, and
// an empty array.
TEST(CsvTest, NoRecordsGiveTheHeaderRowAlone) {
  BodyWriter csv, json;
  ASSERT_TRUE(writeRecordsCSV(csv, {}));
  ASSERT_TRUE(writeRecordsJSON(json, {}));
  EXPECT_EQ(csv.body, "external_ref\n");
  EXPECT_EQ(json.body, "[]\n");
}

TEST(JsonBodyTest, IsTheArrayOfTheRecordForms) {
  std::vector<Record> records = {Record({{"a", "<&>"}, {"external_ref", "x"}}, "r1"),
                                 Record({{"b", "\u2028"}}, "r2")};
  BodyWriter c;
  ASSERT_TRUE(writeRecordsJSON(c, records));
  EXPECT_EQ(c.flushes, 1);
  // Ties each element to MarshalJSON, while the next check spells out the bytes, so a change in
  // MarshalJSON cannot slip through. In "r1" the record's reference replaces its own
  // "external_ref" field; the CSV form keeps both.
  EXPECT_EQ(c.body,
            "[" + tally::MarshalJSON(records[0]) + "," + tally::MarshalJSON(records[1]) + "]\n");
  EXPECT_EQ(c.body,
            "[{\"a\":\"\\u003c\\u0026\\u003e\",\"external_ref\":\"r1\"},"
            "{\"b\":\"\\u2028\",\"external_ref\":\"r2\"}]\n");
}

// The narration holds a comma and quotes, so each record needs quoting in CSV and escaping in
// JSON. The number in the amount and reference shows whether rows are lost or out of order.
std::vector<Record> ManyRecords(int n) {
  std::vector<Record> records;
  for (int i = 0; i < n; ++i) {
    records.push_back(Record({{"amount", std::to_string(i)}, {"narration", "goods, \"fine\""}},
                             "ref-" + std::to_string(i)));
  }
  return records;
}

// A body of this size takes more than one write, as the next test shows, so this also checks that
// nothing is lost or doubled where two writes meet.
TEST(BodyWriteTest, LargeBodiesAreWholeAndUseLineFeedsOnly) {
  const std::vector<Record> records = ManyRecords(20000);
  BodyWriter csv, json;
  ASSERT_TRUE(writeRecordsCSV(csv, records));
  ASSERT_TRUE(writeRecordsJSON(json, records));
  EXPECT_TRUE(
      csv.body.starts_with("amount,narration,external_ref\n0,\"goods, \"\"fine\"\"\",ref-0\n"));
  EXPECT_TRUE(csv.body.ends_with("19999,\"goods, \"\"fine\"\"\",ref-19999\n"));
  EXPECT_EQ(csv.body.find('\r'), std::string::npos);
  std::string want = "[";
  // The length is 1 only while `want` is still the opening bracket, so the first record gets no
  // comma before it.
  for (const Record& r : records) want += (want.size() > 1 ? "," : "") + tally::MarshalJSON(r);
  EXPECT_EQ(json.body, want + "]\n");
}

TEST(BodyWriteTest, TheFirstWriteErrorEndsTheBody) {
  // The body must be too large for a single write. A short one would be done before the failing
  // second write was ever tried.
  const std::vector<Record> records = ManyRecords(20000);
  for (bool json : {false, true}) {
    BodyWriter c;
    c.fail_at = 1;
    base::Status s = json ? writeRecordsJSON(c, records) : writeRecordsCSV(c, records);
    ASSERT_FALSE(s);
    // The writer's own error has to come back unchanged.
    EXPECT_EQ(s.error().Message(), "connection reset by peer");
    EXPECT_EQ(c.writes, 2);  // nothing is produced after the failed write
  }
}

}  // namespace
}  // namespace fernwick::server
