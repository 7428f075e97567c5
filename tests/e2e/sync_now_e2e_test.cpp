// The agent's sync-now against the two simulators, all real binaries on
// loopback, in a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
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

// Each test starts both simulators, saves a configuration that points at their ports, runs the
// agent as a child process and judges it from outside. The evidence is the agent's exit code and
// printed lines, the receiver's store and log, and the files in the data folder. The simulators
// have to start before the configuration is saved, because their ports go into it. The agent's own
// files carry what it has already sent from one pass to the next, so tests that run several passes
// depend on their order.
const std::string& kAgent = kAgentProduct;

// The oldest month a first pass asks for today, as FROM-TO.
std::string FirstSlice() {
  using namespace std::chrono;
  // Flooring to whole days gives a UTC date, and the slice runs from that date to the end of its
  // own month, so it is usually shorter than a month. With today 2024-04-15, 3650 days back is
  // 2014-04-18 and the result is "20140418-20140430".
  const sys_days from = floor<days>(base::Clock::now()) - days(3650);
  const year_month_day first(from);
  const year_month_day last{year_month_day_last(first.year(), month_day_last(first.month()))};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u-%04d%02u%02u", static_cast<int>(first.year()),
                static_cast<unsigned>(first.month()), static_cast<unsigned>(first.day()),
                static_cast<int>(last.year()), static_cast<unsigned>(last.month()),
                static_cast<unsigned>(last.day()));
  return buf;
}

// One parsed result line of sync-now.
struct JobLine {
  // All five may legitimately be empty: a connection can lack a label, and a job that had nothing
  // to ask for prints its window as a bare "-". The counts start at -1, which the parser's
  // digits-only pattern can't produce.
  std::string label, company, report, from, to;
  long fetched = -1, seen = -1, pushed = -1;
};

// The result lines of sync-now's output; the line after a job's that says
// what its re-check of a month found is left out.
std::vector<JobLine> ParseResultLines(const std::string& out) {
  // The dates use \d* rather than \d+ so that "window -" still parses. The three names are split
  // at " / ", and an empty label leaves the line starting with "[ / ".
  static const std::regex kLine(
      R"(^\[(.*) / (.*) / (.*)\] window (\d*)-(\d*) — fetched (\d+), already seen (\d+), pushed (\d+)$)");
  static const std::regex kRecheck(R"(^\[.* / .* / .*\] re-check(ed|( of)) \d{4}-\d{2} .+$)");
  std::vector<JobLine> jobs;
  for (const std::string& line : Lines(out)) {
    std::smatch m;
    // Re-check lines have to be dropped before the result pattern is tried, or each would be
    // reported as a failure below.
    if (std::regex_match(line, kRecheck)) continue;
    if (!std::regex_match(line, m, kLine)) {
      // An unknown line fails the test but parsing goes on, so callers still get the good lines.
      // Calling this function is therefore also a check that the output holds nothing unexpected.
      ADD_FAILURE() << "not a result line: " << line;
      continue;
    }
    jobs.push_back(
        {m[1], m[2], m[3], m[4], m[5], std::stol(m[6]), std::stol(m[7]), std::stol(m[8])});
  }
  return jobs;
}

// The simulators, their output in `dir` as tally-sim.* and cloud-sim.*.
Sim StartTally(const fs::path& dir, std::vector<std::string> extra) {
  // The program path has to be the first element of the argument vector, ahead of the caller's
  // options.
  extra.insert(extra.begin(), kTallySim);
  return StartSim(dir, "tally-sim", std::move(extra));
}

// Port 0 is for a first start; passing back the port of an earlier Sim keeps the webhook address
// the same. The store file depends on `dir` alone, so receivers started one after another in the
// same folder share it. The three sources and their secrets are the ones the jobs in these tests
// have to sign with.
Sim StartCloud(const fs::path& dir, int port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {kCloudSim,
                                   "--port",
                                   std::to_string(port),
                                   "--store",
                                   (dir / "received.jsonl").string(),
                                   "--source",
                                   "a=secret-a",
                                   "--source",
                                   "b=secret-b",
                                   "--source",
                                   "c=secret-c"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return StartSim(dir, "cloud-sim", std::move(argv));
}

// Returns void because ASSERT_TRUE needs that. A failed save ends only this helper, not the
// calling test, though the test is still marked as failed. The whole file is built from defaults,
// so a call also discards whatever sync state an earlier pass stored in it.
void SaveConfig(std::vector<config::TallyConnection> connections) {
  config::Config cfg = config::Default();
  cfg.UpdateURL = "";
  cfg.TallyConnections = std::move(connections);
  ASSERT_TRUE(config::Save(cfg));
}

// The records the receiver holds for one data source, as sent.
std::set<std::string> Received(const fs::path& store, const std::string& source) {
  // The set folds duplicates together, so this answers "did it arrive" and not "did it arrive
  // once". Records are parsed and dumped again, so they compare equal to Tally tool output treated
  // the same way, however either side escaped its text.
  std::set<std::string> out;
  for (const std::string& line : Lines(ReadFileForTest(store))) {
    auto json = base::ParseJson(line);
    if (!json) {
      ADD_FAILURE() << "bad stored line " << line;
      continue;
    }
    if ((*json)["data_source_id"] == source) out.insert((*json)["record"].dump());
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so neither the configuration nor the seen records
// carry over between tests; within one test they do.
class SyncNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing binary is reported
    // by name instead of as a string of odd failures.
    ASSERT_EQ(MissingProgram({kAgent, kTallySim, kCloudSim, kFernwickTally}), "");
  }
  int SyncNow(std::string& out, std::string& err) {
    return RunToEnd({kAgent, "sync-now"}, out, err, scratch_.path());
  }
  ScopedDataDir data_;  // the agent children inherit STATE_DIRECTORY
  testing::TempDir scratch_;
};

TEST_F(SyncNowTest, PrintsOneLinePerJobAndFindsEverythingSeenTheSecondTime) {
  Sim tally = StartTally(scratch_.path(), {"--company", "Acme", "--company", "Fernwick & Co",
                                           "--vouchers-per-day", "1"});
  Sim cloud = StartCloud(scratch_.path(), 0, {});
  // This job asks for the same company as the first one but through another connection and data
  // source. It must push everything on its first pass too, which shows that seen records are kept
  // per job and not per company.
  config::TallyConnection unlabelled =
      Connection("", tally.port, {Job("Acme", cloud.port, "c", "secret-c")});
  unlabelled.SkipCompanyCheck = true;
  SaveConfig({Connection("Head office", tally.port,
                         {Job("Acme", cloud.port, "a", "secret-a"),
                          Job("Fernwick & Co", cloud.port, "b", "secret-b"),
                          Job("Closed Co", cloud.port, "a", "secret-a")}),
              unlabelled});

  std::string out, err;
  const auto before = base::Clock::now();
  ASSERT_EQ(SyncNow(out, err), 0) << out << err;
  std::vector<JobLine> first = ParseResultLines(out);
  ASSERT_EQ(first.size(), 4u) << out;
  // "Closed Co" isn't among the companies tally-sim was given. Such a job is not an error: it
  // prints an empty window with zero counts, and the exit code stays 0.
  EXPECT_EQ(Lines(out)[2],
            "[Head office / Closed Co / Voucher Register] window - — fetched 0, already seen 0, "
            "pushed 0");
  EXPECT_TRUE(Lines(out)[3].starts_with("[ / Acme / Voucher Register] window ")) << out;
  // Index 2 is the closed company, whose window is empty, so the date and count checks leave it
  // out.
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(first[i].from, base::UtcDateDaysBefore(before, 3650));
    EXPECT_EQ(first[i].to, base::UtcDate(before));
    EXPECT_GT(first[i].fetched, 1000);
    EXPECT_EQ(first[i].seen, 0);
    EXPECT_EQ(first[i].pushed, first[i].fetched);
  }
  EXPECT_EQ(err.find("ERROR ["), std::string::npos) << err;

  // What the receiver stored is exactly what the Tally tool prints for the window.
  std::string fetched, fetch_err;
  ASSERT_EQ(RunToEnd({kFernwickTally, "fetch", "--host", "127.0.0.1", "--port",
                      std::to_string(tally.port), "--company", "Fernwick & Co", "--from",
                      first[1].from, "--to", first[1].to},
                     fetched, fetch_err, scratch_.path()),
            0)
      << fetch_err;
  const std::vector<std::string> fetched_lines = Lines(fetched);
  const std::set<std::string> want(fetched_lines.begin(), fetched_lines.end());
  std::set<std::string> want_parsed;
  for (const std::string& line : want) want_parsed.insert(base::ParseJson(line)->dump());
  EXPECT_EQ(want_parsed.size(), static_cast<std::size_t>(first[1].fetched));
  EXPECT_EQ(Received(scratch_.path() / "received.jsonl", "b"), want_parsed);
  // This looks at the raw bytes: an ampersand must be stored as its JSON escape. The comparison
  // above can't notice that, since parsing turns the escape back into the character.
  EXPECT_NE(ReadFileForTest(scratch_.path() / "received.jsonl").find("\\u0026"), std::string::npos);

  ASSERT_EQ(SyncNow(out, err), 0) << out << err;
  std::vector<JobLine> second = ParseResultLines(out);
  ASSERT_EQ(second.size(), 4u);
  for (int i : {0, 1, 3}) {
    // A later pass starts three days back instead of 3650, so it fetches recent records again. The
    // overlap must be recognised in full: seen equals fetched and nothing is pushed.
    EXPECT_EQ(second[i].from, base::UtcDateDaysBefore(base::Clock::now(), 3));
    EXPECT_GT(second[i].fetched, 0);
    EXPECT_EQ(second[i].seen, second[i].fetched);
    EXPECT_EQ(second[i].pushed, 0);
  }
}

TEST_F(SyncNowTest, ReportsFailedJobsAndEmptyConfigurations) {
  Sim tally = StartTally(scratch_.path(), {"--company", "Acme", "--vouchers-per-day", "1"});
  Sim cloud = StartCloud(scratch_.path(), 0, {});
  struct Case {
    const char* name;
    std::vector<config::TallyConnection> connections;
    std::vector<std::string> want_errors;  // the "ERROR [" lines, in order
    int want_code;
    bool nothing_configured;
  };
  // The expected errors are prefixes, so text that depends on the system, such as the reason Tally
  // can't be reached, can follow. An empty company name leaves two spaces between the slashes in
  // "[Gone /  / Voucher Register]".
  const std::vector<Case> cases = {
      {"no connections", {}, {}, 0, true},
      {"a connection without jobs", {Connection("Empty", tally.port, {})}, {}, 0, true},
      {"one job with a wrong secret",
       {Connection(
           "Head office", tally.port,
           {Job("Acme", cloud.port, "a", "secret-a"), Job("Acme", cloud.port, "b", "wrong")})},
       // A first pass works through its window from the oldest month on, and
       // a failure names the month.
       {"ERROR [Head office / Acme / Voucher Register]: push to Veritorn Pro for " + FirstSlice() +
        ": webhook rejected the push (HTTP 401): {\"error\":\"invalid signature\"}"},
       1,
       false},
      {"Tally not reachable",
       {Connection("Gone", 1, {Job("", cloud.port, "a", "secret-a")})},
       {"ERROR [Gone /  / Voucher Register]: fetch from Tally for " + FirstSlice() +
        ": cannot reach Tally at "},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveConfig(c.connections);
    std::string out, err;
    EXPECT_EQ(SyncNow(out, err), c.want_code) << out << err;
    if (c.nothing_configured) {
      EXPECT_EQ(out, "no tally_connections configured — nothing to sync\n");
      continue;
    }
    // A failed job still prints a well-formed result line: the wrong-secret case expects two lines
    // on stdout although only one of its jobs succeeds.
    EXPECT_EQ(ParseResultLines(out).size(), c.connections[0].Jobs.size()) << out;
    std::vector<std::string> errors;
    for (const std::string& line : Lines(err)) {
      if (line.starts_with("ERROR [")) errors.push_back(line);
    }
    // This must be fatal, because the loop below indexes both lists by the same `i`.
    ASSERT_EQ(errors.size(), c.want_errors.size()) << err;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_TRUE(errors[i].starts_with(c.want_errors[i])) << errors[i];
    }
  }
}

TEST_F(SyncNowTest, AHandEditDuringAPassIsKeptWithThePassResults) {
  Sim tally = StartTally(scratch_.path(), {"--company", "Acme", "--vouchers-per-day", "1"});
  Sim cloud = StartCloud(scratch_.path(), 0, {"--fault", "slow", "--slow-ms", "1500"});
  // One month, so one push that the receiver holds back.
  config::CompanyJob job = Job("Acme", cloud.port, "a", "secret-a");
  job.FromDate = "20240401";
  job.ToDate = "20240430";
  SaveConfig({Connection("Head office", tally.port, {job})});

  // Started directly and not through SyncNow, which would return only after the agent had ended,
  // too late for an edit during the pass.
  ChildProcess agent({kAgent, "sync-now"}, scratch_.path() / "agent.out",
                     scratch_.path() / "agent.err");
  // Once the receiver has the push it holds the reply back: edit the file then.
  for (int i = 0; i < 400; ++i) {
    if (ReadFileForTest(scratch_.path() / "cloud-sim.err").find("ingested") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string text = ReadFileForTest(config::Path());
  const std::string from = "\"poll_interval_minutes\": 15";
  // Stops here if the setting isn't in the file as expected, since replacing at npos would throw.
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "\"poll_interval_minutes\": 42");
  testing::WriteFileForTest(config::Path(), text);

  ASSERT_EQ(agent.Wait(), 0) << ReadFileForTest(scratch_.path() / "agent.err");
  const config::Config after = config::Load();
  // Both values have to survive: the edit shows the agent didn't write back the configuration it
  // loaded at the start, and the sync time shows its own result was still saved.
  EXPECT_EQ(after.PollIntervalMinutes, 42);
  EXPECT_FALSE(after.TallyConnections.at(0).Jobs.at(0).LastSyncedAt.empty());
}

// Many passes under injected faults and hard kills: nothing is lost, both
// files always parse, and clean passes never push a record twice.
TEST_F(SyncNowTest, NothingIsLostUnderFaultsAndKills) {
  struct Round {
    std::string tally_fault;  // tally-sim --fault, or "none"
    std::string cloud_fault;  // cloud-sim --fault, or "none"
    bool kill;                // SIGKILL the agent at a random moment
  };
  // Each faulty round is followed by a clean one that recovers and a clean
  // one that must push nothing twice.
  const std::vector<Round> faulty = {
      {"none", "none", true},   {"http-status", "none", false}, {"none", "500", false},
      {"none", "close", false}, {"cut", "none", false},         {"none", "401", false},
      {"none", "slow", true},   {"none", "none", true},         {"none", "odd", false},
      {"none", "close", true},  {"none", "none", true},
  };
  // The 11 faulty rounds become 33: indexes 0, 3, 6 and so on are faulty, and the two after each
  // are clean.
  std::vector<Round> rounds;
  for (const Round& r : faulty) {
    rounds.push_back(r);
    rounds.push_back({"none", "none", false});
    rounds.push_back({"none", "none", false});
  }

  // A fixed seed repeats the same sequence of kill delays, each from 0 to 1499 ms, although where
  // the agent is at that moment still varies with the machine's speed.
  std::mt19937 random(20240401);
  const fs::path store = scratch_.path() / "received.jsonl";
  int cloud_port = 0;
  auto totals = [&] {
    std::uint64_t lines = Lines(ReadFileForTest(store)).size();
    return lines;
  };
  bool previous_clean = false;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    SCOPED_TRACE("round " + std::to_string(i) + ": tally " + r.tally_fault + ", webhook " +
                 r.cloud_fault + (r.kill ? ", killed" : ""));
    Sim tally = StartTally(scratch_.path(), {"--company", "Acme", "--company", "Beta",
                                             "--vouchers-per-day", "1", "--fault", r.tally_fault});
    // The webhook URL is part of the job key, so the receiver keeps its port.
    Sim cloud =
        StartCloud(scratch_.path(), cloud_port, {"--fault", r.cloud_fault, "--slow-ms", "800"});
    cloud_port = cloud.port;
    if (i == 0) {
      SaveConfig({Connection(
          "Head office", tally.port,
          {Job("Acme", cloud_port, "a", "secret-a"), Job("Beta", cloud_port, "b", "secret-b")})});
    } else {
      // Each round's tally-sim may get a new port. Only that field is changed, through Update,
      // because saving a fresh configuration would wipe the sync state that the rounds are meant
      // to carry forward.
      ASSERT_TRUE(config::Update([&](config::Config& c) -> base::Status {
        c.TallyConnections.at(0).Port = tally.port;
        return {};
      }));
    }
    const std::uint64_t stored_before = totals();

    ChildProcess agent({kAgent, "sync-now"}, scratch_.path() / "agent.out",
                       scratch_.path() / "agent.err");
    if (r.kill) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
      agent.KillHard();
    }
    // Wait is needed after a kill as well, so that the agent has ended before its output and data
    // files are read.
    const int code = agent.Wait();
    const std::string out = ReadFileForTest(scratch_.path() / "agent.out");
    // Describes what was done to the round, not how it went, so an agent that fails without cause
    // still counts as clean and is caught by the exit code check.
    const bool clean = r.tally_fault == "none" && r.cloud_fault == "none" && !r.kill;
    if (clean) {
      EXPECT_EQ(code, 0) << out << ReadFileForTest(scratch_.path() / "agent.err");
    }

    // Both files parse after every round, killed or not.
    for (const fs::path& file :
         {config::Path(), fs::path(config::Path()).replace_filename("seen_refs.json")}) {
      // An early kill can come before the agent has written a file, so absence is accepted but a
      // half-written file is not.
      if (!fs::exists(file)) continue;
      EXPECT_TRUE(base::ParseJson(ReadFileForTest(file))) << file;
    }

    // The first clean round may send records again: a kill or a lost reply can leave the receiver
    // holding records the agent never noted as sent. Only the second clean round, at indexes 2, 5,
    // 8 and so on, is held to pushing nothing twice.
    if (clean && previous_clean) {
      // Whatever the agent pushes now, the receiver must never have had.
      for (const JobLine& job : ParseResultLines(out)) {
        EXPECT_EQ(job.pushed, job.fetched - job.seen) << out;
      }
      const std::string log = ReadFileForTest(scratch_.path() / "cloud-sim.err");
      for (const std::string& line : Lines(log)) {
        std::smatch m;
        static const std::regex kIngested(R"(ingested (\d+) of (\d+))");
        if (std::regex_search(line, m, kIngested)) {
          // The log gives new records out of those received, so "ingested 5 of 8" would mean three
          // were already held.
          EXPECT_EQ(m[1], m[2]) << line;
        }
      }
    }
    EXPECT_GE(totals(), stored_before);
    previous_clean = clean;
    // Both must be gone before the next round, which binds the receiver's port again and uses the
    // same store and output files.
    tally.process->Stop();
    cloud.process->Stop();
  }

  // Every ledger entry of both companies over the whole window reached the receiver.
  Sim tally = StartTally(scratch_.path(),
                         {"--company", "Acme", "--company", "Beta", "--vouchers-per-day", "1"});
  const auto now = base::Clock::now();
  for (const auto& [company, source] :
       std::map<std::string, std::string>{{"Acme", "a"}, {"Beta", "b"}}) {
    std::string fetched, fetch_err;
    ASSERT_EQ(RunToEnd({kFernwickTally, "fetch", "--host", "127.0.0.1", "--port",
                        std::to_string(tally.port), "--company", company, "--from",
                        base::UtcDateDaysBefore(now, 3650), "--to", base::UtcDate(now)},
                       fetched, fetch_err, scratch_.path()),
              0)
        << fetch_err;
    // The store has gathered records from all rounds, so this checks the end result and not which
    // round delivered a record. Only missing ones are counted; repeats from recovery rounds are
    // allowed.
    const std::set<std::string> received = Received(store, source);
    std::size_t missing = 0, total = 0;
    for (const std::string& line : Lines(fetched)) {
      ++total;
      missing += received.contains(base::ParseJson(line)->dump()) ? 0 : 1;
    }
    // Without a minimum, an empty fetch would have nothing missing and would pass.
    EXPECT_GT(total, 1000u) << company;
    EXPECT_EQ(missing, 0u) << company << ": " << missing << " of " << total << " never arrived";
  }
}

}  // namespace
}  // namespace fernwick::e2e
