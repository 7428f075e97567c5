// Measures one pass's handling of a large seen-reference store: load (with
// decoding), prune and save of seen_refs.json. Run by hand:
//
//   syncer_seen_bench [REFERENCES]     (default 1000000)
//
// Prints the seconds of load + prune + save (target <= 2), and, since this
// machine's speed varies from minute to minute, the same beside a yardstick
// taken in the same run: reading the file and computing its SHA-256. Each
// figure is the best of three rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/dates.h"
#include "common/read_and_hash.h"
#include "platform/files.h"
#include "platform/system.h"
#include "syncer/seen.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  namespace syncer = fernwick::syncer;
  const long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const auto dir = std::filesystem::temp_directory_path() / "fernwick-seen-bench";
  std::filesystem::create_directories(dir);
  fernwick::platform::SetDataDirForTesting(dir);

  // Ten jobs; push days spread over the last 40 days, so a quarter is pruned.
  const auto now = fernwick::base::Clock::now();
  syncer::seenStore store = syncer::newSeenStore();
  for (long i = 0; i < n; ++i) {
    const std::string key = "Head office::Company " + std::to_string(i % 10) +
                            "::Voucher Register::https://app.example.com/api/webhooks/" +
                            std::to_string(i % 10);
    store.job(key).Refs.Put("a3f0c1de-5b7e-4c55-9d1e-" + std::to_string(1000000000 + i) + "#1",
                            fernwick::base::UtcDateDaysBefore(now, static_cast<int>(i % 40)));
  }
  if (!syncer::saveSeen(store)) return 1;
  const auto bytes = std::filesystem::file_size(syncer::seenPath());

  auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  double best_load = 1e9, best_prune = 1e9, best_save = 1e9, best_total = 1e9, best_hash = 1e9;
  std::size_t kept = 0;
  for (int round = 0; round < 3; ++round) {
    const std::optional<double> hash = fernwick::bench::ReadAndHashSeconds(syncer::seenPath());
    if (!hash) return 1;
    best_hash = std::min(best_hash, *hash);

    const auto start = Clock::now();
    syncer::seenStore loaded = syncer::loadSeen(fernwick::config::Default());
    const auto loaded_at = Clock::now();
    loaded.prune(now);
    const auto pruned_at = Clock::now();
    auto saved = syncer::saveSeen(loaded);
    const auto end = Clock::now();
    if (!saved) return 1;
    best_load = std::min(best_load, s(loaded_at - start));
    best_prune = std::min(best_prune, s(pruned_at - loaded_at));
    best_save = std::min(best_save, s(end - pruned_at));
    best_total = std::min(best_total, s(end - start));
    kept = 0;
    for (const auto& [key, entry] : loaded.Jobs) kept += entry ? entry->Refs.size() : 0;
    if (!syncer::saveSeen(store)) return 1;  // the next round starts from the same file
  }
  std::printf(
      "references %ld (file %.1f MB), kept %zu, best of 3: load %.2f s, prune %.2f s, "
      "save %.2f s, total %.2f s (target <= 2)\n",
      n, static_cast<double>(bytes) / 1e6, kept, best_load, best_prune, best_save, best_total);
  std::printf("read + SHA-256 of the same file: %.2f s; total / that = %.1f\n", best_hash,
              best_total / best_hash);
  std::filesystem::remove_all(dir);
  return 0;
}
