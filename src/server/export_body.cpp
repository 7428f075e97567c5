#include "server/export_body.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>

#include "base/space.h"

namespace fernwick::server {
namespace {

constexpr std::string_view kRefColumn = "external_ref";

// Bytes that force quotes anywhere in a cell.
constexpr std::array<bool, 256> kQuoteBytes = [] {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>('"')] = true;
  t[static_cast<unsigned char>('\r')] = true;
  t[static_cast<unsigned char>('\n')] = true;
  return t;
}();

bool needsQuotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  for (char c : cell) {
    if (kQuoteBytes[static_cast<unsigned char>(c)]) return true;
  }
  return base::StartsWithSpace(cell);
}

}  // namespace

std::vector<std::string> csvColumns(const std::vector<tally::Record>& records) {
  // Records of one voucher, and usually of one report, share their field
  // names: compare with the previous record's names before touching the set.
  std::set<std::string_view> names;
  std::vector<std::string_view> previous;
  std::size_t i = 0;
  for (const tally::Record& r : records) {
    bool same = true;
    i = 0;
    for (tally::FieldView f : r.Fields()) {
      if (i >= previous.size() || previous[i] != f.name) {
        same = false;
        break;
      }
      ++i;
    }
    if (same && i == previous.size()) continue;
    previous.clear();
    for (tally::FieldView f : r.Fields()) {
      previous.push_back(f.name);
      names.insert(f.name);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

void appendCSVCell(std::string& out, std::string_view cell) {
  if (!needsQuotes(cell)) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (std::size_t pos = 0;;) {
    const std::size_t quote = cell.find('"', pos);
    if (quote == std::string_view::npos) {
      out.append(cell.substr(pos));
      break;
    }
    out.append(cell.substr(pos, quote + 1 - pos));
    out.push_back('"');
    pos = quote + 1;
  }
  out.push_back('"');
}

base::Status writeRecordsCSV(web::ResponseWriter& w, const std::vector<tally::Record>& records) {
  const std::vector<std::string> columns = csvColumns(records);
  std::string row;
  for (const std::string& c : columns) {
    appendCSVCell(row, c);
    row.push_back(',');
  }
  row.append(kRefColumn);
  row.push_back('\n');
  if (base::Status s = w.Write(row); !s) return s;
  for (const tally::Record& r : records) {
    row.clear();
    // Fields and columns are both in ascending byte order: one merge walk.
    const auto fields = r.Fields();
    auto f = fields.begin();
    for (const std::string& c : columns) {
      if (f != fields.end()) {
        const tally::FieldView field = *f;
        if (field.name == c) {
          appendCSVCell(row, field.value);
          ++f;
        }
      }
      row.push_back(',');
    }
    appendCSVCell(row, r.ExternalRef());
    row.push_back('\n');
    if (base::Status s = w.Write(row); !s) return s;
  }
  return w.Flush();
}

base::Status writeRecordsJSON(web::ResponseWriter& w, const std::vector<tally::Record>& records) {
  // Record by record rather than as one text: the bytes are the same, and a
  // large export does not hold its whole encoding beside its records.
  std::string piece = "[";
  bool first = true;
  for (const tally::Record& r : records) {
    if (!first) piece.push_back(',');
    first = false;
    tally::AppendJSON(piece, r);
    if (piece.size() >= 4096) {
      if (base::Status s = w.Write(piece); !s) return s;
      piece.clear();
    }
  }
  piece.append("]\n");
  if (base::Status s = w.Write(piece); !s) return s;
  return w.Flush();
}

}  // namespace fernwick::server
