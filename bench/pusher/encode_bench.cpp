// Measures the push body's encoding and signature as a push does it before
// sending (digestBody: pieces through one reused buffer, each signed while
// still in cache) on records shaped like ledger entries of a Voucher
// Register export. Run by hand:
//
//   pusher_encode_bench [RECORDS]     (default 600000, about 250 MB of body)
//
// Prints MB/s of body produced (target >= 300).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pusher/pusher.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records of vouchers with three ledger entries each: the voucher's fields
// shared, the entry's own on top, as extraction builds them.
std::vector<fernwick::tally::Record> MakeRecords(long n) {
  std::vector<fernwick::tally::Record> out;
  out.reserve(static_cast<std::size_t>(n));
  for (long v = 0; static_cast<long>(out.size()) < n; ++v) {
    const std::string id = std::to_string(100000 + v);
    auto shared =
        std::make_shared<fernwick::tally::FieldBlock>(fernwick::tally::FieldBlock::FromSorted({
            {"date", "20240401"},
            {"guid", "a3f0c1de-5b7e-4c55-9d1e-" + id + "-0000000" + id},
            {"narration", "Being goods sold to Smith & Sons vide invoice " + id},
            {"partyledgername", "Smith & Sons (Retail)"},
            {"vouchernumber", id},
            {"vouchertypename", "Sales"},
        }));
    for (int e = 1; e <= 3 && static_cast<long>(out.size()) < n; ++e) {
      std::map<std::string, std::string> own = {
          {"amount", e == 1 ? "-11800.00" : "10000.00"},
          {"creditamount", e == 1 ? "" : "10000.00"},
          {"debitamount", e == 1 ? "11800.00" : ""},
          {"isdeemedpositive", e == 1 ? "Yes" : "No"},
          {"ledgername", e == 1 ? "Smith & Sons (Retail)" : "Sales @ 18%"},
      };
      out.emplace_back(shared, fernwick::tally::FieldBlock::FromSorted(own),
                       "190000000000:" + id + "#" + std::to_string(e));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 600'000;
  const auto records = MakeRecords(n);
  double best = 0;
  std::size_t bytes = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    fernwick::pusher::BodyEncoder encoder(records);
    auto digest = fernwick::pusher::digestBody("webhook-secret", encoder);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().Message().c_str());
      return 1;
    }
    bytes = digest->length;
    best = std::max(best, static_cast<double>(bytes) / 1e6 / seconds);
  }
  std::printf("records %ld, body %.1f MB, encode + HMAC-SHA-256: %.0f MB/s (target >= 300)\n", n,
              static_cast<double>(bytes) / 1e6, best);
  return 0;
}
