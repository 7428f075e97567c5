// Measures the first pass of a company with ten years of books at full size:
// vouchers of about 40 KB as Tally writes them, some 2 GB over the ten-year
// window, which the pass fetches month by month from tally-sim and pushes to
// cloud-sim. The pass runs in a child process of its own so that its peak
// memory is its own. Run by hand:
//
//   syncer_long_first_pass_bench [VOUCHERS_PER_DAY] [VOUCHER_KB]   (default 15 40)
//
// Target: the pass's peak memory <= 2 x the largest month's reply, however
// large the whole window.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/dates.h"
#include "common/sim_run.h"
#include "config/config.h"
#include "generator.h"
#include "platform/process.h"
#include "platform/system.h"
#include "syncer/slices.h"
#include "syncer/syncer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The pass itself, in this program started again as "--child DIR".
int Child(const fs::path& dir) {
  fernwick::platform::SetDataDirForTesting(dir / "data");
  const auto start = Clock::now();
  const fernwick::syncer::Result result = fernwick::syncer::Once(fernwick::config::Load());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool ok = !result.Jobs.empty() && !result.Jobs[0].Err;
  if (!ok && !result.Jobs.empty() && result.Jobs[0].Err) {
    std::fprintf(stderr, "%s\n", result.Jobs[0].Err->Message().c_str());
  }
  std::printf("%.3f %llu %lld %d\n", seconds,
              static_cast<unsigned long long>(fernwick::platform::PeakResidentBytes()),
              static_cast<long long>(result.Jobs.empty() ? 0 : result.Jobs[0].Pushed), ok ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return Child(argv[2]);
  const std::string per_day = argc > 1 ? argv[1] : "15";
  const std::string voucher_kb = argc > 2 ? argv[2] : "40";

  // The replies the pass will ask for: one per month of the ten-year window.
  const auto now = fernwick::base::Clock::now();
  const std::string from = fernwick::base::UtcDateDaysBefore(now, fernwick::syncer::kFirstPassDays);
  const std::string to = fernwick::base::UtcDate(now);
  fernwick::tallysim::GeneratorOptions gen;
  gen.vouchers_per_day = std::atoi(per_day.c_str());
  gen.seasonal = true;
  gen.voucher_bytes = static_cast<std::size_t>(std::atoi(voucher_kb.c_str())) * 1024;
  std::uint64_t total = 0, largest = 0;
  std::string largest_month;
  for (const auto& month : fernwick::syncer::monthSlices(from, to)) {
    std::uint64_t size = 0;
    fernwick::tallysim::GenerateExport({"Voucher Register", "Bench Co", month.From, month.To}, gen,
                                       [&](std::string_view piece) { size += piece.size(); });
    total += size;
    if (size > largest) {
      largest = size;
      largest_month = month.From + "-" + month.To;
    }
  }

  const fernwick::bench::SimRun run({TALLY_SIM_PATH, "--company", "Bench Co", "--seasonal",
                                     "--vouchers-per-day", per_day, "--voucher-kb", voucher_kb},
                                    {CLOUD_SIM_PATH, "--bench"});
  if (!run.ok()) return 1;
  const fs::path& dir = run.dir();

  fernwick::config::Config cfg = run.Settings();
  cfg.TallyConnections[0].SkipCompanyCheck = true;
  cfg.TallyConnections[0].Jobs[0].CompanyName = "Bench Co";
  if (!fernwick::config::Save(cfg)) return 1;

  double seconds = 0;
  unsigned long long peak = 0;
  long long pushed = 0;
  int ok = 0;
  auto self = fernwick::platform::ExecutablePath();
  if (self) {
    const fs::path out = dir / "pass.out";
    auto p = fernwick::platform::Process::Start({self->string(), "--child", dir.string()},
                                                {.stdout_path = out});
    if (p && p->Wait() == 0) {
      std::ifstream in(out);
      in >> seconds >> peak >> pushed >> ok;
    }
  }

  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("window %s-%s: %.0f MiB of replies in %zu months; largest month %s, %.1f MiB\n",
              from.c_str(), to.c_str(), static_cast<double>(total) / kMiB,
              fernwick::syncer::monthSlices(from, to).size(), largest_month.c_str(),
              static_cast<double>(largest) / kMiB);
  std::printf("first pass: %.1f s (%.1f MiB/s), %lld records pushed, peak %.1f MiB (%s)\n", seconds,
              static_cast<double>(total) / kMiB / std::max(seconds, 1e-9), pushed,
              static_cast<double>(peak) / kMiB, ok == 1 ? "ok" : "FAILED");
  std::printf("peak / largest month %.2f (target <= 2)\n",
              static_cast<double>(peak) / static_cast<double>(largest));
  return ok == 1 ? 0 : 1;
}
