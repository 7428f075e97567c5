// The end-to-end harness: the real programs of this build side by side on
// loopback. Simulators start on free ports and are waited for; the agent
// runs as a child whose output is kept in files; every child is ended and
// reaped when its owner goes. A run's data folder is a testing::ScopedDataDir
// (children inherit it) and its scratch folder a testing::TempDir. Shared by
// the end-to-end tests and the benchmarks' set-up; it uses no test framework.
//
//   testing::ScopedDataDir data;
//   testing::TempDir scratch;
//   Sim tally = StartSim(scratch.path(), "tally", {Bin("tools/tally-sim/tally-sim")});
//   Sim cloud = StartSim(scratch.path(), "cloud",
//                        {Bin("tools/cloud-sim/cloud-sim"), "--source", "a=secret-a"});
//   config::Config cfg = config::Default();
//   cfg.TallyConnections = {Connection("Head office", tally.port,
//                                      {Job("Acme", cloud.port, "a", "secret-a")})};
//   (void)config::Save(cfg);
//   Console agent = StartConsole(Bin("apps/agent/fernwick-agent-testing"), scratch.path(),
//                                FreePort());
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/process.h"

namespace fernwick::harness {

// The path of a program of this build: `rel` below FERNWICK_BINARY_DIR (set
// by CTest), or below the working folder when it is not set.
std::string Bin(const char* rel);

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`, standard output and error going to the
  // given files (created or truncated). Aborts the program when it cannot
  // be started.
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

// "PATH is missing (…)" for the first of `programs` that does not exist, or
// "" when they all do.
std::string MissingProgram(const std::vector<std::string>& programs);

// Runs a program to its end; gives the exit code and fills the two texts.
int RunToEnd(const std::vector<std::string>& argv, std::string& out, std::string& err,
             const std::filesystem::path& scratch);

// Waits (up to 10 s) for `file` to hold a port number written by a simulator.
int WaitForPort(const std::filesystem::path& file);

// A loopback port that was free a moment ago (bound to 0 and released).
int FreePort();

// A simulator started by StartSim, and the port it listens on (0 when it did
// not come up).
struct Sim {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

// Starts the simulator `argv` with "--port-file DIR/NAME.port", its output
// in `dir` as NAME.out and NAME.err (a simulator of that name started before
// leaves its files to this one), and waits for its port.
Sim StartSim(const std::filesystem::path& dir, const std::string& name,
             std::vector<std::string> argv);

// Starts `agent console` serving its API on `port` (FERNWICK_TEST_API_PORT,
// which the agent's test build reads), its output in `dir` as agent.out and
// agent.err, and waits up to 10 s for /ping to answer. `up` is false when
// it did not.
struct Console {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  bool up = false;
};
Console StartConsole(const std::string& agent, const std::filesystem::path& dir, int port);

// Starts `agent` as the service manager starts its unit: without arguments,
// INVOCATION_ID set, its API on `port`, and `env` set for its start; its
// output in `dir` as out and err. Readiness is the caller's to await (the
// service tells the manager, or logs it).
std::unique_ptr<ChildProcess> StartService(
    const std::string& agent, const std::filesystem::path& dir, int port,
    const std::vector<std::pair<const char*, std::string>>& env = {});

// Whether GET /ping on 127.0.0.1:`port` answers "pong" within `limit`.
bool AwaitPing(int port, std::chrono::milliseconds limit);

// A job of the Voucher Register of `company` (empty: the one open in Tally),
// delivered to cloud-sim's data source `source` on `cloud_port`.
config::CompanyJob Job(const std::string& company, int cloud_port, const std::string& source,
                       const std::string& secret);

// A connection to the tally-sim on 127.0.0.1:`tally_port` with `jobs`.
config::TallyConnection Connection(const std::string& label, int tally_port,
                                   std::vector<config::CompanyJob> jobs);

// `text` cut into lines, without their ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace fernwick::harness
