#include "platform/system.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <cstdio>
#include <cwctype>
#include <string>
#include <unordered_map>

#include "platform/data_dir_override.h"
#include "platform/windows_error.h"

namespace fernwick::platform {
namespace {

bool RunningOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::filesystem::path DataDir() {
  if (auto overridden = DataDirOverride(); !overridden.empty()) return overridden;
  return LR"(C:\ProgramData\Norvane\Fernwick)";
}

// The service control manager is services.exe, running in session 0; a
// service process is its child. Asking the manager itself is no help: it
// answers the same for a console run.
base::Result<bool> StartedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return base::Fail(WindowsError("list processes", GetLastError()));
  }
  const DWORD self = GetCurrentProcessId();
  std::unordered_map<DWORD, std::wstring> names;
  DWORD parent = 0;
  bool found_self = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    names.emplace(entry.th32ProcessID, entry.szExeFile);
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found_self = true;
    }
  }
  const DWORD walk_error = GetLastError();
  CloseHandle(snapshot);
  if (!found_self) return base::Fail(WindowsError("find this process", walk_error));
  const auto it = names.find(parent);
  if (it == names.end()) return false;  // the parent has already gone
  std::wstring parent_exe = it->second;

  // szExeFile is a bare file name on Windows and may be a full path on Wine.
  if (const auto slash = parent_exe.find_last_of(L"\\/"); slash != std::wstring::npos) {
    parent_exe.erase(0, slash + 1);
  }
  for (wchar_t& c : parent_exe) c = static_cast<wchar_t>(std::towlower(c));
  if (parent_exe != L"services.exe") return false;
  // Wine runs every process, its services.exe included, in session 1; there
  // a child of services.exe is the service.
  if (RunningOnWine()) return true;
  DWORD session = 0;
  if (!ProcessIdToSessionId(parent, &session)) {
    return base::Fail(WindowsError("session of the parent process", GetLastError()));
  }
  return session == 0;
}

base::Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(WindowsError("path of this program", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: a long path
  }
}

base::Status RunOnlyWhenIdle() {
  if (!SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS)) {
    return base::Fail(WindowsError("SetPriorityClass IDLE_PRIORITY_CLASS", GetLastError()));
  }
  return {};
}

std::string LocalTimeStamp(std::chrono::system_clock::time_point t) {
  // FILETIME counts 100 ns steps from 1601-01-01 UTC.
  constexpr long long kFrom1601To1970 = 116444736000000000LL;
  const long long ticks =
      std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10'000'000>>>(
          t.time_since_epoch())
          .count() +
      kFrom1601To1970;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    GetLocalTime(&local);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond);
  return buf;
}

}  // namespace fernwick::platform
