/*
 * Pins down the JSON that the server's replies are built from, and the ids that stand for jobs in
 * them. Job keys are turned into tokens and back, then status and result objects are built from
 * plain structs and compared as text, which fixes key order and escaping too. The last tests cover
 * hiding secrets in a config and how empty lists and special characters are written. Nothing here
 * needs a data folder or a network.
 */
#include "server/shapes.h"

#include <gtest/gtest.h>

#include "server/token.h"

namespace fernwick::server {
namespace {

TEST(TokenTest, RoundTripsAndNamesTheBadByte) {
  for (std::string text : {"", "a", "ab", "abc", "Main Office::Acme::Day Book::https://x/y?z",
                           "\xff\xfe\x01 ünïcode"}) {
    const std::string id = encodeToken(text);
    // The URL-safe alphabet without padding lets an id stand in a path as it is.
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    EXPECT_EQ(decodeToken(id), text);
  }
  // Eleven bytes make three full groups of four characters, and the two left over make three more:
  // 15 in all, with no "=".
  EXPECT_EQ(encodeToken("Main Office"), "TWFpbiBPZmZpY2U");

  struct Case {
    std::string id;
    std::string message;
  };
  // Positions count from 0. "+", "/" and "=" belong to standard base64 and are refused here. In
  // "TWFpb" the first four characters form a group, and the single one left at position 4 holds
  // just 6 bits, too few for a byte.
  const Case bad[] = {
      {"TWFp=", "invalid id: illegal base64 data at input byte 4"},
      {"TW+p", "invalid id: illegal base64 data at input byte 2"},
      {"TW/p", "invalid id: illegal base64 data at input byte 2"},
      {"TWFpb", "invalid id: illegal base64 data at input byte 4"},
      {"a b", "invalid id: illegal base64 data at input byte 1"},
  };
  for (const Case& c : bad) {
    auto got = decodeToken(c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(got.error().Is(base::kInvalidInput));
  }
}

// The angle brackets in the label make the tests below show how such characters are escaped.
config::TallyConnection Conn() {
  config::TallyConnection conn;
  conn.Label = "Main <Office>";
  conn.Host = "127.0.0.1";
  conn.Port = 9000;
  return conn;
}

TEST(ShapesTest, JobStatusObject) {
  config::TallyConnection conn = Conn();
  config::CompanyJob job;
  job.CompanyName = "Acme & Sons";
  job.ReportName = "Day Book";
  job.WebhookURL = "https://hooks.example/1";
  job.LastSyncedAt = "2026-12-01T10:00:00Z";
  const std::string key = "Main <Office>::Acme & Sons::Day Book::https://hooks.example/1";
  EXPECT_EQ(web::ToJson(jobStatusJSON(conn, job)),
            "{\"company_name\":\"Acme \\u0026 Sons\",\"connection_label\":\"Main "
            "\\u003cOffice\\u003e\",\"host\":\"127.0.0.1\",\"job_id\":\"" +
                encodeToken(key) +
                "\",\"job_key\":\"Main \\u003cOffice\\u003e::Acme \\u0026 Sons::Day "
                "Book::https://hooks.example/1\",\"last_synced_at\":\"2026-12-01T10:00:00Z\","
                "\"port\":9000,\"report_name\":\"Day Book\",\"webhook_configured\":false}");

  // Configured only when both the URL and the secret are set.
  struct Case {
    std::string url, secret;
    bool want;
  };
  for (const Case& c : {Case{"u", "s", true}, Case{"u", "", false}, Case{"", "s", false}}) {
    job.WebhookURL = c.url;
    job.WebhookSecret = c.secret;
    const web::JsonObject o = jobStatusJSON(conn, job);
    EXPECT_EQ(web::ToJson(o.at("webhook_configured")), c.want ? "true" : "false");
  }
}

TEST(ShapesTest, JobResultObjectHasOptionalKeysOnlyWhenSet) {
  syncer::JobResult r;
  r.ConnectionLabel = "L";
  r.Host = "h";
  r.Port = 9000;
  r.CompanyName = "C";
  r.ReportName = "R";
  r.WebhookURL = "https://w";
  r.FromDate = "20261201";
  r.ToDate = "20261214";
  r.Fetched = 5;
  r.AlreadySeen = 2;
  r.Pushed = 3;
  // The key joins label, company, report and webhook URL with "::", and the id is that key
  // encoded.
  const std::string id = encodeToken("L::C::R::https://w");
  EXPECT_EQ(web::ToJson(jobResultJSON(r)),
            "{\"already_seen\":2,\"company_name\":\"C\",\"connection_label\":\"L\",\"fetched\":5,"
            "\"from_date\":\"20261201\",\"host\":\"h\",\"job_id\":\"" +
                id +
                "\",\"job_key\":\"L::C::R::https://w\",\"port\":9000,\"pushed\":3,"
                "\"report_name\":\"R\",\"skipped\":false,\"to_date\":\"20261214\"}");

  // What the re-check found: each count present only when not zero.
  struct Count {
    // A pointer to member lets one loop set a different count in each round.
    std::int64_t syncer::JobResult::*field;
    const char* key;
  };
  const Count counts[] = {{&syncer::JobResult::Changed, "changed"},
                          {&syncer::JobResult::BackDated, "back_dated"},
                          {&syncer::JobResult::DeletedInTally, "deleted_in_tally"}};
  for (const Count& c : counts) {
    syncer::JobResult one = r;
    one.*c.field = 4;
    const web::JsonObject o = jobResultJSON(one);
    // The three counts are zero in `r`, so one key more means that setting a count adds its own
    // key and no other.
    EXPECT_EQ(o.size(), jobResultJSON(r).size() + 1) << c.key;
    EXPECT_EQ(web::ToJson(o.at(c.key)), "4");
  }
  r.Changed = 1;
  r.BackDated = 2;
  r.DeletedInTally = 3;
  // With the three set together, each key takes its alphabetical place, such as back_dated right
  // after already_seen.
  EXPECT_EQ(web::ToJson(jobResultJSON(r)),
            "{\"already_seen\":2,\"back_dated\":2,\"changed\":1,\"company_name\":\"C\","
            "\"connection_label\":\"L\",\"deleted_in_tally\":3,\"fetched\":5,"
            "\"from_date\":\"20261201\",\"host\":\"h\",\"job_id\":\"" +
                id +
                "\",\"job_key\":\"L::C::R::https://w\",\"port\":9000,\"pushed\":3,"
                "\"report_name\":\"R\",\"skipped\":false,\"to_date\":\"20261214\"}");

  r.Err = base::Error("push to Veritorn Pro: 500");
  r.SkipReason = "company not open";
  r.CompanyCheckWarning = "could not list companies";
  r.Skipped = true;
  const web::JsonObject o = jobResultJSON(r);
  EXPECT_EQ(web::ToJson(o.at("error")), "\"push to Veritorn Pro: 500\"");
  EXPECT_EQ(web::ToJson(o.at("skip_reason")), "\"company not open\"");
  EXPECT_EQ(web::ToJson(o.at("company_check_warning")), "\"could not list companies\"");
  EXPECT_EQ(web::ToJson(o.at("skipped")), "true");
  // The URL appears inside job_key but gets no key of its own.
  EXPECT_EQ(o.count("webhook_url"), 0u);
}

TEST(ShapesTest, RedactedHidesEverySecretAndLeavesTheArgument) {
  config::Config cfg = config::Default();
  cfg.TallyConnections.push_back(Conn());
  // A short and a long secret must give the same mask, so its length tells nothing. An empty one
  // stays empty, which still shows that no secret is set.
  for (std::string secret : {"x", "", "a-very-long-secret-of-many-characters-0123456789"}) {
    config::CompanyJob job;
    job.WebhookSecret = secret;
    cfg.TallyConnections[0].Jobs.push_back(job);
  }
  const config::Config before = cfg;
  const config::Config r = redacted(cfg);
  EXPECT_EQ(cfg, before);
  ASSERT_EQ(r.TallyConnections[0].Jobs.size(), 3u);
  EXPECT_EQ(r.TallyConnections[0].Jobs[0].WebhookSecret, "••••••••");
  EXPECT_EQ(r.TallyConnections[0].Jobs[1].WebhookSecret, "");
  EXPECT_EQ(r.TallyConnections[0].Jobs[2].WebhookSecret, "••••••••");
  // size() counts bytes: eight bullets of three UTF-8 bytes each make 24.
  EXPECT_EQ(std::string(kRedactedSecret).size(), 24u);
}

TEST(JsonValueTest, ListsAreNeverNullAndStringsAreHtmlSafe) {
  // The keys are given as b, a, c and come out sorted. U+2028 is escaped because older JavaScript
  // takes it for a line end inside a string.
  const web::JsonObject o{{"b", web::JsonArray{}}, {"a", "<x>&\u2028"}, {"c", web::JsonObject{}}};
  EXPECT_EQ(web::ToJson(o), "{\"a\":\"\\u003cx\\u003e\\u0026\\u2028\",\"b\":[],\"c\":{}}");
}

}  // namespace
}  // namespace fernwick::server
