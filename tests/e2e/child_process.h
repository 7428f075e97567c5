// Child processes for the end-to-end tests (Linux only): start a real binary
// with its output sent to files, wait for it, or kill it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fernwick::e2e {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`, standard output and error going to the
  // given files (created or truncated). Aborts the test binary when the
  // program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out,
               const std::filesystem::path& err);
  // Kills the process if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Waits for the end; gives the exit code, or 128 + signal when killed.
  int Wait();
  // Sends SIGKILL (when still running) and reaps.
  void KillHard();
  // Sends SIGTERM and reaps.
  void Stop();

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a program to its end; gives the exit code and fills the two texts.
int RunToEnd(const std::vector<std::string>& argv, std::string& out, std::string& err,
             const std::filesystem::path& scratch);

// Waits (up to 10 s) for `file` to hold a port number written by a simulator.
int WaitForPort(const std::filesystem::path& file);

}  // namespace fernwick::e2e
