/*
 * Implements the desktop helpers with Win32 calls. Text arrives as UTF-8 and is widened for the
 * system; a child's console output makes the reverse trip through FromOem. Both launchers pass
 * CreateProcessW a full program path plus a separately quoted command line, but only RunHidden
 * redirects the child's streams, reads them to the end and waits for its exit code.
 */
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/desktop.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace fernwick::platform {
namespace {

// Closes a handle when it goes out of scope.
struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() {
    // Both values mean "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, while a member
    // that was never filled stays null.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::wstring SystemFolder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  // On success n is the length without the terminator; it is 0 on failure and the required size
  // when the buffer is too small, so only 1 to MAX_PATH - 1 means buf holds a path.
  const UINT n = get(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(LR"(C:\Windows\System32)");
}

// These wrappers have the default calling convention that SystemFolder's parameter expects; the
// Win32 functions are WINAPI, which differs on 32-bit x86.
UINT WindowsFolder(LPWSTR buf, UINT size) { return GetWindowsDirectoryW(buf, size); }
UINT System32Folder(LPWSTR buf, UINT size) { return GetSystemDirectoryW(buf, size); }

// A bare program name from the system folder, so that nothing placed in the
// current folder or on PATH is started in its stead.
std::wstring ProgramPath(const std::string& program) {
  std::wstring name = Widen(program);
  // A name with a separator or drive colon is used as given. Otherwise "whoami" becomes whoami.exe
  // in the system folder, while a name that already has a dot gets no extension.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  return SystemFolder(System32Folder) + L"\\" + name;
}

// Console output comes in the OEM code page.
std::string FromOem(const std::string& bytes) {
  if (bytes.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return Narrow(wide);
}

bool UsableHandle(int fd) {
  const intptr_t h = _get_osfhandle(fd);
  if (h == -1 || h == -2 || h == 0) return false;
  // FILE_TYPE_UNKNOWN is returned both for a failure and for a valid handle of unknown type; only
  // the last error tells them apart, so it is cleared first.
  SetLastError(NO_ERROR);
  return GetFileType(reinterpret_cast<HANDLE>(h)) != FILE_TYPE_UNKNOWN ||
         GetLastError() == NO_ERROR;
}

}  // namespace

void EnsureStandardStreams() {
  if (!UsableHandle(0)) (void)std::freopen("NUL", "r", stdin);
  if (!UsableHandle(1)) (void)std::freopen("NUL", "w", stdout);
  if (!UsableHandle(2)) (void)std::freopen("NUL", "w", stderr);
}

void ShowMessageBox(std::string_view title, std::string_view text, int style) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(title).c_str(), MB_OK | static_cast<UINT>(style));
}

void OpenWithShell(const std::string& target) {
  const std::wstring explorer = SystemFolder(WindowsFolder) + L"\\explorer.exe";
  std::wstring line;
  AppendQuotedArgument(line, explorer);
  line += L' ';
  AppendQuotedArgument(line, Widen(target));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &info)) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}

bool SessionNameTaken(std::string_view name) {
  const std::wstring full = L"Local\\" + Widen(name);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, full.c_str());
  // Read at once, before another call can change it: CreateMutexW also succeeds for an existing
  // mutex, and only this code shows that it was already there.
  const DWORD error = GetLastError();
  if (mutex == nullptr) return false;
  // The handle stays open until the process ends: that is the claim.
  return error == ERROR_ALREADY_EXISTS;
}

base::Result<HiddenRun> RunHidden(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error(base::kInvalidInput, "no program to run"));
  const std::wstring program = ProgramPath(argv[0]);
  std::wstring line;
  AppendQuotedArgument(line, program);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    AppendQuotedArgument(line, Widen(argv[i]));
  }

  // The child can use these handles as its standard streams only if they are inheritable and
  // CreateProcessW is told to inherit.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleCloser read_end, write_end, input;
  if (!CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) {
    return base::Fail(WindowsError("make a pipe", GetLastError()));
  }
  // The read end belongs to the parent alone, so the child must not receive a copy.
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  input.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = input.h;
  startup.hStdOutput = write_end.h;
  startup.hStdError = write_end.h;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return base::Fail(WindowsError("start " + Narrow(program), GetLastError()));
  }
  HandleCloser process{info.hProcess};
  CloseHandle(info.hThread);
  // Only the child holds the write end now, so the reads end with it.
  CloseHandle(write_end.h);
  // Cleared so that the destructor does not close the same handle a second time.
  write_end.h = nullptr;

  // Collected as raw bytes and converted once at the end, since a multi-byte character may be
  // split between two reads. Reading comes before the wait because a child facing a full pipe
  // would never exit.
  std::string raw;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read_end.h, buf, sizeof buf, &got, nullptr) && got > 0) raw.append(buf, got);
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  // Exit codes above 0x7FFFFFFF turn negative here: 0xC0000005 becomes -1073741819.
  return HiddenRun{static_cast<int>(code), FromOem(raw)};
}

}  // namespace fernwick::platform
