// The connection and job handlers in process: settings changes, their
// refusals, and changes made at the same time.
#include "server/connection_endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "config/config.h"
#include "handler_requests.h"
#include "server/token.h"
#include "testing/temp_dir.h"
#include "web/recorder.h"

namespace fernwick::server {
namespace {

using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::WriteFileForTest;

// Gives each test its own data directory with a saved config: one connection, "Office", holding
// two identical jobs. The directory override is a member, so it is in place before SetUp saves and
// lasts until the test is over.
class ConnectionEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::Default();
    config::CompanyJob job;
    job.CompanyName = "Acme";
    job.ReportName = "Day Book";
    cfg.TallyConnections = {{.Label = "Office", .Host = "h", .Port = 9000, .Jobs = {job, job}}};
    ASSERT_TRUE(config::Save(cfg));
  }
  ScopedDataDir data_;
};

TEST_F(ConnectionEndpointsTest, AddsTrimmedConnectionsAndRefusesBadOnes) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // the reply, or the error message
  };
  // The cases run in order on one config, so the second "Branch" collides with the first. Member
  // names match in any case, but labels do not: "branch" is a new connection. The ids are the
  // label in Base64 without padding, so "High" gives SGlnaA. A missing or negative port becomes
  // 9000, while 4294967296 must come back whole, not cut to 32 bits.
  const Case cases[] = {
      {R"({"label":" Branch ","host":"\t10.0.0.5 ","port":9001})", 200,
       R"({"connection_id":"QnJhbmNo","host":"10.0.0.5","label":"Branch","port":9001})"},
      {R"({"Label":"Branch","HOST":"x"})", 409, "a connection labeled \"Branch\" already exists"},
      {R"({"label":"branch","host":"x"})", 200,
       R"({"connection_id":"YnJhbmNo","host":"x","label":"branch","port":9000})"},
      {R"({"label":"Neg","host":"x","port":-1})", 200,
       R"({"connection_id":"TmVn","host":"x","label":"Neg","port":9000})"},
      {R"({"label":"High","host":"x","port":65536,"extra":[1]})", 200,
       R"({"connection_id":"SGlnaA","host":"x","label":"High","port":65536})"},
      {R"({"label":"Higher","host":"x","port":4294967296})", 200,
       R"({"connection_id":"SGlnaGVy","host":"x","label":"Higher","port":4294967296})"},
      {"", 400, "invalid JSON body: "},
      {"{", 400, "invalid JSON body: "},
      {R"({"label":"x","host":"y","port":"9000"})", 400, "invalid JSON body: "},
      {R"({"label":"\u00a0","host":"y"})", 400, "label and host are required"},
      {"null", 400, "label and host are required"},
      {R"({"label":"Evil","host":"127.0.0.1:9300/config#"})", 400,
       "invalid host \"127.0.0.1:9300/config#\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    web::Recorder rec;
    handleConnections(Make("POST", c.body), rec);
    EXPECT_EQ(rec.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(rec.body, c.want + "\n");
    } else if (c.want.ends_with(": ")) {
      // A wanted text ending in ": " is only a prefix, as the JSON parser's own wording follows
      // it.
      EXPECT_TRUE(Error(rec).starts_with(c.want)) << rec.body;
    } else {
      EXPECT_EQ(Error(rec), c.want);
    }
  }
  std::vector<std::string> labels;
  // Read back from disk: the five accepted connections follow "Office" in the order they were
  // added, and the refused ones left no trace.
  for (const auto& c : config::Load().TallyConnections) labels.push_back(c.Label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Office", "Branch", "branch", "Neg", "High", "Higher"}));
}

// Each request loads, changes and saves the same file. If two overlapped, the later save would
// drop the earlier change, and the counts at the end would fall short.
TEST_F(ConnectionEndpointsTest, ConcurrentChangesAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      web::Recorder rec;
      // The raw strings join around the number: for i = 3 the body is {"label":"c3","host":"h"}.
      handleConnections(Make("POST", R"({"label":"c)" + std::to_string(i) + R"(","host":"h"})"),
                        rec);
      EXPECT_EQ(rec.status, 200) << rec.body;
    });
  }
  threads.emplace_back([] {
    web::Recorder rec;
    handleJob(Make("DELETE", "", "", encodeToken("Office::Acme::Day Book::")), rec);
    EXPECT_EQ(rec.status, 200) << rec.body;
  });
  for (std::thread& t : threads) t.join();
  const config::Config cfg = config::Load();
  // One connection from the fixture plus eight added make nine. The job id fits both identical
  // jobs, yet one delete must remove just one of them.
  ASSERT_EQ(cfg.TallyConnections.size(), 9u);
  EXPECT_EQ(cfg.TallyConnections[0].Jobs.size(), 1u);
}

TEST_F(ConnectionEndpointsTest, AnUnreadableFileIsRefusedAndLeftAlone) {
  // Cut off inside the array, so it cannot be parsed. The ids below name things the fixture did
  // save, which leaves the damage as the reason for each refusal.
  const std::string damaged = "{\"tally_connections\": [";
  WriteFileForTest(config::Path(), damaged);
  const std::string job_id = encodeToken("Office::Acme::Day Book::");
  struct Case {
    void (*handler)(const web::Request&, web::ResponseWriter&);
    web::Request request;
  };
  const Case cases[] = {
      {handleConnections, Make("POST", R"({"label":"New","host":"h"})")},
      {handleConnection, Make("DELETE", "", "", encodeToken("Office"))},
      {handleJob, Make("DELETE", "", "", job_id)},
  };
  for (const Case& c : cases) {
    web::Recorder rec;
    c.handler(c.request, rec);
    EXPECT_EQ(rec.status, 409);
    EXPECT_TRUE(Error(rec).starts_with("config.json is damaged and was left unchanged: "))
        << rec.body;
    // Checked after each handler, so one that rewrote the file, even with valid defaults, would be
    // caught.
    EXPECT_EQ(ReadFileForTest(config::Path()), damaged);
  }
}

}  // namespace
}  // namespace fernwick::server
