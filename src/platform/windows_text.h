// Text for the Windows backends: UTF-8 <-> UTF-16 (our strings are UTF-8,
// the system's wide API takes UTF-16) and command lines.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::platform {

// Invalid input is replaced with U+FFFD rather than failing.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Appends `arg` to a command line, quoted the way the C runtime's
// command-line parser reads it back.
void AppendQuotedArgument(std::wstring& line, std::wstring_view arg);

}  // namespace fernwick::platform
