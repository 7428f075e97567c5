// The re-check of past months end to end: the testing agent's sync-now, run
// pass after pass with its pass time moved on as the scheduler's clock would
// move, against tally-sim (whose books the test edits between passes) and
// cloud-sim (which keeps the latest version of each reference and counts
// what it received).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/dates.h"
#include "base/json_read.h"
#include "config/config.h"
#include "e2e/child_process.h"
#include "e2e/programs.h"
#include "platform/http_client.h"
#include "testing/temp_dir.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::ScopedEnv;

const std::string& kAgent = kAgentTesting;

// The first pass: 10 June 2026, 08:00 UTC. The re-check horizon then runs
// from April 2025 to June 2026, fifteen months, so fifteen passes after the
// first re-check every month once. One voucher a day keeps the months small.
const sys_seconds kStart = sys_days{year{2026} / June / 10} + hours{8};
constexpr int kHorizonMonths = 15;
constexpr char kHorizonFrom[] = "20250401";
constexpr char kHorizonTo[] = "20260610";  // the day every pass but the daily ones runs on
constexpr minutes kInterval{15};

using Records = std::map<std::string, std::string>;  // reference -> JSON form

// What the re-check and the window changed between two reads of Tally.
struct Changes {
  std::set<std::string> edited, inserted, deleted;
};
Changes Diff(const Records& before, const Records& after) {
  Changes c;
  for (const auto& [ref, json] : after) {
    auto it = before.find(ref);
    if (it == before.end()) {
      c.inserted.insert(ref);
    } else if (it->second != json) {
      c.edited.insert(ref);
    }
  }
  for (const auto& [ref, json] : before) {
    if (!after.contains(ref)) c.deleted.insert(ref);
  }
  return c;
}

// What sync-now said over some passes: the sums of its job lines and of its
// re-check lines.
struct Said {
  std::int64_t pushed = 0, back_dated = 0, changed = 0, deleted = 0;
  int rechecks = 0, baselines = 0, passes_with_deletions = 0;
  std::vector<std::string> months;  // re-checked, in order
};

void Read(const std::string& out, Said& said) {
  static const std::regex kJob(R"(^\[Office / Acme / Voucher Register\] window \d{8}-\d{8} — )"
                               R"(fetched \d+, already seen \d+, pushed (\d+)$)");
  static const std::regex kFound(
      R"(^\[Office / Acme / Voucher Register\] re-checked (\d{4}-\d{2}) — \d+ records, )"
      R"((\d+) back-dated, (\d+) changed, (\d+) deleted in Tally$)");
  static const std::regex kBaseline(
      R"(^\[Office / Acme / Voucher Register\] re-checked (\d{4}-\d{2}) — \d+ records, )"
      R"(kept as the baseline (\(nothing pushed\)|but for (\d+) changed, (\d+) deleted in Tally)$)");
  std::smatch m;
  for (const std::string& line : Lines(out)) {
    if (std::regex_match(line, m, kJob)) {
      said.pushed += std::stoll(m[1]);
    } else if (std::regex_match(line, m, kFound)) {
      ++said.rechecks;
      said.months.push_back(m[1]);
      said.back_dated += std::stoll(m[2]);
      said.changed += std::stoll(m[3]);
      said.deleted += std::stoll(m[4]);
      if (std::stoll(m[4]) > 0) ++said.passes_with_deletions;
    } else if (std::regex_match(line, m, kBaseline)) {
      ++said.rechecks;
      ++said.baselines;
      said.months.push_back(m[1]);
      if (m[3].matched) {
        said.changed += std::stoll(m[3]);
        said.deleted += std::stoll(m[4]);
      }
    } else {
      ADD_FAILURE() << "unexpected sync-now line: " << line;
    }
  }
}

struct Totals {
  std::int64_t received = 0, stored = 0, revisions = 0;
};

// GET `path`, or POST `body` to it when there is one; gives the reply's body.
std::string Request(int port, const std::string& path, const std::string& body = "") {
  platform::HttpRequest req;
  req.method = body.empty() ? "GET" : "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = 10s;
  auto reply = platform::SendHttpBuffered(req, 1 << 20);
  EXPECT_TRUE(reply && reply->status == 200)
      << path << " " << body << ": " << (reply ? reply->body : reply.error().Message());
  return reply ? reply->body : "";
}

class RecheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& program : {kAgent, kTallySim, kCloudSim, kFernwickTally}) {
      ASSERT_TRUE(fs::exists(program)) << program << " is missing (run through ctest)";
    }
    tally_ = StartSim(scratch_.path(), "tally",
                      {kTallySim, "--company", "Acme", "--vouchers-per-day", "1"});
    cloud_ = StartSim(scratch_.path(), "cloud",
                      {kCloudSim, "--store", store_.string(), "--source", "a=secret-a"});
    config::Config cfg = config::Default();
    cfg.UpdateURL = "";
    config::TallyConnection conn;
    conn.Label = "Office";  // the job's key stays when the test moves it to another Tally
    conn.Host = "127.0.0.1";
    conn.Port = tally_.port;
    config::CompanyJob job;
    job.CompanyName = "Acme";
    job.ReportName = "Voucher Register";
    job.WebhookURL = "http://127.0.0.1:" + std::to_string(cloud_.port) + "/api/webhooks/a";
    job.WebhookSecret = "secret-a";
    conn.Jobs = {job};
    cfg.TallyConnections = {conn};
    ASSERT_TRUE(config::Save(cfg));
  }

  // Changes the job in config.json, keeping what the passes wrote.
  void EditJob(const std::function<void(config::TallyConnection&)>& edit) {
    ASSERT_TRUE(config::Update([&](config::Config& cfg) -> base::Status {
      edit(cfg.TallyConnections.at(0));
      return {};
    }));
  }

  // One sync-now at `at`; gives its standard output.
  std::string Pass(sys_seconds at) {
    ScopedEnv clock("FERNWICK_TEST_PASS_TIME", base::Rfc3339Utc(at));
    std::string out, err;
    const int code = RunToEnd({kAgent, "sync-now"}, out, err, scratch_.path());
    // The log's lines go to standard error too; a failed job says "ERROR [".
    const auto error = err.find("ERROR [");
    EXPECT_EQ(error, std::string::npos) << err.substr(error == std::string::npos ? 0 : error);
    EXPECT_EQ(code, 0) << out;
    return out;
  }

  // `count` passes `step` apart, the first at `first`.
  Said Passes(sys_seconds first, int count, seconds step = kInterval) {
    Said said;
    for (int i = 0; i < count; ++i) Read(Pass(first + i * step), said);
    return said;
  }

  // What Tally holds over the horizon up to the pass day, read through the
  // product's Tally tool.
  Records Tally() {
    std::string out, err;
    EXPECT_EQ(RunToEnd({kFernwickTally, "fetch", "--host", "127.0.0.1", "--port",
                        std::to_string(tally_.port), "--company", "Acme", "--from", kHorizonFrom,
                        "--to", kHorizonTo},
                       out, err, scratch_.path()),
              0)
        << err;
    Records records;
    for (const std::string& line : Lines(out)) {
      auto json = base::ParseJson(line);
      if (json) records[(*json)["external_ref"].get<std::string>()] = json->dump();
    }
    return records;
  }

  // Edits, inserts or deletes the first voucher of `date` in the books of
  // every given Tally (an insert adds one).
  void Change(const std::string& action, const std::string& date, std::vector<int> ports = {}) {
    if (ports.empty()) ports = {tally_.port};
    for (int port : ports) {
      Request(
          port, "/sim/change",
          R"({"action":")" + action + R"(","company":"Acme","date":")" + date + R"(","index":0})");
    }
  }

  Totals CloudTotals() {
    auto json = base::ParseJson(Request(cloud_.port, "/sim/totals"));
    if (!json) return {};
    return {(*json)["records_received"].get<std::int64_t>(),
            (*json)["records_stored"].get<std::int64_t>(),
            (*json)["revisions"].get<std::int64_t>()};
  }

  // The latest version of each reference the cloud holds.
  Records Cloud() {
    Records records;
    for (const std::string& line : Lines(ReadFileForTest(store_))) {
      auto json = base::ParseJson(line);
      if (!json) continue;
      const auto& record = (*json)["record"];
      records[record["external_ref"].get<std::string>()] = record.dump();
    }
    return records;
  }

  // Every record of `tally` is in the cloud with the same content.
  void ExpectCloudHolds(const Records& tally) {
    const Records cloud = Cloud();
    int missing = 0, stale = 0;
    for (const auto& [ref, json] : tally) {
      auto it = cloud.find(ref);
      if (it == cloud.end()) {
        ++missing;
      } else if (it->second != json) {
        ++stale;
      }
    }
    EXPECT_EQ(missing, 0) << "records of Tally missing in the cloud";
    EXPECT_EQ(stale, 0) << "records the cloud holds with old content";
  }

  fs::path Data(const char* name) const { return data_.path() / name; }

  ScopedDataDir data_;
  testing::TempDir scratch_;
  fs::path store_ = scratch_.path() / "received.jsonl";
  Sim tally_, cloud_;
};

// An edit inside the window, an edit of an old month, a voucher entered two
// months back and a deleted one each reach the cloud (or the report) once;
// nothing unchanged is sent again, through two rounds of re-checks.
TEST_F(RecheckTest, ChangesReachTheCloudExactlyOnce) {
  const std::string first = Pass(kStart);
  Said said_first;
  Read(first, said_first);
  const std::int64_t sent = said_first.pushed;
  ASSERT_GT(sent, 3000);  // ten years of vouchers
  EXPECT_EQ(said_first.baselines, 0) << "a job synced with the ledger from the start has none";
  EXPECT_EQ(CloudTotals().stored, sent);

  const Records before = Tally();
  Change("edit", "20260609");    // inside the next pass's window
  Change("edit", "20251104");    // an old month: only a re-check finds it
  Change("insert", "20260408");  // entered today, dated two months back
  Change("delete", "20260217");
  const Records after = Tally();
  const Changes c = Diff(before, after);
  ASSERT_GE(c.edited.size(), 2u);
  ASSERT_FALSE(c.inserted.empty());
  ASSERT_FALSE(c.deleted.empty());
  const auto edited = static_cast<std::int64_t>(c.edited.size());
  const auto inserted = static_cast<std::int64_t>(c.inserted.size());

  const Said said = Passes(kStart + kInterval, 2 * kHorizonMonths);
  EXPECT_EQ(said.rechecks, 2 * kHorizonMonths);
  EXPECT_EQ(std::set<std::string>(said.months.begin(), said.months.end()).size(),
            static_cast<std::size_t>(kHorizonMonths))
      << "every month of the horizon is re-checked";
  EXPECT_EQ(said.baselines, 0);
  EXPECT_EQ(said.pushed, edited + inserted);
  EXPECT_EQ(said.back_dated, inserted);
  EXPECT_EQ(said.deleted, static_cast<std::int64_t>(c.deleted.size()));
  EXPECT_EQ(said.passes_with_deletions, 1) << "a deletion is reported once";

  const Totals totals = CloudTotals();
  EXPECT_EQ(totals.received, sent + edited + inserted) << "nothing unchanged was sent again";
  EXPECT_EQ(totals.revisions, edited);
  EXPECT_EQ(totals.stored, sent + inserted);
  ExpectCloudHolds(after);
  // The cloud has no removal: the deleted records stay there, reported.
  const Records cloud = Cloud();
  for (const std::string& ref : c.deleted) EXPECT_TRUE(cloud.contains(ref)) << ref;
  EXPECT_NE(
      ReadFileForTest(Data("fernwick.log")).find(" deleted in Tally") /* the re-check's log line */,
      std::string::npos);
}

// A fixed from_date 90 days back: the seen store forgets each day's
// references after 30 days, and the ledger keeps them from being sent again.
TEST_F(RecheckTest, FixedFromDateSendsNothingTwice) {
  const std::string from = base::UtcDateDaysBefore(kStart, 90);
  EditJob([&](config::TallyConnection& conn) { conn.Jobs[0].FromDate = from; });
  const Said said = Passes(kStart, 33, days{1});
  const Totals totals = CloudTotals();
  EXPECT_GT(totals.stored, 0);
  EXPECT_EQ(totals.received, totals.stored) << "records sent twice";
  EXPECT_EQ(totals.revisions, 0);
  EXPECT_EQ(said.pushed, totals.received);
  // Nothing before the job's first day reaches the cloud.
  for (const auto& [ref, json] : Cloud()) {
    EXPECT_GE((*base::ParseJson(json))["date"].get<std::string>(), from) << ref;
  }
}

// kill -9 while a pass re-checks a month whose changes are being pushed;
// the next passes lose nothing, send again at most what was in flight, and
// find both files valid.
TEST_F(RecheckTest, KillDuringARecheckLosesNothing) {
  const std::int64_t sent = [&] {
    Said said;
    Read(Pass(kStart), said);
    return said.pushed;
  }();
  // A Tally that takes about half a second for a month, a tenth for the window.
  Sim slow = StartSim(
      scratch_.path(), "slow-tally",
      {kTallySim, "--company", "Acme", "--vouchers-per-day", "1", "--build-kb-per-s", "256"});
  const Records before = Tally();
  // Changes in every month of the horizon, none in the window, so whichever
  // month the pass re-checks has something to push.
  for (year_month month = year{2025} / April; month <= year{2026} / June; month += months{1}) {
    Change("insert", base::FormatDay(sys_days{month / 5}), {tally_.port, slow.port});
    Change("edit", base::FormatDay(sys_days{month / 6}), {tally_.port, slow.port});
  }
  const Records after = Tally();
  const Changes c = Diff(before, after);
  const auto changed = static_cast<std::int64_t>(c.edited.size() + c.inserted.size());

  EditJob([&](config::TallyConnection& conn) { conn.Port = slow.port; });
  const std::int64_t received_before = CloudTotals().received;
  {
    ScopedEnv clock("FERNWICK_TEST_PASS_TIME", base::Rfc3339Utc(kStart + kInterval));
    const fs::path out = scratch_.path() / "killed.out";
    ChildProcess agent({kAgent, "sync-now"}, out, scratch_.path() / "killed.err");
    const auto deadline = steady_clock::now() + 20s;
    // Until the cloud takes the first push, unless the pass ends first.
    while (steady_clock::now() < deadline && CloudTotals().received == received_before &&
           ReadFileForTest(out).empty()) {
      std::this_thread::sleep_for(1ms);
    }
    agent.KillHard();
    ASSERT_EQ(ReadFileForTest(out), "") << "the pass ended before it was killed";
  }
  const std::int64_t in_flight = CloudTotals().received - received_before;
  ASSERT_GT(in_flight, 0);

  // Both files are whole.
  auto seen = base::ParseJson(ReadFileForTest(Data("seen_refs.json")));
  ASSERT_TRUE(seen && seen->is_object());
  ASSERT_TRUE(fs::exists(Data("sent_ledger.bin")));

  EditJob([&](config::TallyConnection& conn) { conn.Port = tally_.port; });
  const Said said = Passes(kStart + 2 * kInterval, kHorizonMonths);
  EXPECT_EQ(said.baselines, 0) << "the ledger was read back whole";
  ExpectCloudHolds(after);
  const Totals totals = CloudTotals();
  EXPECT_EQ(totals.stored, sent + static_cast<std::int64_t>(c.inserted.size()));
  EXPECT_EQ(totals.revisions, static_cast<std::int64_t>(c.edited.size()));
  EXPECT_LE(totals.received, sent + changed + in_flight) << "sent again beyond what was in flight";
}

// A data folder of an older agent: the seen store only, the job synced.
// The first round of re-checks records baselines and sends nothing; a change
// made after it is caught.
TEST_F(RecheckTest, AnOlderDataFolderUpgradesWithoutSendingAgain) {
  Said first;
  Read(Pass(kStart), first);
  ASSERT_GT(first.pushed, 0);
  ASSERT_TRUE(fs::remove(Data("sent_ledger.bin")));
  ASSERT_TRUE(fs::exists(Data("seen_refs.json")));
  ASSERT_FALSE(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt.empty());

  const Said upgrade = Passes(kStart + kInterval, kHorizonMonths);
  EXPECT_EQ(upgrade.pushed, 0);
  EXPECT_EQ(upgrade.baselines, kHorizonMonths);
  EXPECT_EQ(CloudTotals().received, first.pushed) << "a record was sent again";

  const Records before = Tally();
  Change("edit", "20251210");
  Change("insert", "20260105");
  Change("delete", "20250820");
  const Changes c = Diff(before, Tally());
  const Said after = Passes(kStart + (kHorizonMonths + 1) * kInterval, kHorizonMonths);
  EXPECT_EQ(after.baselines, 0);
  EXPECT_EQ(after.changed, static_cast<std::int64_t>(c.edited.size()));
  EXPECT_EQ(after.back_dated, static_cast<std::int64_t>(c.inserted.size()));
  EXPECT_EQ(after.deleted, static_cast<std::int64_t>(c.deleted.size()));
  const Totals totals = CloudTotals();
  EXPECT_EQ(totals.revisions, static_cast<std::int64_t>(c.edited.size()));
  EXPECT_EQ(totals.received,
            first.pushed + static_cast<std::int64_t>(c.edited.size() + c.inserted.size()));
}

}  // namespace
}  // namespace fernwick::e2e
