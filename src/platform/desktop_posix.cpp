/*
 * Implements the desktop helpers with POSIX calls: closed standard descriptors are filled from
 * /dev/null, a session name is claimed with a file lock, and programs are started with
 * posix_spawnp. Started children are reaped through WaitExit, on a detached thread for the opener
 * and after the output has been drained for RunHidden.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/desktop.h"
#include "platform/posix_error.h"

namespace fernwick::platform {
namespace {

// Retries when a signal interrupts the wait. A child killed by a signal yields 128 plus the signal
// number, as shells report it: SIGKILL (9) gives 137.
int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

void EnsureStandardStreams() {
  // Ascending order matters: with 0 and 2 closed, 0 is filled first, so every lower number is in
  // use when 2 is opened.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free number: this one.
    (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

void ShowMessageBox(std::string_view title, std::string_view text, int) {
  std::string line = std::string(title) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void OpenWithShell(const std::string& target) {
  const std::vector<std::string> argv = {"xdg-open", target};
  auto args = ArgvPointers(argv);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, args.data(), environ) != 0) return;
  // Reaped on a thread of its own so that the caller does not wait.
  std::thread([pid] { WaitExit(pid); }).detach();
}

bool SessionNameTaken(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path dir = runtime != nullptr && *runtime != '\0'
                                        ? std::filesystem::path(runtime)
                                        : std::filesystem::temp_directory_path();
  const std::string path =
      (dir / (std::string(name) + "-" + std::to_string(::getuid()) + ".lock")).string();
  // O_CLOEXEC keeps started programs from inheriting the descriptor; a child holding it would keep
  // the lock after this process has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // kept open: held until exit
  const bool taken = errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

base::Result<HiddenRun> RunHidden(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error(base::kInvalidInput, "no program to run"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(PosixError("make a pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto args = ArgvPointers(argv);
  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end must be closed as well: read reports end of file only when no write end
  // is open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    return base::Fail(PosixError("start " + argv[0], spawn_error));
  }
  HiddenRun run;
  char buf[4096];
  // Drained before the wait, because a child that fills the pipe blocks in its write and would
  // never exit.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  run.exit_code = WaitExit(pid);
  return run;
}

}  // namespace fernwick::platform
