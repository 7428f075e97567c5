#include "e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fernwick::e2e {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out_path = out.string(), err_path = err.string();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_) KillHard();
}

int ChildProcess::Wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void ChildProcess::KillHard() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

void ChildProcess::Stop() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  Wait();
}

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

}  // namespace fernwick::e2e
