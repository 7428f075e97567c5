// The Unicode simple lower-case mapping, for field names made from element
// names (Tally's are ASCII, where it is A–Z to a–z).
#pragma once

namespace fernwick::tally {

// The simple lower-case mapping of code point `r` (itself when it has none).
char32_t LowerRune(char32_t r);

}  // namespace fernwick::tally
