// Child processes and the memory use of this one, for the tools, tests and
// benchmarks that run the real programs side by side; and whether a process
// still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace fernwick::platform {

struct ProcessOptions {
  // Where the child's standard output and error go (created or truncated);
  // empty: the parent's own.
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

// A started child process. Destroying a Process that still runs kills it
// (as Kill does) and waits for it, so no child outlives its owner by accident.
class Process {
 public:
  // Starts the program `argv[0]` (a path, not searched for) with `argv`.
  static base::Result<Process> Start(const std::vector<std::string>& argv,
                                     const ProcessOptions& options = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // The system's id of the process.
  std::int64_t Id() const;

  // Waits for the end and gives the exit code; a process ended by a signal
  // gives 128 + the signal number (Linux). Later calls give the same code.
  int Wait();

  // Ends the process at once, without any chance to clean up, and waits.
  void Kill();

  // Asks the process to stop (SIGTERM on Linux; on Windows, where a console
  // program has no such request, it is ended as by Kill) and waits.
  void Terminate();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the program `argv[0]` (a path, not searched for) with `argv` and
// lets it go: it is not waited for or watched, inherits the environment but
// no handle or descriptor of this process, has no standard input, output or
// error (Linux: /dev/null), and outlives this process (Linux: in a session of
// its own; its exit status is collected in the background so it leaves no
// zombie). An error when it could not be started.
base::Status StartDetached(const std::vector<std::string>& argv);

// Whether a process with the id `pid` exists now. Errs towards yes: a
// process this one may not inspect, one that has ended but not yet been
// waited for, or an answer the system will not give all count as running.
bool ProcessRunning(std::int64_t pid);

// The largest resident memory this process has had so far, in bytes.
std::uint64_t PeakResidentBytes();

// The resident memory of this process now, in bytes.
std::uint64_t ResidentBytes();

}  // namespace fernwick::platform
