/*
 * Checks how the agent's JSON replies become the tray's status records. Captured replies are
 * decoded and compared field by field, and short inline bodies fix what happens with missing,
 * extra, null and wrongly typed members. DecodeStatus takes the whole status and DecodeLastSync
 * the result of one pass; both give a result that must be tested before its value is used.
 */
#include "status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fernwick::tray {
namespace {

// A file that cannot be opened gives "", which the callers assert against first, so that a missing
// capture is not mistaken for a decoding failure.
std::string Captured(const std::string& name) {
  const char* src = std::getenv("FERNWICK_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(src != nullptr ? src : ".") / "tests" / "tray" / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replies of `fernwick-agent console` after a pass over two jobs against the
// simulators; the second job has no webhook secret and so fails.
TEST(DecodeTest, CapturedStatusReply) {
  const std::string body = Captured("status_after_pass.json");
  ASSERT_FALSE(body.empty());
  auto st = DecodeStatus(body);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Version, "1.16.0");
  EXPECT_EQ(st->Connections, 1);
  EXPECT_EQ(st->JobCount, 2);
  EXPECT_EQ(st->PollIntervalMinutes, 15);
  ASSERT_EQ(st->Jobs.size(), 2u);
  EXPECT_EQ(st->Jobs[0].ConnectionLabel, "Head office");
  EXPECT_EQ(st->Jobs[0].Host, "127.0.0.1");
  EXPECT_GT(st->Jobs[0].Port, 0);
  EXPECT_EQ(st->Jobs[0].CompanyName, "Acme Traders");
  EXPECT_EQ(st->Jobs[0].ReportName, "Voucher Register");
  EXPECT_TRUE(st->Jobs[0].WebhookConfigured);
  EXPECT_FALSE(st->Jobs[1].WebhookConfigured);
  // One of the two jobs lacks a webhook.
  EXPECT_EQ(webhookGap(*st), 1);

  const lastSync& last = st->LastSync;
  // A UTC time in the form YYYY-MM-DDTHH:MM:SSZ is 20 characters long.
  EXPECT_EQ(last.At.size(), 20u);
  EXPECT_EQ(last.At.back(), 'Z');
  // The 70 fetched records are the 35 pushed by the first job and the 35 that the second could not
  // send.
  EXPECT_EQ(last.Fetched, 70);
  EXPECT_EQ(last.AlreadySeen, 0);
  EXPECT_EQ(last.Pushed, 35);
  EXPECT_EQ(last.Error,
            "webhook_url/webhook_secret not configured — 35 new record(s) fetched but not sent");
  ASSERT_EQ(last.Jobs.size(), 2u);
  EXPECT_EQ(last.Jobs[0].CompanyName, "Acme Traders");
  EXPECT_EQ(last.Jobs[0].FromDate, "20261201");
  EXPECT_EQ(last.Jobs[0].ToDate, "20261206");
  EXPECT_EQ(last.Jobs[0].Pushed, 35);
  EXPECT_TRUE(last.Jobs[0].Error.empty());
  // The failing job's message is also the message of the whole pass, while the first job keeps an
  // empty error.
  EXPECT_EQ(last.Jobs[1].Error, last.Error);
}

TEST(DecodeTest, CapturedSyncNowReply) {
  const std::string body = Captured("sync_now.json");  // the same jobs, one pass later
  ASSERT_FALSE(body.empty());
  auto last = DecodeLastSync(body);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_TRUE(last->At.empty());  // /sync-now carries no pass time
  EXPECT_EQ(last->Fetched, 70);
  // The first job's 35 records now count as seen. The second job's 35 were never sent, so they are
  // new again: 70 = 35 seen + 0 pushed + 35 unsent.
  EXPECT_EQ(last->AlreadySeen, 35);
  EXPECT_EQ(last->Pushed, 0);
  EXPECT_EQ(last->Error,
            "webhook_url/webhook_secret not configured — 35 new record(s) fetched but not sent");
  ASSERT_EQ(last->Jobs.size(), 2u);
  EXPECT_EQ(last->Jobs[0].AlreadySeen, 35);
  EXPECT_EQ(last->Jobs[0].ReportName, "Voucher Register");
  EXPECT_TRUE(last->Jobs[0].Error.empty());
  EXPECT_EQ(last->Jobs[1].Error, last->Error);
}

TEST(DecodeTest, MissingMembersAreEmptyAndOthersIgnored) {
  auto st = DecodeStatus(R"({"Job_Count":3,"extra":{"a":[1,2]},"jobs":[{"port":9000,"x":1}],
                             "last_sync":{"jobs":[{"pushed":2,"changed":1,"back_dated":1,
                                                   "deleted_in_tally":3}]}})");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->LastSync.Jobs.size(), 1u);
  EXPECT_EQ(st->LastSync.Jobs[0].Pushed, 2);
  EXPECT_EQ(st->JobCount, 3);  // names match without regard to case
  EXPECT_EQ(st->Version, "");
  ASSERT_EQ(st->Jobs.size(), 1u);
  EXPECT_EQ(st->Jobs[0].Port, 9000);
  EXPECT_FALSE(st->Jobs[0].WebhookConfigured);
  EXPECT_TRUE(st->LastSync.At.empty());

  // White space after the object is accepted, and absent members keep their empty defaults.
  auto empty = DecodeStatus("{}\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->JobCount, 0);
  EXPECT_TRUE(empty->Jobs.empty());

  // Null is accepted in place of a string, a list or a number, and the list comes out empty.
  auto nulls = DecodeLastSync(R"({"at":null,"jobs":null,"pushed":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Jobs.empty());
}

// Types are not converted: "3" is no number, 1.5 no whole number and {} no list. One wrong member
// deep inside, such as a job's webhook_configured, fails the whole reply.
TEST(DecodeTest, BodiesThatAreNotTheRecordFail) {
  for (const char* bad :
       {"", "pong", "[]", R"({"job_count":"3"})", R"({"job_count":1.5})", R"({"jobs":{}})",
        R"({"jobs":[1]})", R"({"last_sync":[]})", R"({"last_sync":{"error":false}})",
        R"({"jobs":[{"webhook_configured":"yes"}]})"}) {
    EXPECT_FALSE(DecodeStatus(bad)) << bad;
  }
  EXPECT_FALSE(DecodeLastSync("<html>502</html>"));
  // The object itself is complete, so the failure comes from the text after it.
  EXPECT_FALSE(DecodeLastSync(R"({"error":"404 page not found"} trailing)"));
}

}  // namespace
}  // namespace fernwick::tray
