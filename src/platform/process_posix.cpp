/*
 * Starts children with posix_spawn and turns their wait status into one exit code. A Process owns
 * an Impl holding the pid; Wait, Kill, Terminate and the destructor all end in Reap, which
 * collects the child once and remembers the code. A detached child has no Process, so a background
 * thread collects it instead. The remaining functions ask the system whether a pid exists and how
 * much memory this process uses.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/posix_error.h"
#include "platform/process.h"

namespace fernwick::platform {
struct Process::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int code = 0;

  // Once waitpid has collected the child, the system may give its pid to another process, so the
  // flag stops a second wait. A child killed by SIGKILL (9) gives 128 + 9 = 137.
  int Reap() {
    if (reaped) return code;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (WIFEXITED(status)) {
      code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      code = 128 + WTERMSIG(status);
    } else {
      code = -1;
    }
    return code;
  }

  // An uncollected child keeps its pid even after it has ended, so the signal cannot reach a
  // stranger; after Reap it could, hence the check.
  void Signal(int sig) {
    if (!reaped) ::kill(pid, sig);
    Reap();
  }

  ~Impl() {
    // Without this check a failed start would call kill(-1, SIGKILL), which goes to every process
    // this one may signal.
    if (pid > 0) Signal(SIGKILL);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

base::Result<Process> Process::Start(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  if (argv.empty()) return base::Fail(base::Error(base::kInvalidInput, "no program to start"));
  std::vector<char*> args = ArgvPointers(argv);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;  // no O_CLOEXEC: the child keeps them
  if (!options.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), flags, 0644);
  }
  if (!options.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(), flags, 0644);
  }
  auto impl = std::make_unique<Impl>();
  const int rc = ::posix_spawn(&impl->pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling or
    // waiting for it.
    impl->pid = -1;
    return base::Fail(PosixError("start " + argv[0], rc));
  }
  return Process(std::move(impl));
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error(base::kInvalidInput, "no program to start"));
  std::vector<char*> args = ArgvPointers(argv);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so descriptor 1 is already /dev/null when 2 is copied
  // from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Sockets and files this process forgot to mark close-on-exec (a listening
  // socket would keep the port taken after the agent has gone).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = 0;
  // A file just written may still be open for writing in a child that
  // another thread is starting at this moment (until its exec closes it).
  for (int attempt = 0; attempt < 20; ++attempt) {
    rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    // Only ETXTBSY is retried: 20 attempts with 50 ms after each take about a second, and then
    // that error is reported.
    if (rc != ETXTBSY) break;
    ::usleep(50'000);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(PosixError("start " + argv[0], rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::int64_t Process::Id() const { return impl_->pid; }
int Process::Wait() { return impl_->Reap(); }
void Process::Kill() { impl_->Signal(SIGKILL); }
void Process::Terminate() { impl_->Signal(SIGTERM); }

bool ProcessRunning(std::int64_t pid) {
  // 0 and negative numbers name process groups to kill(), not processes.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it runs under another user
}

std::uint64_t PeakResidentBytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}

std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The first two fields count pages: 2560 resident pages of 4096 bytes give 10485760. If the file
  // cannot be opened, the result is 0.
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace fernwick::platform
