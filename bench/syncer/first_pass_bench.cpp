// Measures a job's first pass over a large reply: fetch from tally-sim,
// dedup, push to cloud-sim (which checks the signature and stores every
// record), and the store's save, beside FetchRecords alone on the same
// reply. Each runs in a fresh child process so its peak memory is its own.
// Run by hand:
//
//   syncer_first_pass_bench [REPLY_BYTES]     (default 209715200)
//
// Targets: pass time <= 1.15 x FetchRecords time; pass peak memory <= 0.7 x
// the reply size + 8 MiB (the reply is never held: records are pushed in
// batches while it is read). The receiver runs in its bench mode (signature checked,
// no re-encoding), so that it takes little of the CPU the pass needs. Each
// side is the best of three runs (this machine's speed varies from minute
// to minute), its peak the worst.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_run.h"
#include "config/config.h"
#include "platform/process.h"
#include "platform/system.h"
#include "syncer/syncer.h"
#include "tally/client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Figures {
  double seconds = 0;
  long long peak = 0;
  long long records = 0;
  bool ok = false;
};

// The measured work, run in a child process of its own (this program started
// again with "--child WORK DIR TALLY_PORT") so that its peak resident memory
// is the work's alone. Prints the figures.
int Child(const std::string& work, const fs::path& dir, int tally_port) {
  fernwick::platform::SetDataDirForTesting(dir / "data");
  Figures f;
  const auto start = Clock::now();
  if (work == "fetch") {
    fernwick::tally::FetchRequest r;
    r.Host = "127.0.0.1";
    r.Port = tally_port;
    r.ReportName = "Voucher Register";
    r.FromDate = "20160101";
    r.ToDate = "20251231";
    auto got = fernwick::tally::FetchRecords(r);
    f.records = got ? static_cast<long long>(got->size()) : 0;
    f.ok = got.has_value();
  } else {
    const fernwick::syncer::Result result = fernwick::syncer::Once(fernwick::config::Load());
    // Sent, whether or not the receiver had them from an earlier round.
    f.records = result.Jobs.empty() ? 0 : result.Jobs[0].Fetched - result.Jobs[0].AlreadySeen;
    f.ok = !result.Jobs.empty() && !result.Jobs[0].Err;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peak = static_cast<long long>(fernwick::platform::PeakResidentBytes());
  std::printf("%.6f %lld %lld %d\n", f.seconds, f.peak, f.records, f.ok ? 1 : 0);
  return 0;
}

Figures InChild(const std::string& work, const fs::path& dir, int tally_port) {
  Figures f;
  auto self = fernwick::platform::ExecutablePath();
  if (!self) return f;
  const fs::path out = dir / (work + ".out");
  auto p = fernwick::platform::Process::Start(
      {self->string(), "--child", work, dir.string(), std::to_string(tally_port)},
      {.stdout_path = out});
  if (!p || p->Wait() != 0) return f;
  std::ifstream in(out);
  int ok = 0;
  if (in >> f.seconds >> f.peak >> f.records >> ok) f.ok = ok == 1;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    return Child(argv[2], argv[3], std::atoi(argv[4]));
  }
  const std::string reply_bytes = argc > 1 ? argv[1] : "209715200";
  const fernwick::bench::SimRun run(
      {TALLY_SIM_PATH, "--reply-bytes", reply_bytes, "--vouchers-per-day", "40"},
      {CLOUD_SIM_PATH, "--bench"});
  if (!run.ok()) return 1;
  const fs::path& dir = run.dir();
  const int tally_port = run.tally_port();

  fernwick::config::Config cfg = run.Settings();
  fernwick::config::CompanyJob& job = cfg.TallyConnections[0].Jobs[0];
  job.RecordTag = "VOUCHER";
  job.ExternalRefTag = "VOUCHERKEY";
  // One request: the simulator fills the reply from the first day on,
  // whatever the window, and a window of a month is not sliced.
  job.FromDate = "20160101";
  job.ToDate = "20160131";
  if (!fernwick::config::Save(cfg)) return 1;

  auto best_of_three = [&](const std::string& work) {
    Figures best;
    for (int round = 0; round < 3; ++round) {
      // A first pass each time: no references seen yet, the job never synced.
      std::filesystem::remove(dir / "data" / "seen_refs.json");
      if (!fernwick::config::Save(cfg)) return Figures{};
      Figures f = InChild(work, dir, tally_port);
      if (!f.ok) return f;
      if (round == 0 || f.seconds < best.seconds) best.seconds = f.seconds;
      best.peak = std::max(best.peak, f.peak);
      best.records = f.records;
      best.ok = true;
    }
    return best;
  };
  const Figures fetch = best_of_three("fetch");
  const Figures pass = best_of_three("pass");

  const double reply = std::atof(reply_bytes.c_str());
  std::printf("reply %.0f MiB\n", reply / 1048576);
  std::printf("FetchRecords: %.2f s, %lld records, peak %.0f MiB\n", fetch.seconds, fetch.records,
              static_cast<double>(fetch.peak) / 1048576);
  std::printf("first pass:   %.2f s, %lld sent, peak %.0f MiB (%s)\n", pass.seconds, pass.records,
              static_cast<double>(pass.peak) / 1048576, pass.ok ? "ok" : "FAILED");
  std::printf(
      "best of 3; time ratio %.2f (target <= 1.15), peak %.0f MiB against 0.7 x reply + 8 MiB = "
      "%.0f MiB\n",
      pass.seconds / fetch.seconds, static_cast<double>(pass.peak) / 1048576,
      (0.7 * reply + 8 * 1048576) / 1048576);
  return fetch.ok && pass.ok ? 0 : 1;
}
