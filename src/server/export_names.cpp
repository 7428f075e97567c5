/*
 * Reduces each text part of a name to a small ASCII alphabet and joins the parts with dashes and a
 * UTC time stamp. exportFilename sends connection, company and report through safeFilePart, each
 * with its own fallback, and csvFilename only fixes the extension. The extension is appended as
 * given, so it must come without a dot.
 */
#include "server/export_names.h"

#include <chrono>
#include <cstdio>

#include "base/space.h"

namespace fernwick::server {

std::string safeFilePart(std::string_view text, std::string_view fallback) {
  std::string out;
  for (char c : base::TrimSpace(text)) {
    // The bytes of a multi-byte UTF-8 character fail these tests and are dropped, so a single word
    // with no ASCII letters or digits ends as the fallback.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('-');
    }
  }
  if (out.empty()) return std::string(fallback);
  return out;
}

std::string exportFilename(std::string_view connection, std::string_view company,
                           std::string_view report, base::Clock::time_point at,
                           std::string_view extension) {
  using namespace std::chrono;
  // Flooring to the day first leaves a time of day that is never negative, so 09:05:07 is stamped
  // 090507.
  const auto day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss time(floor<seconds>(at - day));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string name = safeFilePart(connection, "connection");
  name += '-';
  name += safeFilePart(company, "active-company");
  name += '-';
  name += safeFilePart(report, "report");
  name += '-';
  name += stamp;
  name += '.';
  name += extension;
  return name;
}

std::string csvFilename(std::string_view connection, std::string_view company,
                        std::string_view report, base::Clock::time_point at) {
  return exportFilename(connection, company, report, at, "csv");
}

}  // namespace fernwick::server
