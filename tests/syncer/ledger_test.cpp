#include "syncer/ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logx/logx.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tally/record.h"
#include "testing/temp_dir.h"

namespace fernwick::syncer {
namespace {

using namespace std::chrono;
using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::WriteFileForTest;

base::Clock::time_point At(int y, unsigned m, unsigned d, int hour = 12) {
  return sys_days(year(y) / m / d) + hours(hour);
}

Month M(int y, unsigned m) { return year(y) / month(m); }

sys_seconds Sec(std::int64_t s) { return sys_seconds(seconds(s)); }

RecordDigest D(std::uint8_t fill) {
  RecordDigest d;
  d.fill(fill);
  return d;
}

// A ledger with what the file must carry: several jobs, references that
// share prefixes or hold any byte, checked months with their times.
Ledger Sample() {
  Ledger l;
  JobLedger& a = l.job("Head office::A & B::Day Book::https://h/1");
  a.Put("196348724903944#1", {D(1), M(2025, 3)});
  a.Put("196348724903944#2", {D(2), M(2025, 3)});
  a.Put("196357314838536", {D(3), M(2025, 4)});
  a.Put(std::string("bin\0\xff\x80", 6), {D(4), M(9999, 12)});
  a.Put(std::string(kMaxLedgerRefBytes, 'z'), {D(5), M(0, 1)});
  a.MarkChecked(M(2025, 3), Sec(1'700'000'000));
  a.MarkChecked(M(2025, 4), Sec(-5));
  l.job("empty");
  l.job("months only").MarkChecked(M(2024, 12), Sec(0));
  return l;
}

// Recomputes the checksum of a hand-made body, so a test reaches the checks
// behind it.
std::string Sealed(std::string body) {
  const platform::Digest sum = platform::Sha256(body);
  body.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return body;
}

std::string Header() { return std::string("FWLEDGER\x01\x00\x00\x00", 12); }

std::string Varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
  out += static_cast<char>(v);
  return out;
}

// A job as the file holds it: key, checked months, months, references, each
// part already encoded.
std::string JobBytes(std::string_view key, std::string checked, std::string months,
                     std::string refs) {
  return Varint(key.size()) + std::string(key) + checked + months + refs;
}

// A file of one job "k" without checked months, holding two months.
std::string OneJob(std::string refs) {
  return Header() + Varint(1) + JobBytes("k", Varint(0), Varint(2) + Varint(0) + Varint(1), refs);
}

// One reference as the file holds it.
std::string RefBytes(std::size_t shared, const std::string& rest, char month_index = 0) {
  return Varint(shared) + Varint(rest.size()) + rest + month_index + std::string(16, '\x07');
}

TEST(LedgerFileTest, RoundTripsEverythingItHolds) {
  const Ledger l = Sample();
  const std::string bytes = encodeLedger(l);
  auto back = decodeLedger(bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, l);
  EXPECT_EQ(encodeLedger(*back), bytes);
  const JobLedger& a = back->Jobs.at("Head office::A & B::Day Book::https://h/1");
  EXPECT_EQ(a.LastChecked(M(2025, 4)), Sec(-5));
  EXPECT_EQ(*a.Find("196348724903944#2"), (LedgerEntry{D(2), M(2025, 3)}));
  EXPECT_EQ(a.Find(std::string("bin\0\xff\x80", 6))->Month, M(9999, 12));

  ScopedDataDir data;
  ASSERT_TRUE(saveLedger(l));
  EXPECT_EQ(ReadFileForTest(ledgerPath()), bytes);
  EXPECT_EQ(loadLedger(), l);
  EXPECT_EQ(encodeLedger(Ledger{}), Sealed(Header() + '\0'));
}

TEST(LedgerFileTest, RefusesEveryDamagedOrTruncatedForm) {
  const std::string good = encodeLedger(Sample());
  // Every cut and every flipped bit is caught, none crashes.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decodeLedger(good.substr(0, n))) << "cut at " << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_FALSE(decodeLedger(bad)) << "flipped at " << i;
  }

  // Crafted files with a valid checksum: each fault is refused by itself.
  const std::string none = Varint(0);
  const std::string long_ref(kMaxLedgerRefBytes, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"empty", "", "is not a ledger file"},
      {"text", "{\"jobs\":{}}", "is not a ledger file"},
      {"another version", Sealed(std::string("FWLEDGER\x02\x00\x00\x00\x00", 13)), "version 2"},
      {"trailing bytes", Sealed(Header() + none + none), "malformed body"},
      {"job count beyond the bytes", Sealed(Header() + Varint(1ull << 32)), "malformed body"},
      {"varint beyond 64 bits", Sealed(Header() + std::string(10, '\xff') + "\x01"),
       "malformed body"},
      {"jobs out of order",
       Sealed(Header() + Varint(2) + JobBytes("k", none, none, none) +
              JobBytes("j", none, none, none)),
       "job out of order"},
      {"repeated job",
       Sealed(Header() + Varint(2) + JobBytes("k", none, none, none) +
              JobBytes("k", none, none, none)),
       "job out of order"},
      {"checked month beyond 9999",
       Sealed(Header() + Varint(1) +
              JobBytes("k", Varint(1) + Varint(120000) + Varint(0), none, none)),
       "malformed body"},
      {"checked months out of order",
       Sealed(Header() + Varint(1) +
              JobBytes("k", Varint(2) + Varint(5) + Varint(0) + Varint(4) + Varint(0), none, none)),
       "month out of order"},
      {"months out of order",
       Sealed(Header() + Varint(1) + JobBytes("k", none, Varint(2) + Varint(1) + Varint(0), none)),
       "month out of order"},
      {"reference count beyond the bytes", Sealed(OneJob(Varint(5) + RefBytes(0, "a"))),
       "malformed body"},
      {"month index beyond the months", Sealed(OneJob(Varint(1) + RefBytes(0, "a", 2))),
       "malformed reference"},
      {"first reference sharing bytes", Sealed(OneJob(Varint(1) + RefBytes(1, "a"))),
       "malformed reference"},
      {"sharing more than the previous",
       Sealed(OneJob(Varint(2) + RefBytes(0, "a") + RefBytes(2, "b"))), "malformed reference"},
      {"references out of order", Sealed(OneJob(Varint(2) + RefBytes(0, "b") + RefBytes(0, "a"))),
       "reference out of order"},
      {"repeated reference", Sealed(OneJob(Varint(2) + RefBytes(0, "ab") + RefBytes(1, "b"))),
       "reference out of order"},
      {"empty reference", Sealed(OneJob(Varint(1) + RefBytes(0, ""))), "empty reference"},
      {"reference longer than kept", Sealed(OneJob(Varint(1) + RefBytes(0, long_ref + "a"))),
       "malformed reference"},
  };
  for (const Case& c : cases) {
    auto got = decodeLedger(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
  auto at_limit = decodeLedger(Sealed(OneJob(Varint(1) + RefBytes(0, long_ref))));
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_TRUE(at_limit->Jobs.at("k").Find(long_ref));

  // Long references that each differ from the previous in their last two
  // bytes only: in memory they would take over twenty times the file.
  constexpr int kRefs = 10000;
  const std::string stem(kMaxLedgerRefBytes - 2, 'a');
  std::string refs = Varint(kRefs);
  for (int i = 0; i < kRefs; ++i) {
    const std::string tail{static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
    refs += i == 0 ? RefBytes(0, stem + tail) : RefBytes(stem.size(), tail);
  }
  const std::string blown_up = Sealed(OneJob(refs));
  auto refused = decodeLedger(blown_up);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("more than its size allows"), std::string::npos);
  // The same references, few enough to fit, are read.
  refs = Varint(100);
  for (int i = 0; i < 100; ++i) {
    const std::string tail{static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
    refs += i == 0 ? RefBytes(0, stem + tail) : RefBytes(stem.size(), tail);
  }
  EXPECT_TRUE(decodeLedger(Sealed(OneJob(refs))));
}

}  // namespace
}  // namespace fernwick::syncer
