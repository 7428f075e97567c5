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

base::Status writeRecordsCSV(const BodySink& sink, const std::vector<tally::Record>& records) {
  const std::vector<std::string> columns = csvColumns(records);
  BodyBuffer body(sink);
  std::string& out = body.out();
  for (const std::string& c : columns) {
    appendCSVCell(out, c);
    out.push_back(',');
  }
  out.append(kRefColumn);
  out.push_back('\n');
  for (const tally::Record& r : records) {
    // Fields and columns are both in ascending byte order: one merge walk.
    const auto fields = r.Fields();
    auto f = fields.begin();
    for (const std::string& c : columns) {
      if (f != fields.end()) {
        const tally::FieldView field = *f;
        if (field.name == c) {
          appendCSVCell(out, field.value);
          ++f;
        }
      }
      out.push_back(',');
    }
    appendCSVCell(out, r.ExternalRef());
    out.push_back('\n');
    body.MaybeFlush();
    if (body.failed()) break;
  }
  return body.Finish();
}

base::Status writeRecordsJSON(const BodySink& sink, const std::vector<tally::Record>& records) {
  BodyBuffer body(sink);
  std::string& out = body.out();
  out.push_back('[');
  bool first = true;
  for (const tally::Record& r : records) {
    if (!first) out.push_back(',');
    first = false;
    tally::AppendJSON(out, r);
    body.MaybeFlush();
    if (body.failed()) break;
  }
  out.append("]\n");
  return body.Finish();
}

}  // namespace fernwick::server
