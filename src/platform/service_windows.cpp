// The service backend for Windows: the service control manager's dispatcher
// runs the handler, control requests and status reports pass through the two
// queues, and services are registered with the manager's own calls.
#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/service.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace fernwick::platform {
namespace {

// The service this process runs, shared by the dispatcher's callbacks.
struct Running {
  // Its buffer goes into the dispatcher's table, so it must stay unchanged while the dispatcher
  // runs.
  std::wstring name;
  ServiceHandler* handler = nullptr;
  // Set by ServiceMain before the reporter thread starts, so Apply can read it without the lock.
  SERVICE_STATUS_HANDLE handle = nullptr;
  base::Queue<ServiceRequest> requests;
  base::Queue<ServiceStatus> status;
  // Guards `current`, which the reporter thread writes and the control callback reads on another
  // thread.
  std::mutex mu;
  ServiceStatus current{ServiceState::kStartPending, 0, 0};
  bool service_specific = false;
  // Carries a registration error out of ServiceMain, which returns nothing, to RunService.
  std::optional<base::Error> failure;

  ServiceStatus Current() {
    std::lock_guard lock(mu);
    return current;
  }
};

// ServiceMain gets no context argument, so the one service of the process is
// found here; set only while RunService runs.
Running* running = nullptr;

// Translates one queued status into the manager's form. `current` is updated before the manager
// hears of the new state, so a control request sent in answer to it is already paired with that
// state.
void Apply(Running& r, const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = s.exit_code;
  // The manager reads dwServiceSpecificExitCode only when the main code is
  // ERROR_SERVICE_SPECIFIC_ERROR. A service's own exit code 3 is therefore reported as that
  // constant plus 3, while a system error code stays in dwWin32ExitCode.
  if (s.state == ServiceState::kStopped && r.service_specific) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = s.exit_code;
  }
  {
    std::lock_guard lock(r.mu);
    r.current = s;
  }
  ::SetServiceStatus(r.handle, &st);
}

// Only queues the control, with the status at its arrival, and returns at once, which keeps the
// dispatcher thread free. The handler acts on it later in Execute.
DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* r = static_cast<Running*>(context);
  r->requests.Push(ServiceRequest{control, r->Current()});
  return NO_ERROR;
}

// Runs on a thread the dispatcher makes. Execute occupies that thread, so a second one forwards
// its status reports while it works.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Running& r = *running;
  r.handle = ::RegisterServiceCtrlHandlerExW(r.name.c_str(), OnControl, &r);
  if (r.handle == nullptr) {
    r.failure = WindowsError("register the service control handler", ::GetLastError());
    return;
  }
  std::vector<std::string> args;
  // argv[0] is the service name, so the handler's arguments start at 1.
  for (DWORD i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));

  // Being the sole caller of Apply, this thread reports statuses in queue order. It ends at
  // kStopped, after which the manager accepts no further status.
  std::thread reporter([&r] {
    for (;;) {
      const ServiceStatus s = r.status.Pop();
      Apply(r, s);
      if (s.state == ServiceState::kStopped) return;
    }
  });
  const ServiceExit exit = r.handler->Execute(args, r.requests, r.status);
  // Must be set before kStopped is pushed, because Apply reads it when it handles that status.
  r.service_specific = exit.service_specific;
  r.status.Push(ServiceStatus{ServiceState::kStopped, 0, exit.code});
  // Waits until the final status is reported; destroying a thread that is still joinable would
  // terminate the process.
  reporter.join();
}

// An error holding only the system's description of `code`.
base::Error SystemError(DWORD code) { return base::Error(WindowsErrorText(code)); }

// Owns a service manager handle and closes it once, which is why copying is off. Null is allowed,
// so callers can wrap a call's result first and test `h` afterwards.
struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

base::Result<std::unique_ptr<Handle>> Connect() {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (m == nullptr) {
    return base::Fail(base::Error::Wrap("cannot connect to service manager (run as Administrator)",
                                        SystemError(::GetLastError())));
  }
  return std::make_unique<Handle>(m);
}

// `path` as one argument of a command line, quoted when it holds blanks or
// quotes, with backslashes doubled where the quoting needs it.
std::wstring CommandLineWord(const std::wstring& path) {
  // An empty path still needs quotes, or the word would vanish from the command line.
  if (!path.empty() && path.find_first_of(L" \t\"") == std::wstring::npos) return path;
  std::wstring out = L"\"";
  unsigned backslashes = 0;
  for (wchar_t c : path) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows. In C:\My App\x.exe they stay single, but one
    // backslash before a quote becomes three: two for itself and one to escape the quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

base::Status SetDescription(SC_HANDLE service, const std::string& description) {
  std::wstring text = Widen(description);
  SERVICE_DESCRIPTIONW d{text.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &d)) {
    return base::Fail(SystemError(::GetLastError()));
  }
  return {};
}

base::Status SetRecovery(SC_HANDLE service, const ServiceConfig& config) {
  std::vector<SC_ACTION> actions;
  // Delays are in milliseconds here, so 5 s becomes 5000, while dwResetPeriod below stays in
  // seconds. The first action answers the first failure, the second the next, and the last one
  // repeats.
  for (std::chrono::seconds wait : config.restart_after) {
    actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(wait.count() * 1000)});
  }
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = static_cast<DWORD>(config.reset_failures_after.count());
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.data();
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return base::Fail(SystemError(::GetLastError()));
  }
  return {};
}

}  // namespace

std::string_view AgentServiceName() { return "NorvaneFernwick"; }

base::Result<int> RunService(std::string_view name, ServiceHandler& handler) {
  Running r;
  r.name = Widen(name);
  r.handler = &handler;
  // Must be set before the dispatcher starts, since ServiceMain dereferences it at once.
  running = &r;
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It fails when the process was not started by the service
  // control manager, as in a console run.
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  // Read straight after the call, before anything else can overwrite it.
  const DWORD code = ::GetLastError();
  running = nullptr;
  if (!ok) return base::Fail(WindowsError("start the service dispatcher", code));
  if (r.failure) return base::Fail(*r.failure);
  // The handler's own exit code is not returned here; it reaches the manager with the kStopped
  // status.
  return 0;
}

base::Result<InstallOutcome> InstallService(const ServiceConfig& config) {
  auto manager = Connect();
  if (!manager) return base::Fail(manager.error());
  const std::wstring name = Widen(config.name);

  if (SC_HANDLE old = ::OpenServiceW((*manager)->h, name.c_str(), SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS st{};
    ::ControlService(old, SERVICE_CONTROL_STOP, &st);
    ::DeleteService(old);
    ::CloseServiceHandle(old);
    ::Sleep(2000);
  }

  const std::wstring display = Widen(config.display_name);
  const std::wstring command = CommandLineWord(config.executable.wstring());
  // The null account name makes the service run as LocalSystem.
  Handle service(::CreateServiceW((*manager)->h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (service.h == nullptr) {
    return base::Fail(base::Error::Wrap("cannot create service", SystemError(::GetLastError())));
  }
  if (auto described = SetDescription(service.h, config.description); !described) {
    ::DeleteService(service.h);
    return base::Fail(base::Error::Wrap("cannot create service", described.error()));
  }

  InstallOutcome outcome;
  // Failed recovery settings do not stop the install: the service is still started and the caller
  // gets the error as a warning.
  if (auto recovery = SetRecovery(service.h, config); !recovery) {
    outcome.recovery_warning = recovery.error();
  }
  // On this error the service stays registered, as the message says.
  if (!::StartServiceW(service.h, 0, nullptr)) {
    return base::Fail(
        base::Error::Wrap("service installed but failed to start", SystemError(::GetLastError())));
  }
  return outcome;
}

base::Status UninstallService(std::string_view name) {
  auto manager = Connect();
  if (!manager) return base::Fail(manager.error());
  Handle service(::OpenServiceW((*manager)->h, Widen(name).c_str(), SERVICE_ALL_ACCESS));
  if (service.h == nullptr) {
    return base::Fail(
        base::Error(base::kNotFound, "service " + std::string(name) + " is not installed"));
  }
  SERVICE_STATUS st{};
  ::ControlService(service.h, SERVICE_CONTROL_STOP, &st);
  // This only marks the service for deletion. The manager removes it once it has stopped and every
  // open handle to it is closed, including `service`, which closes on return.
  if (!::DeleteService(service.h)) {
    return base::Fail(base::Error::Wrap("cannot delete service", SystemError(::GetLastError())));
  }
  return {};
}

}  // namespace fernwick::platform
