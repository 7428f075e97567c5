// Provisioning end to end: fernwick-agent console wires new jobs to datasets
// on cloud-sim (sign-in with and without two-step verification, recovery
// codes, lock-out, a cloud failure after the dataset exists), then a pass
// delivers a job's records, signed, to its new webhook. Afterwards neither
// the data folder nor any reply holds a password, code or token.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "config/config.h"
#include "e2e/child_process.h"
#include "e2e/programs.h"
#include "platform/http_client.h"
#include "testing/temp_dir.h"
#include "totp.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFileForTest;
using testing::ScopedDataDir;

const std::string& kAgent = kAgentProduct;

// The accounts of the run; every text here must stay out of the data folder
// and out of the agent's replies.
constexpr char kPlain[] = "plain.owner@example.com";
constexpr char kPlainPassword[] = "Pw-plain-7Qx!";
constexpr char kOtp[] = "otp.owner@example.com";
constexpr char kOtpPassword[] = "Pw-otp-93Kz?";
constexpr char kOtpKey[] = "JBSWY3DPEHPK3PXPJBSWY3DP";
constexpr char kRecovery[] = "rc-alpha-7731";
constexpr char kLocked[] = "locked.owner@example.com";
constexpr char kLockedPassword[] = "Pw-locked-55Lm";

struct Reply {
  int status = 0;
  std::string body;
};

Reply Http(const std::string& method, const std::string& url, const std::string& body = "") {
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = 150s;
  auto reply = platform::SendHttpBuffered(req, 1 << 20);
  if (!reply) return {0, reply.error().Message()};
  return {reply->status, reply->body};
}

std::string Member(const std::string& json_text, const char* name) {
  auto json = base::ParseJson(json_text);
  std::string out;
  if (!json || !json->is_object() || !base::ReadString(*json, name, out)) {
    ADD_FAILURE() << "no " << name << " in " << json_text;
  }
  return out;
}

// Whether `needle` occurs in `hay` on its own: for a code of digits, not
// inside a longer run of digits (dates and amounts are full of digits).
bool Contains(const std::string& hay, const std::string& needle) {
  const bool digits = needle.find_first_not_of("0123456789") == std::string::npos;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    if (!digits) return true;
    auto digit = [&](std::size_t i) { return i < hay.size() && hay[i] >= '0' && hay[i] <= '9'; };
    if ((at == 0 || !digit(at - 1)) && !digit(at + needle.size())) return true;
  }
  return false;
}

class ProvisionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MissingProgram({kAgentTesting, kAgent, kTallySim, kCloudSim}), "");
  }

  // Each stand-in keeps what it receives in NAME-received.jsonl: one that
  // starts late need not read what another received.
  Sim StartCloud(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {kCloudSim,
                                     "--port",
                                     "0",
                                     "--store",
                                     (scratch_.path() / (name + "-received.jsonl")).string(),
                                     "--issued",
                                     (scratch_.path() / "issued.txt").string(),
                                     "--account",
                                     std::string(kPlain) + "=" + kPlainPassword,
                                     "--account",
                                     std::string(kOtp) + "=" + kOtpPassword,
                                     "--totp",
                                     std::string(kOtp) + "=" + kOtpKey,
                                     "--recovery",
                                     std::string(kOtp) + "=" + kRecovery,
                                     "--account",
                                     std::string(kLocked) + "=" + kLockedPassword,
                                     "--lockout-after",
                                     "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return StartSim(scratch_.path(), name, argv);
  }

  void UseCloud(int port) {
    ASSERT_TRUE(config::Update([&](config::Config& cfg) -> base::Status {
      cfg.CloudAPIBase = "http://127.0.0.1:" + std::to_string(port) + "/api";
      return {};
    }));
  }

  // POSTs a provisioning request; every reply is kept for the final search.
  Reply Provision(const std::string& email, const std::string& password, const std::string& code,
                  const std::string& label = "Books") {
    std::string body = R"({"email":")" + email + R"(","password":")" + password +
                       R"(","mfa_code":")" + code + R"(","dataset_name":"Acme books",)" +
                       R"("connection_label":")" + label + R"(","host":"127.0.0.1","port":)" +
                       std::to_string(tally_port_) +
                       R"(,"company_name":"Acme","report_name":"Voucher Register"})";
    Reply r = Http("POST", Api("/webhooks/provision"), body);
    replies_.push_back(r.body);
    return r;
  }

  std::string Api(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(api_port_) + path;
  }

  int Datasets(int cloud_port) {
    Reply r = Http("GET", "http://127.0.0.1:" + std::to_string(cloud_port) + "/sim/cloud");
    auto json = base::ParseJson(r.body);
    std::int64_t n = -1;
    EXPECT_TRUE(json && base::ReadInt(*json, "datasets", n)) << r.body;
    return static_cast<int>(n);
  }

  std::size_t Jobs() {
    std::size_t n = 0;
    for (const auto& c : config::Load().TallyConnections) n += c.Jobs.size();
    return n;
  }

  ScopedDataDir data_;  // children inherit STATE_DIRECTORY
  testing::TempDir scratch_;
  int api_port_ = FreePort();
  int tally_port_ = 0;
  std::vector<std::string> replies_;
};

TEST_F(ProvisionE2ETest, ProvisionsJobsThatDeliverAndKeepsNoSecrets) {
  Sim tally = StartSim(scratch_.path(), "tally",
                       {kTallySim, "--company", "Acme", "--vouchers-per-day", "2"});
  tally_port_ = tally.port;
  Sim cloud = StartCloud("cloud", {});
  // One existing connection without jobs; its label is the one provisioned to.
  config::Config cfg = config::Default();
  cfg.UpdateURL = "";
  cfg.PollIntervalMinutes = 24 * 60;  // only the start-up pass runs by itself
  cfg.TallyConnections.push_back({.Label = "Books", .Host = "127.0.0.1", .Port = tally.port});
  ASSERT_TRUE(config::Save(cfg));
  UseCloud(cloud.port);

  Console agent = StartConsole(kAgentTesting, scratch_.path(), api_port_);
  ASSERT_TRUE(agent.up);

  // An account without two-step verification; the label names the existing
  // connection, so the job goes there although host and port differ.
  Reply plain = Provision(kPlain, kPlainPassword, "");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::string source = Member(plain.body, "data_source_id");
  config::Config after = config::Load();
  ASSERT_EQ(after.TallyConnections.size(), 1u);
  ASSERT_EQ(after.TallyConnections[0].Jobs.size(), 1u);
  EXPECT_EQ(after.TallyConnections[0].Jobs[0].WebhookURL,
            "http://127.0.0.1:" + std::to_string(cloud.port) + "/api/webhooks/" + source);
  EXPECT_EQ(Member(plain.body, "job_key"),
            after.TallyConnections[0].JobKey(after.TallyConnections[0].Jobs[0]));

  // A pass delivers the job's records to the new webhook, signed with the
  // secret the cloud handed out (cloud-sim stores only what verifies).
  std::string out, err;
  ASSERT_EQ(RunToEnd({kAgent, "sync-now"}, out, err, scratch_.path()), 0) << out << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(pushed (\d+))"))) << out;
  const long pushed = std::stol(m[1]);
  EXPECT_GT(pushed, 0) << out;
  long stored = 0;
  std::istringstream lines(ReadFileForTest(scratch_.path() / "cloud-received.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"data_source_id\":\"" + source + "\"") != std::string::npos) ++stored;
  }
  EXPECT_EQ(stored, pushed);

  // Two-step verification: first the ask for a code, with nothing created.
  const int datasets = Datasets(cloud.port);
  Reply ask = Provision(kOtp, kOtpPassword, "");
  EXPECT_EQ(ask.status, 401);
  EXPECT_NE(ask.body.find(R"("mfa_required":true)"), std::string::npos) << ask.body;
  EXPECT_EQ(Datasets(cloud.port), datasets);
  EXPECT_EQ(Jobs(), 1u);
  // Then the same request with the current code.
  const auto key = cloudsim::DecodeBase32(kOtpKey);
  ASSERT_TRUE(key);
  const std::string code = cloudsim::TotpCode(
      *key, cloudsim::TotpStep(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()));
  Reply with_code = Provision(kOtp, kOtpPassword, " " + code + " ");
  EXPECT_EQ(with_code.status, 200) << with_code.body;
  EXPECT_EQ(Jobs(), 2u);

  // A recovery code works once.
  EXPECT_EQ(Provision(kOtp, kOtpPassword, kRecovery).status, 200);
  Reply again = Provision(kOtp, kOtpPassword, kRecovery);
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body.find("two-step verification code is current"), std::string::npos)
      << again.body;
  EXPECT_EQ(Jobs(), 3u);

  // Repeated wrong passwords lock sign-in.
  for (int i = 0; i < 3; ++i) {
    Reply wrong = Provision(kLocked, "not-the-password", "");
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    EXPECT_NE(wrong.body.find("check the email and password"), std::string::npos);
  }
  Reply locked = Provision(kLocked, kLockedPassword, "");
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_NE(locked.body.find("wait about 15 minutes"), std::string::npos);

  // The cloud fails after the dataset exists: both ids come back, no job.
  Sim failing = StartCloud("failing", {"--api-fault", "data-source-500"});
  UseCloud(failing.port);
  Reply partial = Provision(kPlain, kPlainPassword, "", "Elsewhere");
  EXPECT_EQ(partial.status, 500) << partial.body;
  EXPECT_FALSE(Member(partial.body, "dataset_id").empty());
  EXPECT_FALSE(Member(partial.body, "data_source_id").empty());
  EXPECT_EQ(Jobs(), 3u);
  EXPECT_EQ(config::Load().TallyConnections.size(), 1u);

  agent.process->Stop();

  // Nothing secret in the data folder or in any reply.
  std::vector<std::string> secrets = {kPlainPassword, kOtpPassword, kLockedPassword,
                                      kRecovery,      code,         kOtpKey,
                                      kPlain,         kOtp,         kLocked};
  std::vector<std::string> webhook_secrets;
  std::istringstream issued(ReadFileForTest(scratch_.path() / "issued.txt"));
  for (std::string kind, value; issued >> kind >> value;) {
    (kind == "webhook_secret" ? webhook_secrets : secrets).push_back(value);
  }
  ASSERT_GE(secrets.size(), 9u + 4u) << "cloud-sim issued no tokens";
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFileForTest(entry.path());
  }
  EXPECT_TRUE(files.contains((data_.path() / "config.json").string()));
  EXPECT_TRUE(files.contains((data_.path() / "fernwick.log").string()));
  for (const std::string& secret : secrets) {
    for (const auto& [path, text] : files) {
      EXPECT_FALSE(Contains(text, secret)) << secret << " found in " << path;
    }
    for (const std::string& body : replies_) {
      EXPECT_FALSE(Contains(body, secret)) << secret << " found in reply " << body;
    }
  }
  for (const std::string& secret : webhook_secrets) {
    for (const std::string& body : replies_) {
      EXPECT_FALSE(Contains(body, secret)) << "webhook secret in reply " << body;
    }
  }
}

}  // namespace
}  // namespace fernwick::e2e
