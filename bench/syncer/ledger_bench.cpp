// Measures one pass's handling of a large sent ledger: load (with the
// checksum and decoding), an update of the size a busy pass makes (new and
// edited records, a month re-checked) and the locked, pruned save of
// sent_ledger.bin. Run by hand:
//
//   syncer_ledger_bench [REFERENCES]     (default 1000000)
//
// Prints each step's seconds, the file's bytes per reference and, since this
// machine's speed varies from minute to minute, the total beside a yardstick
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
#include "platform/process.h"
#include "platform/system.h"
#include "syncer/ledger.h"

using Clock = std::chrono::steady_clock;

namespace {

namespace syncer = fernwick::syncer;

// Tally's voucher keys: fifteen digits, rising as vouchers are entered, one
// reference per ledger entry ("#1", "#2", ...).
std::string Ref(long i) {
  return std::to_string(196348724903944L + (i / 3) * 8) + "#" + std::to_string(i % 3 + 1);
}

syncer::RecordDigest Digest(long i, int version) {
  return syncer::digestOfJSON(std::to_string(i) + "/" + std::to_string(version));
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const auto dir = std::filesystem::temp_directory_path() / "fernwick-ledger-bench";
  std::filesystem::create_directories(dir);
  fernwick::platform::SetDataDirForTesting(dir);

  // Ten jobs; records spread over the 21 months of the horizon.
  const auto now = fernwick::base::Clock::now();
  const syncer::Month first = syncer::horizonStart(now);
  auto key = [](long i) {
    return "Head office::Company " + std::to_string(i % 10) +
           "::Voucher Register::https://app.example.com/api/webhooks/" + std::to_string(i % 10);
  };
  syncer::Ledger ledger;
  for (long i = 0; i < n; ++i) {
    const auto month = first + std::chrono::months(i * 21 / n);
    ledger.job(key(i)).Put(Ref(i), {Digest(i, 0), month});
  }
  for (auto& [k, job] : ledger.Jobs) {
    for (int m = 0; m < 21; ++m) {
      job.MarkChecked(first + std::chrono::months(m),
                      std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(m));
    }
  }
  if (!syncer::saveLedger(ledger)) return 1;
  const auto bytes = std::filesystem::file_size(syncer::ledgerPath());
  const std::string original = *fernwick::platform::ReadFile(syncer::ledgerPath());
  ledger = syncer::Ledger{};

  auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  double best_load = 1e9, best_update = 1e9, best_save = 1e9, best_total = 1e9, best_hash = 1e9;
  constexpr long kChanged = 5000, kAdded = 5000;
  std::size_t held = 0;
  for (int round = 0; round < 3; ++round) {
    const std::optional<double> hash = fernwick::bench::ReadAndHashSeconds(syncer::ledgerPath());
    if (!hash) return 1;
    best_hash = std::min(best_hash, *hash);

    const auto start = Clock::now();
    syncer::Ledger loaded = syncer::loadLedger();
    const auto loaded_at = Clock::now();
    // A pass: every fetched record looked up, some edited, some new, one
    // month re-checked.
    const syncer::Month last = syncer::monthOf(now);
    for (long i = 0; i < kChanged; ++i) {
      const long r = (i * 7919) % n;
      syncer::JobLedger& job = loaded.job(key(r));
      if (job.Match(Ref(r), Digest(r, 1)) == syncer::LedgerMatch::kChanged) {
        job.Put(Ref(r), {Digest(r, 1), job.Find(Ref(r))->Month});
      }
    }
    for (long i = n; i < n + kAdded; ++i) loaded.job(key(i)).Put(Ref(i), {Digest(i, 0), last});
    for (auto& [k, job] : loaded.Jobs) {
      job.MarkChecked(last, std::chrono::floor<std::chrono::seconds>(now));
    }
    const auto updated_at = Clock::now();
    auto saved = syncer::persistLedger(loaded, now);
    const auto end = Clock::now();
    if (!saved) return 1;
    best_load = std::min(best_load, s(loaded_at - start));
    best_update = std::min(best_update, s(updated_at - loaded_at));
    best_save = std::min(best_save, s(end - updated_at));
    best_total = std::min(best_total, s(end - start));
    held = 0;
    for (const auto& [k, job] : loaded.Jobs) held += job.size();
    // The next round starts from the same file.
    if (!fernwick::platform::ReplaceFile(syncer::ledgerPath(), original,
                                         fernwick::platform::FileAccess::kShared)) {
      return 1;
    }
  }
  std::printf(
      "references %ld (file %.1f MB, %.1f bytes per reference), held after update %zu, best of "
      "3: load %.3f s, update %.3f s, save %.3f s, total %.3f s\n",
      n, static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / static_cast<double>(n),
      held, best_load, best_update, best_save, best_total);
  std::printf("read + SHA-256 of the same file: %.3f s; total / that = %.1f\n", best_hash,
              best_total / best_hash);
  std::printf("peak resident memory %.0f MB\n",
              static_cast<double>(fernwick::platform::PeakResidentBytes()) / 1e6);
  std::filesystem::remove_all(dir);
  return 0;
}
