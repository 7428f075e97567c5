/*
 * Starts children with CreateProcessW and follows them through a process handle. Start builds one
 * quoted command line, redirects output where asked and hands the process handle to an Impl, which
 * keeps it open until destruction so that waiting, ending and reading the exit code refer to the
 * same process. StartDetached closes both handles at once and keeps no tie to the child. The
 * remaining functions query a process by id and this process's working set.
 */
#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

#include <limits>

#include "platform/process.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace fernwick::platform {
namespace {

HANDLE OpenOutput(const std::filesystem::path& path) {
  // TRUE makes the handle inheritable; without it the child could not use the handle even though
  // Start turns inheritance on.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// `argv` as one command line, each argument quoted as the C runtime reads it.
std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += L' ';
    AppendQuotedArgument(line, Widen(a));
  }
  return line;
}

}  // namespace

struct Process::Impl {
  HANDLE process = nullptr;
  DWORD id = 0;
  bool reaped = false;
  int code = 0;

  // The exit code is read only after the wait, since a running process has none yet. The cast
  // keeps the bits, so a crash code such as 0xC0000005 comes out as -1073741819.
  int Reap() {
    if (reaped) return code;
    WaitForSingleObject(process, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process, &exit_code);
    code = static_cast<int>(exit_code);
    reaped = true;
    return code;
  }

  void End() {
    // A process ended here gives exit code 1. If it had already ended by itself, the call changes
    // nothing and Reap reads the code it left.
    if (!reaped) TerminateProcess(process, 1);
    Reap();
  }

  ~Impl() {
    if (process != nullptr) {
      End();
      CloseHandle(process);
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
// Assigning over a Process destroys the Impl it held, which ends a child still running there and
// closes its handle.
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

base::Result<Process> Process::Start(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  if (argv.empty()) return base::Fail(base::Error(base::kInvalidInput, "no program to start"));
  std::wstring line = CommandLine(argv);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE out = INVALID_HANDLE_VALUE, err = INVALID_HANDLE_VALUE;
  if (!options.stdout_path.empty() || !options.stderr_path.empty()) {
    // The flag makes the child take all three streams from this structure, so those not redirected
    // are filled with the parent's own. With neither path set, the flags stay 0 and no handles are
    // inherited.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // out and err record just the handles opened here, so the cleanup below does not close the
    // parent's own streams.
    if (!options.stdout_path.empty()) startup.hStdOutput = out = OpenOutput(options.stdout_path);
    if (!options.stderr_path.empty()) startup.hStdError = err = OpenOutput(options.stderr_path);
  }

  PROCESS_INFORMATION info{};
  const std::wstring program = Widen(argv[0]);
  // CreateProcessW may write into the command line, so it gets the mutable buffer of line. Naming
  // the program separately avoids a path search.
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                      /*bInheritHandles=*/startup.dwFlags != 0, 0, nullptr, nullptr,
                                      &startup, &info);
  // Saved before the CloseHandle calls, which could overwrite it.
  const DWORD error = GetLastError();
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!started) return base::Fail(WindowsError("start " + argv[0], error));
  CloseHandle(info.hThread);

  auto impl = std::make_unique<Impl>();
  impl->process = info.hProcess;
  impl->id = info.dwProcessId;
  return Process(std::move(impl));
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error(base::kInvalidInput, "no program to start"));
  std::wstring line = CommandLine(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring program = Widen(argv[0]);
  // No inherited handles and no console: the child has no standard streams
  // and does not end with this process or its console.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, /*bInheritHandles=*/FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &info)) {
    return base::Fail(WindowsError("start " + argv[0], GetLastError()));
  }
  // Closing these handles does not end the child; it only gives up this process's hold on it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

std::int64_t Process::Id() const { return impl_->id; }
int Process::Wait() { return impl_->Reap(); }
void Process::Kill() { impl_->End(); }
void Process::Terminate() { impl_->End(); }

bool ProcessRunning(std::int64_t pid) {
  // The parentheses around max keep the max macro of windows.h from expanding. An id of 0 passes
  // this check, but OpenProcess refuses it with ERROR_INVALID_PARAMETER, so the answer is false.
  if (pid < 0 || pid > (std::numeric_limits<DWORD>::max)()) return false;
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // else: not ours to see
  // A process object outlives its process while a handle to it is open.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

std::uint64_t PeakResidentBytes() {
  // Zeroed first, so a failed query gives 0.
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PeakWorkingSetSize;
}

std::uint64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.WorkingSetSize;
}

}  // namespace fernwick::platform
