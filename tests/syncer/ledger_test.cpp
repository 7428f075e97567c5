#include "syncer/ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logx/logx.h"
#include "platform/crypto.h"
#include "platform/files.h"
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

TEST(LedgerHorizonTest, StartsInAprilOfThePreviousFinancialYear) {
  struct Case {
    base::Clock::time_point now;
    Month want;
  };
  const std::vector<Case> cases = {
      {At(2026, 12, 14), M(2025, 4)},
      {At(2026, 4, 1, 0), M(2025, 4)},       // the first day of a financial year
      {At(2026, 4, 1, 0) - 1s, M(2024, 4)},  // its eve, in UTC
      {At(2026, 1, 1), M(2024, 4)},
      {At(2024, 2, 29), M(2022, 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(horizonStart(c.now), c.want) << base::Rfc3339Utc(c.now);
  }
}

TEST(LedgerHorizonTest, PruneDropsWhatLiesBeforeIt) {
  Ledger l;
  JobLedger& k = l.job("k");
  k.Put("old", {D(1), M(2025, 3)});
  k.Put("first", {D(2), M(2025, 4)});
  k.Put("now", {D(3), M(2026, 12)});
  k.Put("future", {D(4), M(2027, 6)});
  k.MarkChecked(M(2025, 3), Sec(1));
  k.MarkChecked(M(2025, 4), Sec(2));
  l.job("gone").Put("older", {D(5), M(2020, 1)});

  l.prune(At(2026, 12, 14));
  EXPECT_EQ(k.Find("old"), nullptr);
  EXPECT_NE(k.Find("first"), nullptr);
  EXPECT_NE(k.Find("now"), nullptr);
  EXPECT_NE(k.Find("future"), nullptr);
  EXPECT_FALSE(k.Covers(M(2025, 3)));
  EXPECT_TRUE(k.Covers(M(2025, 4)));
  ASSERT_TRUE(l.Jobs.contains("gone"));  // jobs stay, even when emptied
  EXPECT_EQ(l.Jobs.at("gone").size(), 0u);
}

TEST(LedgerRecheckTest, ChoosesNeverCheckedNewestFirstThenCheckedLongestAgo) {
  struct Case {
    const char* name;
    std::map<Month, std::int64_t> checked;
    Month first, last;
    std::optional<Month> want;
  };
  const Month a = M(2025, 4), b = M(2025, 5), c = M(2025, 6);
  const std::vector<Case> cases = {
      {"nothing checked: the newest", {}, a, c, c},
      {"the newest never checked", {{c, 9}}, a, c, b},
      {"never checked beats checked long ago", {{b, 9}, {c, 1}}, a, c, a},
      {"checked longest ago", {{a, 5}, {b, 3}, {c, 7}}, a, c, b},
      {"equal times: the newest", {{a, 5}, {b, 5}, {c, 5}}, a, c, c},
      {"two share the oldest: the newer", {{a, 2}, {b, 2}, {c, 9}}, a, c, b},
      {"months outside the range count for nothing",
       {{M(2025, 3), 0}, {a, 5}, {b, 6}, {c, 7}, {M(2025, 7), 0}},
       a,
       c,
       a},
      {"a single month", {{b, 4}}, b, b, b},
      {"across a year's end", {{M(2025, 12), 4}}, M(2025, 12), M(2026, 1), M(2026, 1)},
      {"an empty range", {}, c, a, std::nullopt},
  };
  for (const Case& t : cases) {
    JobLedger job;
    for (const auto& [m, at] : t.checked) job.MarkChecked(m, Sec(at));
    EXPECT_EQ(nextRecheck(job, t.first, t.last), t.want) << t.name;
  }
}

// Passes that each re-check the month chosen visit every month of the
// horizon once, newest first, before any month comes round again.
TEST(LedgerRecheckTest, PassesCycleThroughTheWholeHorizon) {
  const auto now = At(2026, 12, 14);
  JobLedger job;
  std::vector<Month> seen;
  for (int pass = 0; pass < 42; ++pass) {
    const auto m = nextRecheck(job, now + minutes(15 * pass));
    ASSERT_TRUE(m);
    seen.push_back(*m);
    job.MarkChecked(*m, floor<seconds>(now + minutes(15 * pass)));
  }
  const int months = 21;  // 2025-04 .. 2026-12
  for (int i = 0; i < 42; ++i) {
    EXPECT_EQ(seen[i], M(2026, 12) - std::chrono::months(i % months)) << "pass " << i;
  }
}

TEST(JobLedgerTest, TellsNewSameAndChangedRecords) {
  JobLedger job;
  EXPECT_EQ(job.Match("r", D(1)), LedgerMatch::kUnknown);
  EXPECT_TRUE(job.Put("r", {D(1), M(2025, 5)}));
  EXPECT_EQ(job.Match("r", D(1)), LedgerMatch::kSame);
  EXPECT_EQ(job.Match("r", D(2)), LedgerMatch::kChanged);
  EXPECT_TRUE(job.Put("r", {D(2), M(2025, 6)}));  // an edit moved it a month on
  EXPECT_EQ(job.Match("r", D(2)), LedgerMatch::kSame);
  EXPECT_TRUE(job.Put("q", {D(3), M(2025, 6)}));
  EXPECT_TRUE(job.Put("p", {D(3), M(2025, 5)}));
  EXPECT_EQ(job.RefsIn(M(2025, 6)), (std::vector<std::string>{"q", "r"}));

  // What the file could not hold is not taken.
  EXPECT_FALSE(job.Put("", {D(1), M(2025, 5)}));
  EXPECT_FALSE(job.Put(std::string(kMaxLedgerRefBytes + 1, 'x'), {D(1), M(2025, 5)}));
  EXPECT_FALSE(job.Put("y", {D(1), M(10000, 1)}));
  EXPECT_FALSE(job.Put("y", {D(1), year(-1) / month(12)}));
  EXPECT_EQ(job.size(), 3u);

  EXPECT_TRUE(job.Erase("q"));
  EXPECT_FALSE(job.Erase("q"));
  EXPECT_EQ(job.Match("q", D(3)), LedgerMatch::kUnknown);
}

TEST(JobLedgerTest, DigestAndMonthComeFromTheRecordAsPushed) {
  const tally::Record r({{"amount", "-10"}, {"date", "20240515"}}, "abc#1");
  EXPECT_EQ(recordDigest(r), digestOfJSON(tally::MarshalJSON(r)));
  EXPECT_EQ(recordDigest(r), recordDigest(tally::Record(r.ToMap(), "abc#1")));
  EXPECT_NE(recordDigest(r),
            recordDigest(tally::Record({{"amount", "-11"}, {"date", "20240515"}}, "abc#1")));
  EXPECT_NE(recordDigest(r), recordDigest(tally::Record(r.ToMap(), "abc#2")));

  struct Case {
    std::map<std::string, std::string> fields;
    Month want;
  };
  const Month slice = M(2024, 7);
  const std::vector<Case> cases = {
      {{{"date", "20240515"}}, M(2024, 5)},
      {{{"date", "2024-05-15"}}, slice},
      {{{"date", "20240231"}}, slice},
      {{{"date", ""}}, slice},
      {{{"DATE", "20240515"}}, slice},  // field names are lower-cased by extraction
      {{}, slice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recordMonth(tally::Record(c.fields, "k"), slice), c.want);
  }
  EXPECT_EQ(FormatMonth(M(2024, 5)), "2024-05");

  // An accepted batch: each record under its reference, as pushed.
  const std::vector<tally::Record> batch = {r, tally::Record({{"amount", "5"}}, "undated"),
                                            tally::Record({{"a", "1"}}, "")};
  JobLedger job;
  EXPECT_EQ(job.RecordAccepted(batch, slice), 2u);
  EXPECT_EQ(*job.Find("abc#1"), (LedgerEntry{recordDigest(r), M(2024, 5)}));
  EXPECT_EQ(*job.Find("undated"), (LedgerEntry{recordDigest(batch[1]), slice}));
  EXPECT_EQ(job.Match("abc#1", recordDigest(r)), LedgerMatch::kSame);
}

// A data folder with the log in it, so a test can read what was logged.
class LedgerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { logx::Init(data_.path() / "fernwick.log"); }
  std::string Logged() const { return ReadFileForTest(data_.path() / "fernwick.log"); }

  ScopedDataDir data_;
};

TEST_F(LedgerStoreTest, AMissingOrDamagedFileGivesAnEmptyLedger) {
  EXPECT_EQ(loadLedger(), Ledger{});
  EXPECT_EQ(Logged(), "");

  std::string bytes = encodeLedger(Sample());
  bytes.resize(bytes.size() / 2);  // a file cut short
  WriteFileForTest(ledgerPath(), bytes);
  Ledger l = loadLedger();
  EXPECT_EQ(l, Ledger{});
  EXPECT_NE(Logged().find("sent-ledger: starting afresh, each month's next re-check is a "
                          "baseline: sent_ledger.bin is damaged or cut short"),
            std::string::npos)
      << Logged();

  // The next save replaces it with a sound file.
  l.job("k").Put("r", {D(1), M(2026, 12)});
  ASSERT_TRUE(persistLedger(l, At(2026, 12, 14)));
  EXPECT_EQ(loadLedger(), l);
}

// Two processes end their passes one after the other, each having loaded the
// ledger before the other saved: each keeps its own changes, neither undoes
// the other's with the stale copy it loaded, and where both changed one
// reference the later save wins.
TEST_F(LedgerStoreTest, PassesEndingTogetherKeepBothSidesChanges) {
  const auto now = At(2026, 12, 14);
  Ledger base;
  JobLedger& k = base.job("k");
  for (const char* ref : {"a", "b", "c", "d"}) k.Put(ref, {D(1), M(2026, 11)});
  k.MarkChecked(M(2026, 11), Sec(100));
  ASSERT_TRUE(saveLedger(base));

  Ledger first = loadLedger();
  Ledger second = loadLedger();
  first.job("k").Put("x", {D(2), M(2026, 12)});
  first.job("k").Put("b", {D(2), M(2026, 11)});
  first.job("k").Put("d", {D(2), M(2026, 11)});
  first.job("k").Erase("c");
  first.job("k").MarkChecked(M(2026, 10), Sec(200));
  second.job("k").Put("y", {D(3), M(2026, 12)});
  second.job("k").Put("a", {D(3), M(2026, 11)});
  second.job("k").Put("d", {D(3), M(2026, 11)});
  second.job("k").MarkChecked(M(2026, 11), Sec(300));
  second.job("j").Put("z", {D(3), M(2026, 12)});

  ASSERT_TRUE(persistLedger(first, now));
  ASSERT_TRUE(persistLedger(second, now));
  Ledger saved = loadLedger();
  const JobLedger& got = saved.Jobs.at("k");
  EXPECT_EQ(got.Find("a")->Digest, D(3));
  EXPECT_EQ(got.Find("b")->Digest, D(2));  // not undone by the second's stale copy
  EXPECT_EQ(got.Find("c"), nullptr);       // not brought back by it either
  EXPECT_EQ(got.Find("d")->Digest, D(3));  // both changed it: the later save wins
  EXPECT_NE(got.Find("x"), nullptr);
  EXPECT_NE(got.Find("y"), nullptr);
  EXPECT_EQ(got.CheckedMonths(),
            (std::map<Month, sys_seconds>{{M(2026, 10), Sec(200)}, {M(2026, 11), Sec(300)}}));
  ASSERT_TRUE(saved.Jobs.contains("j"));
  EXPECT_NE(saved.Jobs.at("j").Find("z"), nullptr);
  EXPECT_EQ(second, saved);  // the later pass holds what it wrote

  // The first pass saves again, having changed nothing since: its stale
  // copies of a, d and y's absence give way to the file.
  ASSERT_TRUE(persistLedger(first, now));
  EXPECT_EQ(loadLedger(), saved);
}

// The side of the tests below that runs in a child process: this binary
// started again with a filter that selects one of these, and the data folder
// and a name in FERNWICK_LEDGER_TEST_CHILD ("<folder>|<name>").
std::optional<std::pair<std::string, std::string>> ChildArgs() {
  const char* v = std::getenv("FERNWICK_LEDGER_TEST_CHILD");
  if (v == nullptr) return std::nullopt;
  const std::string s(v);
  const auto bar = s.rfind('|');
  return std::pair(s.substr(0, bar), s.substr(bar + 1));
}

constexpr int kRounds = 15;
constexpr int kPerRound = 40;

TEST(LedgerChild, SavesRounds) {
  const auto args = ChildArgs();
  if (!args) GTEST_SKIP() << "runs only as a child";
  platform::SetDataDirForTesting(args->first);
  for (int round = 0; round < kRounds; ++round) {
    Ledger l = loadLedger();
    for (int i = 0; i < kPerRound; ++i) {
      l.job("shared").Put(args->second + "-" + std::to_string(round * 1000 + i),
                          {D(static_cast<std::uint8_t>(round)), M(2026, 12)});
    }
    ASSERT_TRUE(persistLedger(l, At(2026, 12, 14)));
  }
}

TEST(LedgerChild, SavesUntilKilled) {
  const auto args = ChildArgs();
  if (!args) GTEST_SKIP() << "runs only as a child";
  platform::SetDataDirForTesting(args->first);
  for (int round = 0;; ++round) {
    Ledger l = loadLedger();
    for (int i = 0; i < 500; ++i) {
      l.job("k").Put(args->second + "-" + std::to_string(round * 1000 + i), {D(1), M(2026, 12)});
    }
    if (!checkpointLedger(l)) std::_Exit(3);
  }
}

std::vector<std::string> Self(const char* filter) {
  return {platform::ExecutablePath().value().string(), std::string("--gtest_filter=") + filter};
}

TEST_F(LedgerStoreTest, TwoProcessesSavingInTurnLoseNothing) {
  std::vector<platform::Process> children;
  for (const char* name : {"a", "b"}) {
    testing::ScopedEnv child("FERNWICK_LEDGER_TEST_CHILD", data_.path().string() + "|" + name);
    auto p = platform::Process::Start(Self("LedgerChild.SavesRounds"),
                                      {.stdout_path = data_.path() / (std::string(name) + ".out")});
    ASSERT_TRUE(p) << p.error().Message();
    children.push_back(std::move(*p));
  }
  for (platform::Process& p : children) EXPECT_EQ(p.Wait(), 0);
  const Ledger l = loadLedger();
  ASSERT_TRUE(l.Jobs.contains("shared"));
  EXPECT_EQ(l.Jobs.at("shared").size(), std::size_t{2 * kRounds * kPerRound});
}

// A process killed at any moment of its saves leaves a file that reads
// whole, holding each of its saves entirely or not at all.
TEST_F(LedgerStoreTest, KillingASavingProcessLeavesASoundFile) {
  for (int kill = 0; kill < 3; ++kill) {
    const std::string name = "p" + std::to_string(kill);
    testing::ScopedEnv child("FERNWICK_LEDGER_TEST_CHILD", data_.path().string() + "|" + name);
    auto p = platform::Process::Start(Self("LedgerChild.SavesUntilKilled"),
                                      {.stdout_path = data_.path() / (name + ".out")});
    ASSERT_TRUE(p) << p.error().Message();
    // Wait for its first save, then let it run into the middle of another.
    auto version = [] { return platform::FileVersion(ledgerPath()).value_or(""); };
    const std::string before = version();
    for (int i = 0; i < 1000 && version() == before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(milliseconds(7 * kill + 3));
    p->Kill();

    auto bytes = platform::ReadFile(ledgerPath());
    ASSERT_TRUE(bytes);
    auto l = decodeLedger(*bytes);
    ASSERT_TRUE(l) << l.error().Message();
    std::size_t mine = 0;
    for (const std::string& ref : l->Jobs.at("k").RefsIn(M(2026, 12)))
      mine += ref.starts_with(name + "-");
    EXPECT_GT(mine, 0u);
    EXPECT_EQ(mine % 500, 0u) << "a save of 500 references went in partly";
  }
}

}  // namespace
}  // namespace fernwick::syncer
