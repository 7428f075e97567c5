/*
 * Builds error values whose message is a context, a colon and a description of the code.
 * FormatFrom looks the code up in one message table and gives an empty string when it finds
 * nothing. WindowsErrorText relies on that to fall through from the system's table to WinHTTP's
 * and then to the bare number.
 */
#include "platform/windows_error.h"

#include <windows.h>

#include <string>

#include "platform/path_text.h"
#include "platform/windows_text.h"

namespace fernwick::platform {
namespace {

std::string FormatFrom(DWORD flags, HMODULE module, std::uint32_t code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to its own buffer, hence the cast and the
  // LocalFree below. IGNORE_INSERTS leaves markers such as %1 as text, since no arguments are
  // passed.
  const DWORD n = FormatMessageW(
      flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return {};
  std::wstring_view view(text, n);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
    view.remove_suffix(1);
  }
  std::string out = Narrow(view);
  LocalFree(text);
  return out;
}

}  // namespace

std::string WindowsErrorText(std::uint32_t code) {
  std::string text = FormatFrom(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  // WinHTTP keeps its texts in its own module.
  if (text.empty()) {
    if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll")) {
      text = FormatFrom(FORMAT_MESSAGE_FROM_HMODULE, winhttp, code);
    }
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

base::Error WindowsError(std::string_view context, std::uint32_t code) {
  std::string message(context);
  message += ": ";
  message += WindowsErrorText(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return base::Error(base::kNotFound, std::move(message));
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return base::Error(base::kPermissionDenied, std::move(message));
    default:
      return base::Error(std::move(message));
  }
}

base::Error LastError(std::string_view verb, const std::filesystem::path& path) {
  // Read before any string is built, because later calls may overwrite the thread's last error.
  const DWORD code = GetLastError();
  return WindowsError(std::string(verb) + " " + PathText(path), code);
}

}  // namespace fernwick::platform
