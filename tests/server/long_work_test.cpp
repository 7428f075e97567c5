// The requests whose work may take many minutes get 16 minutes to answer, and
// a message for the 503 the server sends should even that pass.
#include "server/long_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config.h"
#include "server/connection_endpoints.h"
#include "server/provision_endpoint.h"
#include "server/token.h"
#include "testing/temp_dir.h"
#include "web/recorder.h"

namespace fernwick::server {
namespace {

TEST(LongWork, PassesAndProvisioningMayTakeSixteenMinutesAndSayWhatBecomesOfThem) {
  testing::ScopedDataDir data;
  ASSERT_TRUE(config::Save(config::Default()));  // no connections: passes end at once
  struct Case {
    std::string name;
    web::HandlerFunc handler;
    web::Request request;
    std::string late_message_mentions;
  };
  web::Request job;
  job.Method = "POST";
  job.PathValues["id"] = encodeToken("Office::Acme::Day Book::");
  const Case cases[] = {
      {"/sync-now", handleSyncNow, web::Request{.Method = "POST"}, "next refresh"},
      {"/jobs/{id}/sync-now", handleJobSyncNow, job, "Last synced"},
      {"/webhooks/provision", handleProvision, web::Request{.Method = "POST", .Body = "{"},
       "listed on the page"},
  };
  for (const Case& c : cases) {
    web::Recorder rec;
    const auto before = std::chrono::steady_clock::now();
    c.handler(c.request, rec);
    EXPECT_GE(rec.deadline, before + kLongWorkDeadline) << c.name;
    EXPECT_LE(rec.deadline, std::chrono::steady_clock::now() + kLongWorkDeadline) << c.name;
    EXPECT_NE(rec.late_message.find(c.late_message_mentions), std::string::npos)
        << c.name << ": " << rec.late_message;
  }
}

}  // namespace
}  // namespace fernwick::server
