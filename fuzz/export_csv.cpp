// The CSV export: records made from the input, written as the export writes
// them and read back by a strict reader (RFC 4180 with line feeds: a cell is
// either bare, without quotes, commas or line breaks, or wholly quoted with
// its quotes doubled), give the header and the cells the records hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/export_body.h"
#include "tally/record.h"
#include "web/recorder.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;
using FieldMap = std::map<std::string, std::string>;

// Nullopt when `text` is not strict CSV.
std::optional<Rows> ReadStrictCSV(std::string_view text) {
  Rows rows;
  std::vector<std::string> row;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string cell;
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;  // unterminated quotes
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            cell.push_back('"');
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          cell.push_back(text[i]);
        }
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\r') return std::nullopt;
        cell.push_back(text[i++]);
      }
    }
    row.push_back(std::move(cell));
    if (i == text.size()) return std::nullopt;  // every row ends with a line feed
    if (text[i] == '\n') {
      rows.push_back(std::move(row));
      row.clear();
    } else if (text[i] != ',') {
      return std::nullopt;  // text after a closing quote
    }
    // After a comma, a line feed or the end ends an empty cell.
    if (text[i++] == ',' && i == text.size()) return std::nullopt;
  }
  if (!row.empty()) return std::nullopt;
  return rows;
}

FieldMap TakeFields(FuzzedDataProvider& in) {
  FieldMap fields;
  const int count = in.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < count; ++i) {
    std::string name = in.ConsumeRandomLengthString(12);
    fields[std::move(name)] = in.ConsumeRandomLengthString(40);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fernwick;
  FuzzedDataProvider in(data, size);
  std::vector<tally::Record> records;
  std::vector<FieldMap> expected;
  std::shared_ptr<const tally::FieldBlock> shared;
  FieldMap shared_fields;
  while (in.remaining_bytes() > 0 && records.size() < 32) {
    std::string ref = in.ConsumeRandomLengthString(20);
    if (in.ConsumeBool()) {
      // A voucher's entries share its fields, as a fetch gives them.
      if (!shared || in.ConsumeBool()) {
        shared_fields = TakeFields(in);
        shared =
            std::make_shared<const tally::FieldBlock>(tally::FieldBlock::FromSorted(shared_fields));
      }
      FieldMap own = TakeFields(in);
      records.emplace_back(shared, tally::FieldBlock::FromSorted(own), ref);
      own.insert(shared_fields.begin(), shared_fields.end());  // `own` wins
      expected.push_back(std::move(own));
    } else {
      FieldMap fields = TakeFields(in);
      records.emplace_back(fields, ref);
      expected.push_back(std::move(fields));
    }
  }

  web::Recorder rec;
  FUZZ_CHECK(server::writeRecordsCSV(rec, records).has_value());
  const std::optional<Rows> rows = ReadStrictCSV(rec.body);
  FUZZ_CHECK(rows.has_value());
  FUZZ_CHECK(rows->size() == records.size() + 1);

  std::vector<std::string> header = server::csvColumns(records);
  header.push_back("external_ref");
  FUZZ_CHECK((*rows)[0] == header);
  for (std::size_t r = 0; r < records.size(); ++r) {
    std::vector<std::string> want;
    for (std::size_t c = 0; c + 1 < header.size(); ++c) {
      auto f = expected[r].find(header[c]);
      want.push_back(f == expected[r].end() ? std::string() : f->second);
    }
    want.push_back(records[r].ExternalRef());
    FUZZ_CHECK((*rows)[r + 1] == want);
  }
  return 0;
}
