// Maps a Windows error code into our error value, in one place for the
// Windows backends. Declares no Windows types, so it may be included anywhere
// under src/platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fernwick::platform {

// "<context>: <system's description>", carrying kNotFound / kPermissionDenied
// where they apply. `code` is a GetLastError() value.
base::Error WindowsError(std::string_view context, std::uint32_t code);

// WindowsError for GetLastError() after `verb` failed on `path`:
// "<verb> <path>: <system's description>".
base::Error LastError(std::string_view verb, const std::filesystem::path& path);

// The system's description of `code` (a GetLastError(), WinHTTP or NTSTATUS
// value) without the trailing line break, or "Windows error <code>" when it
// has none.
std::string WindowsErrorText(std::uint32_t code);

}  // namespace fernwick::platform
