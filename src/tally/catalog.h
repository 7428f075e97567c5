// The built-in list of Tally reports whose record and reference tags are
// known to work.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernwick::tally {

struct ReportPreset {
  std::string Name;            // the report name as REPORTNAME carries it
  std::string RecordTag;       // element of one record
  std::string ExternalRefTag;  // child carrying a record's stable reference
  bool Verified = false;       // confirmed against a real Tally
  std::string Notes;           // shown to the user

  friend bool operator==(const ReportPreset&, const ReportPreset&) = default;
};

// A fresh copy of every entry, in table order.
std::vector<ReportPreset> ReportCatalog();

// The first entry whose Name equals `name` byte for byte, and true; or an
// empty preset and false.
std::pair<ReportPreset, bool> FindReportPreset(std::string_view name);

}  // namespace fernwick::tally
