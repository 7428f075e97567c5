// Ordering of release version texts ("1.16.0", "v2", "1.17.0-beta").
#pragma once

#include <cstdint>
#include <string_view>

namespace fernwick::updater {

// Compares two version texts as lists of numbers: below zero when `a` is
// older than `b`, zero when equal, above zero when newer (the difference of
// the first numbers that differ). Each text is trimmed, loses one leading
// lower-case "v" and everything from the first "-" or "+", and is split at
// "."; a part that is not entirely a decimal number within the range of a
// signed 64-bit integer counts as 0, and so does a missing one.
std::int64_t compareVersions(std::string_view a, std::string_view b);

}  // namespace fernwick::updater
