// Measures a job's first pass over a large reply: fetch from tally-sim,
// dedup, push to cloud-sim (which checks the signature and stores every
// record), and the store's save, beside FetchRecords alone on the same
// reply. Each runs in a fresh child process so its peak memory is its own.
// Run by hand:
//
//   syncer_first_pass_bench [REPLY_BYTES]     (default 209715200)
//
// Targets: pass time <= 1.5 x FetchRecords time; pass peak memory <= 1.5 x
// the reply size.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/system.h"
#include "syncer/syncer.h"
#include "tally/client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long long PeakRss() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int WaitPort(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream f(file);
    int port = 0;
    if (f >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

struct Figures {
  double seconds = 0;
  long long peak = 0;
  long long records = 0;
  bool ok = false;
};

// Runs `work` in a child and gives its time and peak resident memory.
template <class Work>
Figures InChild(Work work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    Figures f;
    const auto start = Clock::now();
    f.ok = work(f.records);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.peak = PeakRss();
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  Figures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) f.ok = false;
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string reply_bytes = argc > 1 ? argv[1] : "209715200";
  const fs::path dir =
      fs::temp_directory_path() / ("fernwick-pass-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "data");
  fernwick::platform::SetDataDirForTesting(dir / "data");

  const pid_t tally = Spawn({TALLY_SIM_PATH, "--port-file", (dir / "tally.port").string(),
                             "--reply-bytes", reply_bytes, "--vouchers-per-day", "40"});
  const pid_t cloud =
      Spawn({CLOUD_SIM_PATH, "--port-file", (dir / "cloud.port").string(), "--store",
             (dir / "received.jsonl").string(), "--source", "bench=secret"});
  const int tally_port = WaitPort(dir / "tally.port");
  const int cloud_port = WaitPort(dir / "cloud.port");
  if (tally_port == 0 || cloud_port == 0) return 1;

  fernwick::config::Config cfg = fernwick::config::Default();
  fernwick::config::TallyConnection conn;
  conn.Label = "Bench";
  conn.Host = "127.0.0.1";
  conn.Port = tally_port;
  fernwick::config::CompanyJob job;
  job.ReportName = "Voucher Register";
  job.RecordTag = "VOUCHER";
  job.ExternalRefTag = "VOUCHERKEY";
  job.WebhookURL = "http://127.0.0.1:" + std::to_string(cloud_port) + "/api/webhooks/bench";
  job.WebhookSecret = "secret";
  conn.Jobs = {job};
  cfg.TallyConnections = {conn};
  if (!fernwick::config::Save(cfg)) return 1;

  const Figures fetch = InChild([&](long long& records) {
    fernwick::tally::FetchRequest r;
    r.Host = "127.0.0.1";
    r.Port = tally_port;
    r.ReportName = "Voucher Register";
    r.FromDate = "20160101";
    r.ToDate = "20251231";
    auto got = fernwick::tally::FetchRecords(r);
    records = got ? static_cast<long long>(got->size()) : 0;
    return got.has_value();
  });
  const Figures pass = InChild([&](long long& records) {
    const fernwick::syncer::Result result = fernwick::syncer::Once(cfg);
    records = result.Jobs.at(0).Pushed;
    return !result.Jobs.at(0).Err;
  });
  kill(tally, SIGTERM);
  kill(cloud, SIGTERM);
  waitpid(tally, nullptr, 0);
  waitpid(cloud, nullptr, 0);
  fs::remove_all(dir);

  const double reply = std::atof(reply_bytes.c_str());
  std::printf("reply %.0f MiB\n", reply / 1048576);
  std::printf("FetchRecords: %.2f s, %lld records, peak %.0f MiB\n", fetch.seconds, fetch.records,
              static_cast<double>(fetch.peak) / 1048576);
  std::printf("first pass:   %.2f s, %lld pushed, peak %.0f MiB (%s)\n", pass.seconds, pass.records,
              static_cast<double>(pass.peak) / 1048576, pass.ok ? "ok" : "FAILED");
  std::printf("time ratio %.2f (target <= 1.5), memory / reply %.2f (target <= 1.5)\n",
              pass.seconds / fetch.seconds, static_cast<double>(pass.peak) / reply);
  return fetch.ok && pass.ok ? 0 : 1;
}
