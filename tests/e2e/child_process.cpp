#include "e2e/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fernwick::e2e {

std::string Bin(const char* rel) {
  const char* dir = std::getenv("FERNWICK_BINARY_DIR");
  return (std::filesystem::path(dir != nullptr ? dir : ".") / rel).string();
}

namespace {

platform::Process StartOrAbort(const std::vector<std::string>& argv,
                               const std::filesystem::path& out, const std::filesystem::path& err) {
  auto started = platform::Process::Start(argv, {.stdout_path = out, .stderr_path = err});
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv.empty() ? "" : argv[0].c_str(),
                 started.error().Message().c_str());
    std::abort();
  }
  return std::move(*started);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out,
                           const std::filesystem::path& err)
    : process_(StartOrAbort(argv, out, err)) {}

ChildProcess::~ChildProcess() = default;  // the process is killed and reaped if still running

int ChildProcess::Wait() { return process_.Wait(); }
void ChildProcess::KillHard() { process_.Kill(); }
void ChildProcess::Stop() { process_.Terminate(); }

namespace {
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

int RunToEnd(const std::vector<std::string>& argv, std::string& out, std::string& err,
             const std::filesystem::path& scratch) {
  const auto o = scratch / "run.out", e = scratch / "run.err";
  int code = 0;
  {
    ChildProcess p(argv, o, e);
    code = p.Wait();
  }
  out = Slurp(o);
  err = Slurp(e);
  return code;
}

int WaitForPort(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = Slurp(file);
    if (!text.empty()) return std::atoi(text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

Sim StartSim(const std::filesystem::path& dir, const std::string& name,
             std::vector<std::string> argv) {
  const std::filesystem::path port_file = dir / (name + ".port");
  argv.insert(argv.end(), {"--port-file", port_file.string()});
  Sim s;
  s.process = std::make_unique<ChildProcess>(argv, dir / (name + ".out"), dir / (name + ".err"));
  s.port = WaitForPort(port_file);
  EXPECT_GT(s.port, 0) << name << " did not start";
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace fernwick::e2e
