// Double-quoted text with escapes, as messages show names ("%q"): printable
// characters stay as they are; the quote and backslash are escaped; \a \b \f
// \n \r \t \v for those controls; other non-printable characters as \xNN
// (below U+0080), \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::base {

std::string Quote(std::string_view s);

}  // namespace fernwick::base
