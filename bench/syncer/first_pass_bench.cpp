// Measures a job's first pass over a large reply: fetch from tally-sim,
// dedup, push to cloud-sim (which checks the signature and the body's
// shape), and the store's save, beside FetchRecords alone on the same
// reply. Then what one month's re-check adds to a later pass: the same job's
// next pass with and without it, each answered with the same large reply
// (the re-check's month is a whole export of its own). Each runs in a fresh
// child process so its peak memory is its own. Run by hand:
//
//   syncer_first_pass_bench [REPLY_BYTES] [--receiver-competes]
//                                           (default 209715200 bytes)
//
// Targets: pass time <= 1.15 x FetchRecords time; pass peak memory <= 0.7 x
// the reply size + 8 MiB (the reply is never held: records are pushed in
// batches while it is read). The receiver runs in its bench mode (signature
// and shape checked, nothing re-encoded or stored) and at idle priority: the
// real service runs on another machine and takes none of the processor time
// the agent and Tally share, so the stand-in takes only what they leave
// idle. The pass still waits for it wherever it falls behind, as it would
// for a slow service. --receiver-competes runs it at normal priority
// instead, taking its share of the processors from the pass (some 0.4
// processor-seconds on a 200 MiB reply). Each side is the best of three runs
// (this machine's speed varies from minute to minute), its peak the worst.
// FetchRecords and the pass take turns, and the median of the three rounds'
// ratios is printed beside the ratio of the best times.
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
#include "syncer/ledger.h"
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

// The later passes run in the job's first weeks, so that the month of its
// window is inside the re-check horizon: "seed" is its first pass, "next"
// and "next-recheck" the one after it, without and with the re-check.
fernwick::base::Clock::time_point PassDay(int day) {
  return std::chrono::sys_days(std::chrono::year(2016) / 2 / day) + std::chrono::hours(12);
}

// The measured work, run in a child process of its own (this program started
// again with "--child WORK DIR TALLY_PORT") so that its peak resident memory
// is the work's alone. Prints the figures.
int Child(const std::string& work, const fs::path& dir, int tally_port) {
  fernwick::platform::SetDataDirForTesting(dir / "data");
  if (work == "seed" || work.starts_with("next")) {
    const auto at = PassDay(work == "seed" ? 15 : 16);
    fernwick::syncer::SetClockForTesting([at] { return at; });
  }
  Figures f;
  const auto start = Clock::now();
  if (work.starts_with("next")) {
    fernwick::config::Config cfg = fernwick::config::Load();
    cfg.Recheck = work == "next-recheck";
    const fernwick::syncer::Result result = fernwick::syncer::Once(cfg);
    const fernwick::syncer::JobResult* job = result.Jobs.empty() ? nullptr : &result.Jobs[0];
    f.records = job != nullptr ? job->Pushed : 0;
    f.ok = job != nullptr && !job->Err && cfg.Recheck == job->Rechecked.has_value() &&
           !(job->Rechecked && job->Rechecked->Err);
  } else if (work == "fetch") {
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
  std::string reply_bytes = "209715200";
  bool receiver_competes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--receiver-competes") {
      receiver_competes = true;
    } else if (arg.starts_with('-')) {
      std::fprintf(stderr, "usage: %s [REPLY_BYTES] [--receiver-competes]\n", argv[0]);
      return 2;
    } else {
      reply_bytes = argv[i];
    }
  }
  std::vector<std::string> cloud = {CLOUD_SIM_PATH, "--bench"};
  if (!receiver_competes) cloud.emplace_back("--idle");
  const fernwick::bench::SimRun run(
      {TALLY_SIM_PATH, "--reply-bytes", reply_bytes, "--vouchers-per-day", "40"}, cloud);
  if (!run.ok()) return 1;
  const fs::path& dir = run.dir();
  const int tally_port = run.tally_port();

  fernwick::config::Config cfg = run.Settings();
  fernwick::config::CompanyJob& job = cfg.TallyConnections[0].Jobs[0];
  job.RecordTag = "VOUCHER";
  job.ExternalRefTag = "VOUCHERKEY";
  // One request: the simulator fills the reply from the first day on,
  // whatever the window, and a window of a month is not sliced. It stops a
  // day short of the month's end, so that the month is left to the re-check.
  job.FromDate = "20160101";
  job.ToDate = "20160130";
  if (!fernwick::config::Save(cfg)) return 1;

  // One run of `work` from its starting files.
  auto run_once = [&](const std::string& work) {
    if (work.starts_with("next")) {
      // The same next pass each time: the files as the first pass left them.
      for (const auto& file : fs::directory_iterator(dir / "seed")) {
        fs::copy_file(file.path(), dir / "data" / file.path().filename(),
                      fs::copy_options::overwrite_existing);
      }
    } else {
      // A first pass each time: nothing sent yet, the job never synced.
      fs::remove(dir / "data" / "seen_refs.json");
      fs::remove(fernwick::syncer::ledgerPath());
      if (!fernwick::config::Save(cfg)) return Figures{};
    }
    return InChild(work, dir, tally_port);
  };
  // The fastest time of the rounds, the largest peak.
  auto keep_best = [](Figures& best, const Figures& f, bool first) {
    if (first || f.seconds < best.seconds) best.seconds = f.seconds;
    best.peak = std::max(best.peak, f.peak);
    best.records = f.records;
    best.ok = f.ok;
  };
  auto best_of_three = [&](const std::string& work) {
    Figures best;
    for (int round = 0; round < 3; ++round) {
      const Figures f = run_once(work);
      if (!f.ok) return f;
      keep_best(best, f, round == 0);
    }
    return best;
  };

  // FetchRecords and the pass take turns, so that a slow minute of this
  // machine falls on both alike; each round's pair also gives a ratio.
  Figures fetch, pass;
  std::vector<double> paired;
  for (int round = 0; round < 3 && (round == 0 || (fetch.ok && pass.ok)); ++round) {
    const Figures f = run_once("fetch");
    const Figures p = run_once("pass");
    keep_best(fetch, f, round == 0);
    keep_best(pass, p, round == 0);
    if (f.ok && p.ok) paired.push_back(p.seconds / f.seconds);
  }
  std::ranges::sort(paired);

  // The first pass of the later ones, whose files each of them starts from.
  fs::remove(dir / "data" / "seen_refs.json");
  fs::remove(fernwick::syncer::ledgerPath());
  if (!fernwick::config::Save(cfg)) return 1;
  const Figures seed = InChild("seed", dir, tally_port);
  fs::create_directories(dir / "seed");
  for (const char* name : {"config.json", "seen_refs.json", "sent_ledger.bin"}) {
    fs::copy_file(dir / "data" / name, dir / "seed" / name);
  }
  const Figures next = best_of_three("next");
  const Figures recheck = best_of_three("next-recheck");

  const double reply = std::atof(reply_bytes.c_str());
  std::printf("reply %.0f MiB, receiver at %s priority\n", reply / 1048576,
              receiver_competes ? "normal" : "idle");
  std::printf("FetchRecords: %.2f s, %lld records, peak %.0f MiB\n", fetch.seconds, fetch.records,
              static_cast<double>(fetch.peak) / 1048576);
  std::printf("first pass:   %.2f s, %lld sent, peak %.0f MiB (%s)\n", pass.seconds, pass.records,
              static_cast<double>(pass.peak) / 1048576, pass.ok ? "ok" : "FAILED");
  std::printf(
      "best of 3; time ratio %.2f (target <= 1.15), round by round %.2f (the median of %zu), "
      "peak %.0f MiB against 0.7 x reply + 8 MiB = %.0f MiB\n",
      pass.seconds / fetch.seconds, paired.empty() ? 0.0 : paired[paired.size() / 2], paired.size(),
      static_cast<double>(pass.peak) / 1048576, (0.7 * reply + 8 * 1048576) / 1048576);
  std::printf(
      "next pass:    %.2f s without the re-check, %.2f s with it (%s); one month's "
      "re-check adds %.2f s, %.2f x FetchRecords, peak %.0f MiB\n",
      next.seconds, recheck.seconds, seed.ok && next.ok && recheck.ok ? "ok" : "FAILED",
      recheck.seconds - next.seconds, (recheck.seconds - next.seconds) / fetch.seconds,
      static_cast<double>(recheck.peak) / 1048576);
  return fetch.ok && pass.ok && seed.ok && next.ok && recheck.ok ? 0 : 1;
}
