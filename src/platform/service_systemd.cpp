// The service backend for systemd: readiness and stopping go to systemd
// through sd_notify, SIGTERM and SIGINT are the stop request, and a service is
// registered as a unit file under /etc/systemd/system managed with systemctl.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix_error.h"
#include "platform/service.h"
#include "platform/systemd_unit.h"

namespace fernwick::platform {
namespace {

constexpr char kUnitDir[] = "/etc/systemd/system";

// What the signal task, the report task and the handler share. Held by
// shared_ptr: the signal task never ends, so it may outlive RunService.
struct Shared {
  base::Queue<ServiceRequest> requests;
  base::Queue<ServiceStatus> status;
  std::mutex mu;
  ServiceStatus current{ServiceState::kStartPending, 0, 0};

  ServiceStatus Current() {
    std::lock_guard lock(mu);
    return current;
  }
};

// Turns each stop signal into a stop request, for as long as the process lives.
void WatchSignals(std::shared_ptr<Shared> shared, sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    shared->requests.Push(ServiceRequest{kControlStop, shared->Current()});
  }
}

// Tells systemd about each reported state until stopped is reported.
void ReportStatus(Shared& shared) {
  for (;;) {
    const ServiceStatus s = shared.status.Pop();
    {
      std::lock_guard lock(shared.mu);
      shared.current = s;
    }
    switch (s.state) {
      case ServiceState::kRunning:
        sd_notify(0, "READY=1");
        break;
      case ServiceState::kStopPending:
        sd_notify(0, "STOPPING=1");
        break;
      case ServiceState::kStopped:
        return;
      case ServiceState::kStartPending:
        break;
    }
  }
}

base::Error ConnectError(base::Error cause) {
  return base::Error::Wrap("cannot connect to service manager (run as Administrator)",
                           std::move(cause));
}

// systemd runs and we may write its unit folder.
base::Status Connect() {
  if (sd_booted() <= 0) {
    return base::Fail(ConnectError(base::Error("systemd is not running on this machine")));
  }
  if (::access(kUnitDir, W_OK) != 0) {
    return base::Fail(ConnectError(PosixError(std::string("write to ") + kUnitDir, errno)));
  }
  return {};
}

std::string UnitName(std::string_view name) { return std::string(name) + ".service"; }

std::string UnitPath(std::string_view name) { return std::string(kUnitDir) + "/" + UnitName(name); }

// Runs systemctl with `args`; an error naming the command and what it said
// on its standard error when it fails.
base::Status Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(PosixError("pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The service process blocks the stop signals in every thread; systemctl
  // must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> cargs = ArgvPointers(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "systemctl", &actions, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return base::Fail(PosixError(command, rc));
  }
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  std::string message = command + ": ";
  message += WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                               : std::string("ended by a signal");
  if (!said.empty()) message += ": " + said;
  return base::Fail(message);
}

// Writes `text` to `path` through a sibling ".tmp" file and a rename.
base::Status WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return base::Fail(PosixError("create " + tmp, errno));
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    if (!f) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return base::Fail(PosixError("write " + tmp, e));
    }
  }
  if (::chmod(tmp.c_str(), 0644) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(PosixError("replace " + path, e));
  }
  return {};
}

}  // namespace

std::string_view AgentServiceName() { return "norvane-fernwick"; }

base::Result<int> RunService(std::string_view, ServiceHandler& handler) {
  // Every thread started from here on inherits the blocked stop signals, so
  // only the signal task receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Fail(PosixError("block stop signals", rc));
  }
  auto shared = std::make_shared<Shared>();
  std::thread(WatchSignals, shared, set).detach();
  std::thread reporter([&] { ReportStatus(*shared); });

  const ServiceExit exit = handler.Execute({}, shared->requests, shared->status);
  shared->status.Push(ServiceStatus{ServiceState::kStopped, 0, exit.code});
  reporter.join();
  return static_cast<int>(exit.code);
}

base::Result<InstallOutcome> InstallService(const ServiceConfig& config) {
  if (auto connected = Connect(); !connected) return base::Fail(connected.error());
  const std::string unit = UnitName(config.name);
  const std::string path = UnitPath(config.name);

  if (::access(path.c_str(), F_OK) == 0) {
    (void)Systemctl({"stop", unit});
    (void)Systemctl({"disable", unit});
    ::unlink(path.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  auto text = SystemdUnit(config);
  if (!text) return base::Fail(base::Error::Wrap("cannot create service", text.error()));
  if (auto written = WriteWhole(path, *text); !written) {
    return base::Fail(base::Error::Wrap("cannot create service", written.error()));
  }
  if (auto reloaded = Systemctl({"daemon-reload"}); !reloaded) {
    return base::Fail(base::Error::Wrap("cannot create service", reloaded.error()));
  }
  if (auto started = Systemctl({"enable", "--now", unit}); !started) {
    return base::Fail(base::Error::Wrap("service installed but failed to start", started.error()));
  }
  return InstallOutcome{};
}

base::Status UninstallService(std::string_view name) {
  if (auto connected = Connect(); !connected) return connected;
  const std::string unit = UnitName(name);
  const std::string path = UnitPath(name);
  if (::access(path.c_str(), F_OK) != 0) {
    return base::Fail(
        base::Error(base::kNotFound, "service " + std::string(name) + " is not installed"));
  }
  (void)Systemctl({"stop", "--no-block", unit});
  (void)Systemctl({"disable", unit});
  if (::unlink(path.c_str()) != 0) {
    return base::Fail(
        base::Error::Wrap("cannot delete service", PosixError("remove " + path, errno)));
  }
  (void)Systemctl({"daemon-reload"});
  return {};
}

}  // namespace fernwick::platform
