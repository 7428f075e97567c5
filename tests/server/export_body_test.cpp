// The export bodies: CSV cells, columns and rows, the JSON array, and how a
// failed write ends the body.
#include "server/export_body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fernwick::server {
namespace {

using tally::Record;

// A sink that keeps the pieces, failing from write number `fail_at` on.
struct Collector {
  std::vector<std::string> pieces;
  int fail_at = -1;
  BodySink Sink() {
    return [this](std::string_view piece) -> base::Status {
      if (fail_at >= 0 && static_cast<int>(pieces.size()) >= fail_at) {
        return base::Fail("connection reset by peer");
      }
      pieces.emplace_back(piece);
      return {};
    };
  }
  std::string All() const {
    std::string s;
    for (const std::string& p : pieces) s += p;
    return s;
  }
};

TEST(CsvCellTest, QuotesExactlyWhenNeeded) {
  struct Case {
    std::string cell, want;
  };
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
    std::string out;
    appendCSVCell(out, c.cell);
    EXPECT_EQ(out, c.want) << c.cell;
  }
}

TEST(CsvTest, ColumnsAreTheSortedUnionWithTheReferenceLast) {
  auto shared = std::make_shared<const tally::FieldBlock>(
      tally::FieldBlock::FromSorted({{"date", "20240401"}, {"voucher", "7"}}));
  std::vector<Record> records;
  records.emplace_back(shared, tally::FieldBlock::FromSorted({{"amount", "-10.00"}}), "k#1");
  records.emplace_back(shared, tally::FieldBlock::FromSorted({{"amount", "10.00"}}), "k#2");
  records.push_back(Record({{"Zeta", "z"}, {"date", "20240402"}, {"external_ref", "own"}}, "h:1"));
  records.push_back(Record({}, "bare"));

  EXPECT_EQ(csvColumns(records),
            (std::vector<std::string>{"Zeta", "amount", "date", "external_ref", "voucher"}));
  Collector c;
  ASSERT_TRUE(writeRecordsCSV(c.Sink(), records));
  EXPECT_EQ(c.All(),
            "Zeta,amount,date,external_ref,voucher,external_ref\n"
            ",-10.00,20240401,,7,k#1\n"
            ",10.00,20240401,,7,k#2\n"
            "z,,20240402,own,,h:1\n"
            ",,,,,bare\n");
}

TEST(CsvTest, NoRecordsGiveTheHeaderRowAlone) {
  Collector csv, json;
  ASSERT_TRUE(writeRecordsCSV(csv.Sink(), {}));
  ASSERT_TRUE(writeRecordsJSON(json.Sink(), {}));
  EXPECT_EQ(csv.All(), "external_ref\n");
  EXPECT_EQ(json.All(), "[]\n");
}

TEST(JsonBodyTest, IsTheArrayOfTheRecordForms) {
  std::vector<Record> records = {Record({{"a", "<&>"}, {"external_ref", "x"}}, "r1"),
                                 Record({{"b", "\u2028"}}, "r2")};
  Collector c;
  ASSERT_TRUE(writeRecordsJSON(c.Sink(), records));
  EXPECT_EQ(c.All(),
            "[" + tally::MarshalJSON(records[0]) + "," + tally::MarshalJSON(records[1]) + "]\n");
  EXPECT_EQ(c.All(),
            "[{\"a\":\"\\u003c\\u0026\\u003e\",\"external_ref\":\"r1\"},"
            "{\"b\":\"\\u2028\",\"external_ref\":\"r2\"}]\n");
}

std::vector<Record> ManyRecords(int n) {
  std::vector<Record> records;
  for (int i = 0; i < n; ++i) {
    records.push_back(Record({{"amount", std::to_string(i)}, {"narration", "goods, \"fine\""}},
                             "ref-" + std::to_string(i)));
  }
  return records;
}

TEST(BodyWriteTest, LargeBodiesGoOutInBufferSizedPieces) {
  const std::vector<Record> records = ManyRecords(20000);
  Collector c;
  ASSERT_TRUE(writeRecordsCSV(c.Sink(), records));
  ASSERT_GT(c.pieces.size(), 3u);
  for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
    EXPECT_GE(c.pieces[i].size(), BodyBuffer::kFlushBytes);
    EXPECT_LT(c.pieces[i].size(), BodyBuffer::kFlushBytes + 1024);
  }
  const std::string all = c.All();
  EXPECT_TRUE(all.starts_with("amount,narration,external_ref\n0,\"goods, \"\"fine\"\"\",ref-0\n"));
  EXPECT_TRUE(all.ends_with("19999,\"goods, \"\"fine\"\"\",ref-19999\n"));
  EXPECT_EQ(all.find('\r'), std::string::npos);
}

TEST(BodyWriteTest, TheFirstWriteErrorEndsTheBody) {
  const std::vector<Record> records = ManyRecords(20000);
  for (bool json : {false, true}) {
    Collector c;
    c.fail_at = 1;
    base::Status s =
        json ? writeRecordsJSON(c.Sink(), records) : writeRecordsCSV(c.Sink(), records);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "connection reset by peer");
    EXPECT_EQ(c.pieces.size(), 1u);
  }
}

}  // namespace
}  // namespace fernwick::server
