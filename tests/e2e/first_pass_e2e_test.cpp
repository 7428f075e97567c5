// A real company's first pass: ten years of realistically large vouchers,
// far more than one reply may hold, fetched by the agent in monthly slices
// (halved where a month is too large) from tally-sim and delivered to
// cloud-sim. The cap and time-out are lowered through the test build of the
// agent so that the company stays small enough for a test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/dates.h"
#include "base/json_read.h"
#include "config/config.h"
#include "e2e/child_process.h"
#include "e2e/programs.h"
#include "testing/temp_dir.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::ScopedEnv;

const std::string& kAgent = kAgentTesting;

// Replies are cut at 512 KiB (the product reads 200 MiB); a ten-year company
// of vouchers of about 12 KB comes to some 43 MB, and its busiest months are
// over the cap. Tally builds 16 MiB a second, so the whole window in one
// request would take longer than the 2 s time-out.
constexpr const char* kCap = "524288";
constexpr const char* kTimeoutMs = "2000";
const std::vector<std::string> kCompany = {
    "--company",        "Acme", "--seasonal", "--vouchers-per-day", "1", "--voucher-kb", "12",
    "--build-kb-per-s", "8192"};

// Every record cloud-sim stored, in arrival order, as canonical JSON.
std::vector<std::string> Stored(const fs::path& store) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(ReadFileForTest(store))) {
    auto json = base::ParseJson(line);
    if (!json) continue;  // a line being written as we read
    out.push_back((*json)["record"].dump());
  }
  return out;
}

// What cloud-sim took in so far, from its log: records received, and of
// those the ones it had not had before.
struct Intake {
  std::size_t received = 0, fresh = 0;
};
Intake IntakeSoFar(const fs::path& log) {
  static const std::regex kIngested(R"(-> 200 \(ingested (\d+) of (\d+)\))");
  Intake in;
  const std::string text = ReadFileForTest(log);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kIngested);
       it != std::sregex_iterator(); ++it) {
    in.fresh += std::stoul((*it)[1].str());
    in.received += std::stoul((*it)[2].str());
  }
  return in;
}

// The number of references seen_refs.json holds over all jobs.
std::size_t SavedRefs() {
  auto json = base::ParseJson(ReadFileForTest(config::Path().parent_path() / "seen_refs.json"));
  std::size_t n = 0;
  if (!json) return n;
  for (const auto& [key, job] : (*json)["jobs"].items()) n += job["refs"].size();
  return n;
}

class FirstPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MissingProgram({kAgent, kTallySim, kCloudSim, kFernwickTally}), "");
    tally_ = StartSim(scratch_.path(), "tally", [] {
      std::vector<std::string> argv = {kTallySim};
      argv.insert(argv.end(), kCompany.begin(), kCompany.end());
      return argv;
    }());
    cloud_ = StartSim(scratch_.path(), "cloud",
                      {kCloudSim, "--store", store_.string(), "--source", "a=secret-a"});
    config::Config cfg = config::Default();
    cfg.UpdateURL = "";
    cfg.TallyConnections = {
        Connection("Head office", tally_.port, {Job("Acme", cloud_.port, "a", "secret-a")})};
    ASSERT_TRUE(config::Save(cfg));
  }

  // What Tally holds for the ten-year window, one record per line, through
  // the product's own Tally tool (whose cap the company fits).
  std::set<std::string> Expected() {
    const auto now = base::Clock::now();
    std::string out, err;
    EXPECT_EQ(RunToEnd({kFernwickTally, "fetch", "--host", "127.0.0.1", "--port",
                        std::to_string(tally_.port), "--company", "Acme", "--from",
                        base::UtcDateDaysBefore(now, 3650), "--to", base::UtcDate(now), "--timeout",
                        "120"},
                       out, err, scratch_.path()),
              0)
        << err;
    std::set<std::string> want;
    for (const std::string& line : Lines(out)) want.insert(base::ParseJson(line)->dump());
    return want;
  }

  std::string Log() const { return ReadFileForTest(data_.path() / "fernwick.log"); }

  ScopedDataDir data_;
  testing::TempDir scratch_;
  ScopedEnv cap_{"FERNWICK_TEST_TALLY_REPLY_CAP", kCap};
  ScopedEnv timeout_{"FERNWICK_TEST_TALLY_TIMEOUT_MS", kTimeoutMs};
  fs::path store_ = scratch_.path() / "received.jsonl";
  Sim tally_, cloud_;
};

TEST_F(FirstPassTest, DeliversTenYearsInSlicesExactlyOnce) {
  std::string out, err;
  ASSERT_EQ(RunToEnd({kAgent, "sync-now"}, out, err, scratch_.path()), 0) << out << err;
  static const std::regex kLine(
      R"(^\[Head office / Acme / Voucher Register\] window (\d{8})-(\d{8}) — fetched (\d+), )"
      R"(already seen 0, pushed (\d+)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
  EXPECT_EQ(m[1].str(), base::UtcDateDaysBefore(base::Clock::now(), 3650));
  EXPECT_EQ(m[3].str(), m[4].str());

  const std::vector<std::string> stored = Stored(store_);
  const std::set<std::string> want = Expected();
  EXPECT_GT(want.size(), 5000u);
  EXPECT_EQ(std::stoul(m[3].str()), want.size());
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want);
  const Intake intake = IntakeSoFar(scratch_.path() / "cloud.err");
  EXPECT_EQ(intake.received, want.size()) << "every record exactly once";
  EXPECT_EQ(intake.fresh, want.size());
  // The whole window is many times what one reply may hold.
  const fs::path whole = scratch_.path() / "whole.xml";
  std::vector<std::string> write = {kTallySim,  "--write", whole.string(), "--from",
                                    m[1].str(), "--to",    m[2].str()};
  write.insert(write.end(), kCompany.begin(), kCompany.end() - 2);  // not the build rate
  ASSERT_EQ(RunToEnd(write, out, err, scratch_.path()), 0) << err;
  EXPECT_GT(fs::file_size(whole), 40u * std::stoul(kCap));

  // Month slices, and halves of the months that were over the cap.
  const std::string log = Log();
  static const std::regex kSlice(R"(: slice (\d{6})\d\d-\d{8} — fetched \d+, pushed \d+)");
  std::map<std::string, int> slices_of_month;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kSlice); it != std::sregex_iterator();
       ++it) {
    ++slices_of_month[(*it)[1].str()];
  }
  EXPECT_GT(std::ranges::count_if(slices_of_month, [](auto& p) { return p.second == 1; }), 100);
  EXPECT_GT(std::ranges::count_if(slices_of_month, [](auto& p) { return p.second > 1; }), 0);
  EXPECT_FALSE(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt.empty());
}

TEST_F(FirstPassTest, AKillInTheMiddleRePushesOnlyWhatWasNotSaved) {
  // The store is saved after a slice that pushed once half a second has
  // passed since the last save (30 s in the product).
  ScopedEnv save_often("FERNWICK_TEST_SEEN_SAVE_INTERVAL_MS", "500");
  {
    ChildProcess agent({kAgent, "sync-now"}, scratch_.path() / "agent.out",
                       scratch_.path() / "agent.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = Log();
      std::size_t slices = 0;
      for (std::size_t at = log.find(": slice "); at != std::string::npos;
           at = log.find(": slice ", at + 1)) {
        ++slices;
      }
      if (slices >= 30) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    agent.KillHard();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a push may still be stored
  const Intake at_kill = IntakeSoFar(scratch_.path() / "cloud.err");
  const std::size_t received = at_kill.received;
  const std::size_t saved = SavedRefs();
  EXPECT_GT(saved, 0u) << "the pass saved what it delivered as it went";
  EXPECT_GE(received, saved);
  EXPECT_TRUE(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt.empty());

  std::string out, err;
  ASSERT_EQ(RunToEnd({kAgent, "sync-now"}, out, err, scratch_.path()), 0) << out << err;
  static const std::regex kLine(
      R"(window \d{8}-\d{8} — fetched (\d+), already seen (\d+), pushed (\d+)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kLine)) << out;
  EXPECT_EQ(std::stoul(m[2].str()), saved);

  const std::vector<std::string> stored = Stored(store_);
  const std::set<std::string> distinct(stored.begin(), stored.end());
  EXPECT_EQ(distinct, Expected()) << "everything arrived";
  // At most the records pushed after the last save went twice.
  const Intake intake = IntakeSoFar(scratch_.path() / "cloud.err");
  EXPECT_EQ(intake.fresh, distinct.size());
  EXPECT_LE(intake.received - intake.fresh, received - saved)
      << "received " << intake.received << ", fresh " << intake.fresh << "; at the kill: received "
      << received << ", fresh " << at_kill.fresh << ", saved " << saved << ", pass: " << out;
}

}  // namespace
}  // namespace fernwick::e2e
