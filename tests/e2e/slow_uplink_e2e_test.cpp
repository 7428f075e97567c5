// A busy month (about 20 MB of records) delivered by `sync-now` from
// tally-sim to cloud-sim: in batches that each finish inside the push's
// time-out over a 2 Mbit/s uplink, and, when one batch is refused, with the
// batches before it kept and only the rest sent by the next pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

const std::string& kAgent = kAgentProduct;

// April 2024 at 156 vouchers a day: some 15,000 records, about 20 MB of JSON.
const std::vector<std::string> kCompany = {"--company", "Acme", "--vouchers-per-day", "156"};
constexpr const char* kFrom = "20240401";
constexpr const char* kTo = "20240430";

// The pushes cloud-sim accepted, from its log: {fresh, received} each.
std::vector<std::pair<std::size_t, std::size_t>> Accepted(const fs::path& log) {
  static const std::regex kIngested(R"(-> 200 \(ingested (\d+) of (\d+)\))");
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::string text = ReadFileForTest(log);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kIngested);
       it != std::sregex_iterator(); ++it) {
    out.emplace_back(std::stoul((*it)[1].str()), std::stoul((*it)[2].str()));
  }
  return out;
}

class SlowUplinkTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& cloud_options) {
    ASSERT_EQ(MissingProgram({kAgent, kTallySim, kCloudSim, kFernwickTally}), "");
    std::vector<std::string> tally = {kTallySim};
    tally.insert(tally.end(), kCompany.begin(), kCompany.end());
    tally_ = StartSim(scratch_.path(), "tally", tally);
    std::vector<std::string> cloud = {kCloudSim, "--store", store_.string(), "--source",
                                      "a=secret-a"};
    cloud.insert(cloud.end(), cloud_options.begin(), cloud_options.end());
    cloud_ = StartSim(scratch_.path(), "cloud", cloud);

    config::Config cfg = config::Default();
    cfg.UpdateURL = "";
    config::CompanyJob job = Job("Acme", cloud_.port, "a", "secret-a");
    job.FromDate = kFrom;  // one request
    job.ToDate = kTo;
    cfg.TallyConnections = {Connection("Head office", tally_.port, {job})};
    ASSERT_TRUE(config::Save(cfg));
  }

  // What Tally holds for the month, one record per line, through the
  // product's own Tally tool.
  std::set<std::string> Expected() {
    std::string out, err;
    EXPECT_EQ(
        RunToEnd({kFernwickTally, "fetch", "--host", "127.0.0.1", "--port",
                  std::to_string(tally_.port), "--company", "Acme", "--from", kFrom, "--to", kTo},
                 out, err, scratch_.path()),
        0)
        << err;
    std::set<std::string> want;
    for (const std::string& line : Lines(out)) want.insert(base::ParseJson(line)->dump());
    return want;
  }

  // Every record cloud-sim stored, as canonical JSON, each once.
  std::multiset<std::string> Stored() const {
    std::multiset<std::string> out;
    for (const std::string& line : Lines(ReadFileForTest(store_))) {
      out.insert((*base::ParseJson(line))["record"].dump());
    }
    return out;
  }

  std::size_t SavedRefs() const {
    auto json = base::ParseJson(ReadFileForTest(config::Path().parent_path() / "seen_refs.json"));
    std::size_t n = 0;
    if (!json) return n;
    for (const auto& [key, job] : (*json)["jobs"].items()) n += job["refs"].size();
    return n;
  }

  int SyncNow(std::string& out, std::string& err) {
    return RunToEnd({kAgent, "sync-now"}, out, err, scratch_.path());
  }

  ScopedDataDir data_;
  testing::TempDir scratch_;
  fs::path store_ = scratch_.path() / "received.jsonl";
  Sim tally_, cloud_;
};

// The one slow test: 20 MB at 250 KB/s is about 80 s, more than the push's
// 60-second time-out allows one request.
TEST_F(SlowUplinkTest, AMonthOfTwentyMegabytesArrivesOverATwoMegabitLine) {
  Start({"--max-bytes-per-second", "250000"});
  std::string out, err;
  ASSERT_EQ(SyncNow(out, err), 0) << out << err;
  static const std::regex kLine(
      R"(window 20240401-20240430 — fetched (\d+), already seen 0, pushed (\d+)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kLine)) << out;

  const std::set<std::string> want = Expected();
  EXPECT_EQ(std::stoul(m[1].str()), want.size());
  EXPECT_EQ(std::stoul(m[2].str()), want.size());
  const std::multiset<std::string> stored = Stored();
  EXPECT_EQ(stored.size(), want.size()) << "every record once";
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want);
  EXPECT_GE(fs::file_size(store_), 18u << 20) << "a month of about 20 MB";
  const auto pushes = Accepted(scratch_.path() / "cloud.err");
  EXPECT_GE(pushes.size(), 5u) << "in batches of at most 4 MiB";
  EXPECT_EQ(SavedRefs(), want.size());
}

TEST_F(SlowUplinkTest, AFailedThirdBatchKeepsTheFirstTwoAndTheNextPassSendsTheRest) {
  Start({"--fail-push", "3"});
  std::string out, err;
  EXPECT_EQ(SyncNow(out, err), 1) << out << err;
  EXPECT_NE(err.find("ERROR [Head office / Acme / Voucher Register]: push to Veritorn Pro: "
                     "webhook rejected the push (HTTP 500): internal server error"),
            std::string::npos)
      << err;
  const auto first = Accepted(scratch_.path() / "cloud.err");
  ASSERT_EQ(first.size(), 2u);
  const std::size_t delivered = first[0].second + first[1].second;
  EXPECT_EQ(SavedRefs(), delivered) << "the first two batches are recorded";
  EXPECT_TRUE(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt.empty());

  ASSERT_EQ(SyncNow(out, err), 0) << out << err;
  const std::set<std::string> want = Expected();
  const std::regex line("fetched " + std::to_string(want.size()) + ", already seen " +
                        std::to_string(delivered) + ", pushed " +
                        std::to_string(want.size() - delivered) + "\n$");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  const auto all = Accepted(scratch_.path() / "cloud.err");
  std::size_t received = 0;
  for (const auto& [fresh, got] : all) received += got;
  EXPECT_EQ(received, want.size()) << "the next pass sends only the rest";
  const std::multiset<std::string> stored = Stored();
  EXPECT_EQ(stored.size(), want.size());
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want);
}

}  // namespace
}  // namespace fernwick::e2e
