// UTF-8 <-> UTF-16 for the Windows backends: our strings are UTF-8, the
// system's wide API takes UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::platform {

// Invalid input is replaced with U+FFFD rather than failing.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace fernwick::platform
