// File names of the export downloads:
//   <connection>-<company>-<report>-<YYYYMMDD>-<HHMMSS>.<csv|json>
// each text part reduced to letters, digits, "-" and "_", the time in UTC.
#pragma once

#include <string>
#include <string_view>

#include "base/dates.h"

namespace fernwick::server {

// `text` trimmed of white space, keeping only the ASCII letters, digits, "-"
// and "_", with each space (U+0020) turned into "-"; `fallback` when nothing
// is left. "A/B Traders Pvt. Ltd." gives "AB-Traders-Pvt-Ltd".
std::string safeFilePart(std::string_view text, std::string_view fallback);

// The download's file name; the parts fall back to "connection",
// "active-company" and "report".
std::string exportFilename(std::string_view connection, std::string_view company,
                           std::string_view report, base::Clock::time_point at,
                           std::string_view extension);

// exportFilename with the extension "csv".
std::string csvFilename(std::string_view connection, std::string_view company,
                        std::string_view report, base::Clock::time_point at);

}  // namespace fernwick::server
