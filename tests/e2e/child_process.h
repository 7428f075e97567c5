// Child processes for the end-to-end tests: start a real binary with its
// output sent to files, wait for it, or kill it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fernwick::e2e {

// The path of a program of this build: `rel` below FERNWICK_BINARY_DIR (set
// by CTest), or below the working folder when it is not set.
std::string Bin(const char* rel);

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

  std::int64_t pid() const { return process_.Id(); }
  // Waits for the end; gives the exit code, or 128 + signal when killed.
  int Wait();
  // Ends it at once (when still running) and reaps.
  void KillHard();
  // Asks it to stop and reaps.
  void Stop();

 private:
  platform::Process process_;
};

// Runs a program to its end; gives the exit code and fills the two texts.
int RunToEnd(const std::vector<std::string>& argv, std::string& out, std::string& err,
             const std::filesystem::path& scratch);

// Waits (up to 10 s) for `file` to hold a port number written by a simulator.
int WaitForPort(const std::filesystem::path& file);

// A simulator started by StartSim, and the port it listens on (0 when it did
// not come up).
struct Sim {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

// Starts the simulator `argv` with "--port-file", its output in `dir` as
// NAME.out and NAME.err, and waits for its port; a test failure names it when
// it does not come up.
Sim StartSim(const std::filesystem::path& dir, const std::string& name,
             std::vector<std::string> argv);

// `text` cut into lines, without their ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace fernwick::e2e
