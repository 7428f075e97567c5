// The agent's own endpoints and the Host/Origin checks, called in process.
#include <gtest/gtest.h>

#include "base/dates.h"
#include "config/config.h"
#include "logx/logx.h"
#include "server/guard.h"
#include "server/last.h"
#include "server/server.h"
#include "server/shapes.h"
#include "server/token.h"
#include "testing/temp_dir.h"
#include "web/recorder.h"

namespace fernwick::server {
namespace {

using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::WriteFileForTest;

// Sends hand-built requests through the guarded handler into a recorder, then checks the reply,
// the config file on disk and the log text. Call builds a request that passes the host check
// unless a test overrides its headers. Each test gets its own data directory and log, so whatever
// it saves or logs is gone for the next one. The last sync result lives outside the fixture, so it
// is cleared both before and after each test. Tests that need a config save one first, because the
// handler reads it from disk.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::Init(dir_.path() / "fernwick.log");
    // The default Result is what makes /status answer with an empty "last_sync" object. A result
    // left over from another test would show up there instead.
    SetLast(syncer::Result{});
  }
  void TearDown() override { SetLast(syncer::Result{}); }

  // Splits the target at the first "?": "/tally/companies?port=1" gives RawPath "/tally/companies"
  // and RawQuery "port=1". Path is a plain copy of RawPath with no percent-decoding, so use only
  // targets whose path needs none.
  web::Recorder Call(std::string method, std::string target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Request req;
    req.Method = std::move(method);
    req.Target = target;
    const std::size_t q = target.find('?');
    // Without a "?", q is npos and substr returns the whole target, so this line needs no branch
    // of its own.
    req.RawPath = target.substr(0, q);
    req.Path = req.RawPath;
    if (q != std::string::npos) req.RawQuery = target.substr(q + 1);
    // The port must be the one handed to guarded() below, otherwise every call that keeps this
    // default is answered with 403.
    req.Header.Add("Host", "127.0.0.1:9300");
    // Set replaces where Add would append, so a Host given by the caller takes the place of the
    // default one.
    for (auto& [k, v] : headers) req.Header.Set(k, v);
    req.Body = std::move(body);
    web::Recorder rec;
    handler_(req, rec);
    return rec;
  }

  // Reads the whole log again on each call, so a search also finds lines written by earlier
  // requests of the same test.
  std::string LogText() { return ReadFileForTest(dir_.path() / "fernwick.log"); }

  ScopedDataDir dir_;
  // Members are built before SetUp runs, so dir_ already has its path when the log is opened
  // there.
  web::HandlerFunc handler_ = guarded(Handler(), 9300);
};

config::Config OneJob(std::string secret) {
  config::Config cfg = config::Default();
  config::TallyConnection conn;
  conn.Label = "Main";
  conn.Host = "127.0.0.1";
  conn.Port = 9000;
  config::CompanyJob job;
  job.CompanyName = "Acme";
  job.ReportName = "Day Book";
  job.RecordTag = "VOUCHER";
  job.ExternalRefTag = "VOUCHERKEY";
  job.WebhookURL = "https://hooks.example/1";
  job.WebhookSecret = std::move(secret);
  conn.Jobs.push_back(job);
  cfg.TallyConnections.push_back(conn);
  return cfg;
}

// No config is saved first, so /status has to answer without one. HEAD is expected to produce the
// "pong" body too, because the recorder shows what the handler itself wrote.
TEST_F(EndpointsTest, PlainEndpointsAnswerAnyMethod) {
  for (std::string method : {"GET", "POST", "DELETE", "HEAD"}) {
    web::Recorder ping = Call(method, "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
    EXPECT_EQ(ping.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    web::Recorder version = Call(method, "/version");
    EXPECT_EQ(version.body, "1.16.0");
    EXPECT_EQ(Call(method, "/status").status, 200);
    EXPECT_EQ(Call(method, "/log").status, 200);
  }
}

TEST_F(EndpointsTest, StatusBeforeAndAfterAPass) {
  ASSERT_TRUE(config::Save(OneJob("s3cret")));
  const std::string job_id = encodeToken("Main::Acme::Day Book::https://hooks.example/1");
  const std::string log = (dir_.path() / "fernwick.log").string();
  web::Recorder before = Call("GET", "/status");
  EXPECT_EQ(before.headers.Get("Content-Type"), "application/json");
  // The whole body is compared, so key order counts: keys are alphabetical at each level, with no
  // spaces and one line feed at the end. The log path goes through ToJson because a Windows path
  // holds backslashes that JSON must escape.
  EXPECT_EQ(before.body,
            "{\"connections\":1,\"connections_detail\":[{\"connection_id\":\"TWFpbg\",\"host\":"
            "\"127.0.0.1\",\"job_count\":1,\"label\":\"Main\",\"port\":9000,\"skip_company_"
            "check\":false}],\"job_count\":1,\"jobs\":[{\"company_name\":\"Acme\",\"connection_"
            "label\":\"Main\",\"host\":\"127.0.0.1\",\"job_id\":\"" +
                job_id +
                "\",\"job_key\":\"Main::Acme::Day Book::https://hooks.example/1\",\"last_synced_"
                "at\":\"\",\"port\":9000,\"report_name\":\"Day Book\",\"webhook_configured\":true}"
                "],\"last_sync\":{},\"log\":" +
                web::ToJson(web::JsonValue(log)) +
                ",\"overlap_days\":3,\"poll_interval_minutes\":15,\"version\":\"1.16.0\"}\n");

  syncer::Result pass;
  pass.At = base::Clock::time_point(std::chrono::seconds(1765706400));  // 2025-12-14T10:00:00Z
  // One job succeeds and one fails, so the totals can be told apart from either job's own counts:
  // fetched is 4 + 2 = 6, already_seen 1 + 0 = 1 and pushed 3 + 0 = 3. The error of the failed job
  // is also lifted to the level of the pass.
  syncer::JobResult ok, failed;
  ok.Fetched = 4;
  ok.AlreadySeen = 1;
  ok.Pushed = 3;
  failed.Fetched = 2;
  failed.Err = base::Error("push to Veritorn Pro: HTTP 500");
  pass.Jobs = {ok, failed};
  SetLast(pass);
  web::Recorder after = Call("GET", "/status");
  const std::size_t at = after.body.find("\"last_sync\":");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the text from "last_sync" up to the "log" key, which comes next in alphabetical
  // order. The second search starts at `at`, so nothing before the section can end it early.
  EXPECT_EQ(after.body.substr(at, after.body.find(",\"log\":") - at),
            "\"last_sync\":{\"already_seen\":1,\"at\":\"2025-12-14T10:00:00Z\",\"error\":\"push to "
            "Veritorn Pro: HTTP 500\",\"fetched\":6,\"jobs\":[" +
                web::ToJson(jobResultJSON(ok)) + "," + web::ToJson(jobResultJSON(failed)) +
                "],\"pushed\":3}");

  // A pass over nothing: a time, zero totals and an empty list.
  SetLast(syncer::Result{pass.At, {}});
  // "at" is followed directly by "fetched": with no failed job there is no "error" key at all,
  // rather than an empty one.
  EXPECT_NE(Call("GET", "/status")
                .body.find("\"last_sync\":{\"already_seen\":0,\"at\":\"2025-12-14T10:00:00Z\","
                           "\"fetched\":0,\"jobs\":[],\"pushed\":0}"),
            std::string::npos);
}

TEST_F(EndpointsTest, ConfigHidesSecretsAndKeepsTheFileOrder) {
  ASSERT_TRUE(config::Save(OneJob("s3cret")));
  // Kept for the last check of this test: showing the config must not write the masked secret back
  // over the real one.
  const std::string on_disk = ReadFileForTest(config::Path());
  web::Recorder rec = Call("GET", "/config");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body,
            config::Encode(redacted(OneJob("s3cret")), base::JsonWriter::Style::kCompact) + "\n");
  // The comparison above uses redacted() for its expected text and would still pass if redacted()
  // changed nothing. This line and the next pin the mask itself and the absence of the secret.
  EXPECT_NE(rec.body.find("\"webhook_secret\":\"••••••••\""), std::string::npos);
  EXPECT_EQ(rec.body.find("s3cret"), std::string::npos);
  EXPECT_TRUE(rec.body.starts_with("{\"tally_connections\":[{\"label\":\"Main\""));
  EXPECT_EQ(ReadFileForTest(config::Path()), on_disk);
}

TEST_F(EndpointsTest, ConfigPostTakesPositiveNumbersAndBooleans) {
  struct Case {
    std::string body;
    int status;
    // 64 bits wide because the table holds 4294967296 (2^32) and 2147483648 (2^31), which a 32-bit
    // int cannot represent.
    std::int64_t overlap, poll;
    bool auto_update;
    // Defaults to true so that only the rows about the re-check need to mention it.
    bool recheck = true;
  };
  // Each row starts from the defaults, so 3, 15, true means that nothing changed. Zero, negative
  // and null values are skipped and still answer 200, while a value of the wrong type answers 400
  // and discards the whole request: in the row with "overlap_days":7 and "recheck":0 the overlap
  // stays 3.
  const Case cases[] = {
      {R"({"overlap_days":7,"poll_interval_minutes":30,"auto_update":false})", 200, 7, 30, false},
      {R"({"OVERLAP_DAYS":5})", 200, 5, 15, true},  // names match without regard to case
      {R"({"overlap_days":0,"poll_interval_minutes":-4})", 200, 3, 15, true},  // ignored
      {R"({"overlap_days":null,"auto_update":null,"other":"x"})", 200, 3, 15, true},
      {R"({"overlap_days":100000})", 200, 100000, 15, true},  // no upper bound
      {R"({"overlap_days":4294967296,"poll_interval_minutes":2147483648})", 200, 4294967296,
       2147483648, true},
      {R"({"overlap_days":9} trailing text is not read)", 200, 9, 15, true},
      {R"({"overlap_days":"7"})", 400, 3, 15, true},
      {R"({"auto_update":1})", 400, 3, 15, true},
      {R"({"overlap_days":1.5})", 400, 3, 15, true},
      {R"({"recheck":false})", 200, 3, 15, true, false},
      {R"({"Recheck":null,"auto_update":false})", 200, 3, 15, false, true},
      {R"({"recheck":"false"})", 400, 3, 15, true},
      {R"({"overlap_days":7,"recheck":0})", 400, 3, 15, true},
      {"not json", 400, 3, 15, true},
      {"", 400, 3, 15, true},
      {"[1]", 400, 3, 15, true},
  };
  for (const Case& c : cases) {
    // Saved anew for each row. Otherwise the 7 stored by the first row would still be there for
    // the rows that expect 3.
    ASSERT_TRUE(config::Save(config::Default()));
    web::Recorder rec = Call("POST", "/config", c.body);
    EXPECT_EQ(rec.status, c.status) << c.body;
    // Loaded from disk, so the row proves what was stored and not just what the reply claims.
    const config::Config got = config::Load();
    EXPECT_EQ(got.OverlapDays, c.overlap) << c.body;
    EXPECT_EQ(got.PollIntervalMinutes, c.poll) << c.body;
    EXPECT_EQ(got.AutoUpdate, c.auto_update) << c.body;
    EXPECT_EQ(got.Recheck, c.recheck) << c.body;
    if (c.status == 200) {
      // The reply is the complete new config. Encoding it without redacted() is enough here, since
      // the default config has no connections and so no secret to mask.
      EXPECT_EQ(rec.body, config::Encode(got, base::JsonWriter::Style::kCompact) + "\n");
    } else {
      // A refused body is answered in plain text, unlike the 403 replies of the host and origin
      // checks, which are JSON.
      EXPECT_EQ(rec.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_TRUE(rec.body.ends_with("\n"));
    }
  }
  // Checked once after the loop, because the log collects the lines of all rows. The "] " closes
  // the prefix of a log line, so the message must start right after it.
  EXPECT_NE(LogText().find("] /config updated\n"), std::string::npos);
  EXPECT_NE(LogText().find("] HTTP 400: invalid JSON: "), std::string::npos);
  EXPECT_NE(LogText().find("] HTTP 400: json: cannot read string into field \"recheck\" of type "
                           "boolean\n"),
            std::string::npos);

  // The re-check, once off, stays off through other changes and shows in
  // the reply until it is turned on again.
  web::Recorder off = Call("POST", "/config", R"({"recheck":false})");
  // The closing brace in the search text pins "recheck" as the last key of the object.
  EXPECT_NE(off.body.find(",\"recheck\":false}"), std::string::npos) << off.body;
  // Changing another setting loads and saves the entire config, so the stored false has to survive
  // that round trip.
  web::Recorder other = Call("POST", "/config", R"({"overlap_days":4})");
  EXPECT_NE(other.body.find(",\"recheck\":false}"), std::string::npos) << other.body;
  EXPECT_FALSE(config::Load().Recheck);
  EXPECT_NE(Call("GET", "/config").body.find(",\"recheck\":false}"), std::string::npos);
  web::Recorder on = Call("POST", "/config", R"({"recheck":true})");
  // The key is written only while the re-check is off; when it is on, the key is missing, and Load
  // reads a missing key as true.
  EXPECT_EQ(on.body.find("recheck"), std::string::npos) << on.body;
  EXPECT_TRUE(config::Load().Recheck);
}

TEST_F(EndpointsTest, ConfigPostRefusesADamagedFile) {
  // A file cut off in the middle, an empty file, and well-formed JSON with a value of the wrong
  // type. The request body is valid each time, so the answer is 409 and not the 400 of a bad
  // request.
  for (std::string damaged : {"{\"tally_connections\": [", "", "{\"overlap_days\": \"x\"}"}) {
    WriteFileForTest(config::Path(), damaged);
    web::Recorder rec = Call("POST", "/config", R"({"overlap_days":7})");
    EXPECT_EQ(rec.status, 409);
    EXPECT_TRUE(rec.body.starts_with("config.json is damaged and was left unchanged: "))
        << rec.body;
    // Compared byte for byte: saving defaults plus the new overlap would wipe out connections that
    // could still be recovered from the damaged text.
    EXPECT_EQ(ReadFileForTest(config::Path()), damaged);
  }
}

TEST_F(EndpointsTest, ConfigAndPageAnswerOtherMethodsWithNotFound) {
  // None of these requests carries an Origin, so they pass the guard and the 404 comes from the
  // routing. HEAD is not treated as GET for /config, and "/ping/" is not matched to "/ping".
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "/config"},
                                                        {"DELETE", "/config"},
                                                        {"HEAD", "/config"},
                                                        {"GET", "/nothing"},
                                                        {"GET", "/ping/"}}) {
    web::Recorder rec = Call(method, target);
    EXPECT_EQ(rec.status, 404) << method << " " << target;
    EXPECT_EQ(rec.body, "404 page not found\n");
  }
  EXPECT_EQ(LogText().find("404"), std::string::npos);  // never logged
}

TEST_F(EndpointsTest, LogShowsTheTailOrSaysWhyNot) {
  logx::Logf("a line to find");
  web::Recorder rec = Call("GET", "/log");
  EXPECT_EQ(rec.status, 200);
  EXPECT_NE(rec.body.find("a line to find"), std::string::npos);

  // A log file that is open for writing cannot be taken away on Windows (it
  // stays behind as "delete pending", or under Wine is still read through the
  // open handle), so the missing-log case is a POSIX one.
#ifdef _WIN32
  GTEST_SKIP() << "the open log cannot be removed on Windows";
#endif
  std::error_code ec;
  // remove returns false when there was nothing to delete, so this also proves that the log
  // existed. On POSIX an open file can lose its name; later log lines go to the nameless file and
  // the path stays missing.
  ASSERT_TRUE(std::filesystem::remove(dir_.path() / "fernwick.log", ec)) << ec.message();
  rec = Call("GET", "/log");
  EXPECT_EQ(rec.status, 404);
  EXPECT_TRUE(rec.body.starts_with("log not available: ")) << rec.body;
}

TEST_F(EndpointsTest, HostAndOriginChecks) {
  struct Case {
    std::string method, host, origin;
    int status;
  };
  // The host name is compared without regard to case, but the port must be present and equal.
  // Origin matters only for the methods that change something: GET and HEAD pass with a foreign
  // one, while POST and DELETE need http, a local name and port 9300. That is why "null", the
  // https form and port 9301 are refused.
  const Case cases[] = {
      {"GET", "127.0.0.1:9300", "", 200},
      {"GET", "localhost:9300", "", 200},
      {"GET", "LocalHost:9300", "", 200},
      {"GET", "[::1]:9300", "", 200},
      {"GET", "evil.example:9300", "", 403},
      {"GET", "127.0.0.1", "", 403},
      {"GET", "127.0.0.1:9301", "", 403},
      {"GET", "", "", 403},
      {"GET", "127.0.0.1:9300", "http://evil.example", 200},  // reading: the browser keeps it
      {"POST", "127.0.0.1:9300", "", 200},
      {"POST", "127.0.0.1:9300", "http://127.0.0.1:9300", 200},
      {"POST", "127.0.0.1:9300", "http://localhost:9300", 200},
      {"POST", "127.0.0.1:9300", "http://evil.example", 403},
      {"POST", "127.0.0.1:9300", "null", 403},
      {"POST", "127.0.0.1:9300", "https://127.0.0.1:9300", 403},
      {"DELETE", "127.0.0.1:9300", "http://localhost:9301", 403},
      {"HEAD", "127.0.0.1:9300", "http://evil.example", 200},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
    // An empty origin in the table means that the header is not sent at all, as with a client that
    // is not a browser.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    web::Recorder rec = Call(c.method, "/ping", "", headers);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.host << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
      EXPECT_TRUE(rec.body.starts_with("{\"error\":\"forbidden: ")) << rec.body;
    }
    // Checked on refused and accepted replies alike. An Access-Control header could let a foreign
    // page read the reply, and the rows that accept a GET from another origin rely on the browser
    // withholding it.
    for (const auto& [name, value] : rec.headers.Fields()) {
      EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
    }
  }
  // A refused change leaves the file as it was.
  ASSERT_TRUE(config::Save(config::Default()));
  const std::string before = ReadFileForTest(config::Path());
  // The same body is accepted in the table of config changes, so the Origin alone causes this
  // refusal, and it must come before the handler touches the file.
  web::Recorder rec =
      Call("POST", "/config", R"({"overlap_days":9})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(rec.status, 403);
  EXPECT_EQ(ReadFileForTest(config::Path()), before);
  EXPECT_NE(LogText().find("] HTTP 403: forbidden: cross-origin request from "), std::string::npos);
}

TEST_F(EndpointsTest, RequestsSentByOtherSitesAreRefusedExceptLinksToPages) {
  struct Case {
    std::string method, target, site, mode, dest;
    int status;
  };
  // Both "cross-site" and "same-site" are refused, in any letter case. The exception needs all of
  // GET, mode "navigate", destination "document" and a page as target; the refused rows for "/"
  // each break one of these, with an iframe, "no-cors" or POST. /status is no page, so even a
  // plain link to it is refused.
  const Case cases[] = {
      // <img src="http://127.0.0.1:9300/export?..."> on some site.
      {"GET", "/export?host=127.0.0.1&port=1", "cross-site", "no-cors", "image", 403},
      {"GET", "/tally/companies?port=1", "cross-site", "cors", "empty", 403},
      {"GET", "/ping", "same-site", "no-cors", "script", 403},
      {"GET", "/ping", "Cross-Site", "no-cors", "image", 403},
      {"GET", "/status", "cross-site", "navigate", "document", 403},
      {"GET", "/", "cross-site", "navigate", "iframe", 403},
      {"GET", "/", "cross-site", "no-cors", "document", 403},
      {"POST", "/", "cross-site", "navigate", "document", 403},
      {"POST", "/sync-now", "same-site", "navigate", "document", 403},
      // A link to the settings page or the log, from anywhere.
      {"GET", "/", "cross-site", "navigate", "document", 200},
      {"GET", "/log", "same-site", "navigate", "document", 200},
      // The settings page itself, and addresses typed by the user.
      {"GET", "/ping", "same-origin", "cors", "empty", 200},
      {"GET", "/status", "none", "navigate", "document", 200},
      // No fetch metadata at all (curl, the tray, older browsers).
      {"GET", "/ping", "", "", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.site + " " + c.mode + " " + c.dest);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty site stands for a client that sends none of the three headers, so the mode and
    // destination are left out with it.
    if (!c.site.empty()) {
      headers = {
          {"Sec-Fetch-Site", c.site}, {"Sec-Fetch-Mode", c.mode}, {"Sec-Fetch-Dest", c.dest}};
    }
    web::Recorder rec = Call(c.method, c.target, "", headers);
    EXPECT_EQ(rec.status, c.status) << rec.body;
    if (c.status == 403) {
      EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
      // The text matters as well as the status, since the host and origin checks also answer 403
      // with a "forbidden: " error.
      EXPECT_TRUE(rec.body.starts_with("{\"error\":\"forbidden: request sent by another site"))
          << rec.body;
    }
  }
  EXPECT_NE(LogText().find("] HTTP 403: forbidden: request sent by another site "
                           "(Sec-Fetch-Site: cross-site)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace fernwick::server
