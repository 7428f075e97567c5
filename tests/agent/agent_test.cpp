/*
 * Runs the agent's command line in-process and checks its exit code, both output streams and the
 * files left behind. Most tests go through RunAgent, which calls Main with two temporary files in
 * place of the console and reads them back through Drain. Each AgentTest gets a data folder of its
 * own, so config.json and fernwick.log start fresh for every test. The sync-now output test needs
 * no folder: it hands finished results straight to PrintSyncResult. The console test takes a port
 * first, so that Main returns with an error instead of serving.
 */
#include "agent.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "server/server.h"
#include "sync_now_command.h"
#include "testing/temp_dir.h"
#include "web/server.h"

namespace fernwick::agent {
namespace {

using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::WriteFileForTest;

constexpr char kUsage[] =
    "Norvane Fernwick v1.16.0\n"
    "\n"
    "This program runs as a Windows service and is managed by the installer.\n"
    "  install-service    register and start the service (Administrator)\n"
    "  uninstall-service  stop and remove the service (Administrator)\n"
    "  console            run in this window for troubleshooting\n"
    "  sync-now           run one sync pass immediately and print the result\n";

struct RunOutput {
  int code;
  std::string out;
  std::string err;
};

// Main leaves the stream positioned after its last write, so it has to be rewound before reading.
// Closing it here also deletes the temporary file, which means a stream can be drained only once.
std::string Drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

RunOutput RunAgent(std::vector<std::string> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Main has to return before either stream is drained, so its code is kept first and the result
  // is put together afterwards.
  int code = Main(args, out, err);
  return {code, Drain(out), Drain(err)};
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    unsetenv("INVOCATION_ID");  // as when run by hand, not by systemd
#endif
  }
  ScopedDataDir dir_;
};

TEST_F(AgentTest, VersionCreatesLogAndDefaultConfig) {
  // The fixture has already chosen the folder; removing it shows that start-up creates the folder
  // itself, not just the files in it.
  std::filesystem::remove_all(dir_.path());  // no data folder at all yet
  // The second round carries an extra argument, which must be ignored, and finds the folder and
  // config that the first one created.
  for (auto args : {std::vector<std::string>{"version"}, {"version", "now"}}) {
    RunOutput r = RunAgent(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "1.16.0\n");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "fernwick.log"));
  EXPECT_EQ(ReadFileForTest(config::Path()), config::Encode(config::Default()));
}

TEST_F(AgentTest, AnythingElsePrintsTheUsage) {
  // Command names are case-sensitive, so "Version" counts as unknown. No argument, an unknown one
  // and an empty one all print the usage to standard output and still exit with 0.
  for (auto args : {std::vector<std::string>{}, {"Version"}, {"help"}, {""}}) {
    RunOutput r = RunAgent(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST_F(AgentTest, StartUpNeverRewritesAnExistingConfig) {
  // An empty file, broken JSON and a valid file with a single key: none may be replaced or
  // completed with defaults, so the bytes must match exactly.
  for (std::string existing : {"", "{broken", R"({"overlap_days": 9})"}) {
    WriteFileForTest(config::Path(), existing);
    EXPECT_EQ(RunAgent({"version"}).code, 0);
    EXPECT_EQ(ReadFileForTest(config::Path()), existing);
  }
}

// A person running sync-now hears that the jobs could not be seen, instead
// of "nothing to sync"; nothing is run or written.
TEST_F(AgentTest, SyncNowRefusesAConfigItCannotRead) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: a folder stands where the file should be
    const char* cause;
  };
  // The first text lacks its last closing brace, so it does not parse. The second parses, but its
  // port is a string. The folder case yields no bytes to judge, so only the file's name is
  // expected in the message.
  const Case cases[] = {
      {"broken JSON", R"({"tally_connections":[{"host":"127.0.0.1","jobs":[{}]}])", "is damaged"},
      {"wrong type", R"({"tally_connections":[{"port":"9000"}]})", "is damaged"},
      {"a folder in its place", "", "config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears a folder as well as a file, so no case depends on what the one before it
    // left behind.
    std::filesystem::remove_all(config::Path());
    if (c.bytes.empty()) {
      std::filesystem::create_directory(config::Path());
    } else {
      WriteFileForTest(config::Path(), c.bytes);
    }
    RunOutput r = RunAgent({"sync-now"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("ERROR: cannot read config.json: ")) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    if (!c.bytes.empty()) {
      EXPECT_EQ(ReadFileForTest(config::Path()), c.bytes);
    }
    // A sync pass that had run could have left seen_refs.json, so its absence shows that the
    // command stopped at the config.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "seen_refs.json"));
  }
  // A readable file without jobs is no error.
  std::filesystem::remove_all(config::Path());
  WriteFileForTest(config::Path(), config::Encode(config::Default()));
  RunOutput r = RunAgent({"sync-now"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "no tally_connections configured — nothing to sync\n");
}

// Each job's line stays as it was; a job that re-checked a month says what
// that found on a line of its own, and a failed re-check fails nothing.
TEST(SyncNowOutputTest, OneLinePerJobAndOneMorePerRecheck) {
  syncer::JobResult job;
  job.ConnectionLabel = "Head office";
  job.CompanyName = "Acme";
  job.ReportName = "Day Book";
  job.FromDate = "20261211";
  job.ToDate = "20261214";
  // The counts agree with each other: 9 fetched less 6 already seen leaves 3 pushed.
  job.Fetched = 9;
  job.AlreadySeen = 6;
  job.Pushed = 3;
  const std::string line =
      "[Head office / Acme / Day Book] window 20261211-20261214 — fetched 9, already seen 6, "
      "pushed 3\n";
  syncer::Recheck found{.Month = std::chrono::year(2026) / std::chrono::May,
                        .Records = 412,
                        .BackDated = 2,
                        .Changed = 1,
                        .DeletedInTally = 1};
  syncer::Recheck baseline{
      .Month = std::chrono::year(2026) / std::chrono::April, .Records = 97, .Baseline = true};
  syncer::Recheck failed{.Month = std::chrono::year(2025) / std::chrono::December,
                         .Err = base::Error("fetch from Tally: connection refused")};

  struct Case {
    const char* name;
    std::optional<syncer::Recheck> rechecked;
    std::optional<base::Error> job_error;
    std::string out, err;
    int code;
  };
  // A failed re-check is reported on standard output and keeps code 0. A failed job keeps both of
  // its normal lines, adds an ERROR line on the error stream and turns the code to 1.
  const Case cases[] = {
      {"no re-check", std::nullopt, std::nullopt, line, "", 0},
      {"a month re-checked", found, std::nullopt,
       line + "[Head office / Acme / Day Book] re-checked 2026-05 — 412 records, 2 back-dated, 1 "
              "changed, 1 deleted in Tally\n",
       "", 0},
      {"a baseline", baseline, std::nullopt,
       line +
           "[Head office / Acme / Day Book] re-checked 2026-04 — 97 records, kept as the baseline "
           "(nothing pushed)\n",
       "", 0},
      {"a failed re-check", failed, std::nullopt,
       line + "[Head office / Acme / Day Book] re-check of 2025-12 failed — tried again next pass: "
              "fetch from Tally: connection refused\n",
       "", 0},
      {"a failed job that re-checked", found, base::Error("push to Veritorn Pro: HTTP 500"),
       line + "[Head office / Acme / Day Book] re-checked 2026-05 — 412 records, 2 back-dated, 1 "
              "changed, 1 deleted in Tally\n",
       "ERROR [Head office / Acme / Day Book]: push to Veritorn Pro: HTTP 500\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, so the re-check and error of one never show up in the next.
    syncer::JobResult r = job;
    r.Rechecked = c.rechecked;
    r.Err = c.job_error;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int code = PrintSyncResult(syncer::Result{.Jobs = {r}}, out, err);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Drain(out), c.out);
    EXPECT_EQ(Drain(err), c.err);
  }
}

TEST_F(AgentTest, ConsoleEndsWithTheServersErrorWhenThePortIsTaken) {
  web::Options options;
  // Port 0 lets the system choose a free port; Port() gives the real number once Listen has
  // succeeded. Listening is enough to hold it, so the handler is never needed.
  options.port = 0;
  web::Server taken(options, [](const web::Request&, web::ResponseWriter&) {});
  ASSERT_TRUE(taken.Listen());
  server::SetPortForTesting(taken.Port());
  RunOutput r = RunAgent({"console"});
  server::SetPortForTesting(0);
  const std::string address = "127.0.0.1:" + std::to_string(taken.Port());
  EXPECT_EQ(r.code, 1);
  // The banner is printed even though the bind fails, so it cannot be taken as proof that the API
  // is up.
  EXPECT_EQ(r.out, "Norvane Fernwick v1.16.0 — status API on " + address + " (Ctrl+C to stop)\n");
  // Only the start is compared, because the text after "bind: " comes from the system and differs
  // between platforms.
  EXPECT_TRUE(r.err.starts_with("ERROR: listen tcp " + address + ": bind: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  const std::string log = ReadFileForTest(dir_.path() / "fernwick.log");
  EXPECT_NE(log.find("] === console mode v1.16.0 ===\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sync"), std::string::npos) << "no pass runs without the API";
}

}  // namespace
}  // namespace fernwick::agent
