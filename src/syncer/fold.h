// Comparison of company names as a user would expect: letters match across
// case by Unicode simple case folding (so "ACME ÉTÉ" matches "acme été", and
// the Kelvin sign matches k).
#pragma once

#include <string>
#include <string_view>

namespace fernwick::syncer {

// The simple case folding of a code point (itself when it has none).
char32_t SimpleFold(char32_t r);

// True when `a` and `b` are equal after simple case folding of each
// character. Bytes that are not valid UTF-8 compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace fernwick::syncer
