// /webhooks/provision against a scripted cloud service, called in process.
#include "server/provision_endpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.h"
#include "logx/logx.h"
#include "pusher/test_http_server.h"
#include "server/cloud_base.h"
#include "server/status_endpoints.h"
#include "server/token.h"
#include "testing/temp_dir.h"
#include "web/recorder.h"

namespace fernwick::server {
namespace {

using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;
using testing::WriteFileForTest;

// The spaces around the password are there to show it is sent untrimmed. The leak checks look for
// the inner "hunter2", which matches whether or not the spaces survive.
constexpr char kPassword[] = "  hunter2 pw ";
constexpr char kEmail[] = "owner@example.com";

// These three replies make up the happy path: sign-in, dataset creation, then the data source with
// its webhook secret.
const TestReply kLogin{200, R"({"access_token":"tok-secret","mfa_required":false})"};
// The id "src-d" differs from the "src-1" in kSource on purpose. A test can then tell whether an
// id came from creating the dataset or from reading its data source.
const TestReply kDataset{201, R"({"id":"ds-1","data_source_id":"src-d"})"};
const TestReply kSource{200, R"({"id":"src-1","config":{"webhook_secret":"whsec-1"}})"};

// Each test gets its own data folder, log and scripted cloud, and calls the handler directly.
// SetUp leaves a saved config with one connection, "Shop", without jobs, so a test that needs
// another cloud reply calls SetScript again before it posts.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::Init(dir_.path() / "fernwick.log");
    // An empty script still does work: it fills in the happy path and saves the config that the
    // tests start from.
    SetScript({});
  }

  // The cloud answers "METHOD target" from `script` over the happy path.
  void SetScript(std::map<std::string, TestReply> script) {
    // std::map::merge takes over just the keys the target lacks, so a reply given by the test
    // wins. With a 401 for "POST /api/auth/login", that entry stays and the other two are filled
    // in.
    script.merge(std::map<std::string, TestReply>{{"POST /api/auth/login", kLogin},
                                                  {"POST /api/datasets", kDataset},
                                                  {"GET /api/datasets/ds-1/data-source", kSource}});
    script_ = std::move(script);
    // Starting from the defaults drops jobs and connections saved earlier, so calling this inside
    // a loop gives each case the same starting config.
    config::Config cfg = config::Default();
    // The base ends in "/api", which is why the script's targets begin with it.
    cfg.CloudAPIBase = cloud_.Url("/api");
    // Host and port differ from the "h" that Body sends, so a test can see whether an existing
    // connection keeps its own address.
    cfg.TallyConnections.push_back({.Label = "Shop", .Host = "10.0.0.9", .Port = 9001});
    // ASSERT_TRUE returns from this function alone, which must therefore stay void. A caller
    // carries on after a failed save, with the failure recorded.
    ASSERT_TRUE(config::Save(cfg));
  }

  web::Recorder Post(std::string body) {
    web::Request req;
    req.Method = "POST";
    req.Target = req.Path = req.RawPath = "/webhooks/provision";
    req.Body = std::move(body);
    web::Recorder rec;
    handleProvision(req, rec);
    return rec;
  }

  // `extra` goes in just before the closing brace, so it must begin with a comma, as in
  // `,"port":1234`. Email, dataset name and company name carry spaces that the endpoint has to
  // trim.
  static std::string Body(std::string extra = "") {
    return std::string(R"({"email":"  )") + kEmail + R"( ","password":")" + kPassword +
           R"(","dataset_name":" Books ","connection_label":"Shop","host":"h","company_name":" Acme ",)"
           R"("report_name":"Day Book")" +
           extra + "}";
  }

  std::string Log() { return ReadFileForTest(dir_.path() / "fernwick.log"); }
  // The count runs over the whole test and SetScript does not reset it. A zero after a loop
  // therefore speaks for each case in it.
  std::size_t CloudCalls() { return cloud_.Requests().size(); }

  // Members are destroyed in reverse order. The server goes first, while the script and hook its
  // handler reads still exist, and the data folder goes last.
  ScopedDataDir dir_;
  std::map<std::string, TestReply> script_;
  // A test can set this hook to act while the endpoint is waiting for the cloud. It runs before
  // the reply is looked up; left empty it is skipped, since calling an empty std::function throws.
  std::function<void(const TestRequest&)> on_request_;
  TestHttpServer cloud_{[this](const TestRequest& r) {
    if (on_request_) on_request_(r);
    // The script is looked up anew for each request, so SetScript takes effect without restarting
    // the server. A request nobody scripted gets a 404 instead of a silent success.
    auto it = script_.find(r.method + " " + r.target);
    return it != script_.end() ? it->second : TestReply{404, "no route"};
  }};
};

TEST_F(ProvisionTest, AddsTheJobToTheConnectionOfThatLabel) {
  // The port is sent although "Shop" already has one. It must turn up in the log line but not in
  // the saved connection.
  web::Recorder rec = Post(Body(R"(,"port":1234)"));
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(rec.Header().Get("Content-Type"), "application/json");
  // The webhook URL is the cloud base plus "/webhooks/" and the id from the data source reply,
  // "src-1", not the "src-d" of the dataset reply.
  const std::string url = cloud_.Url("/api/webhooks/src-1");
  const std::string key = "Shop::Acme::Day Book::" + url;
  // The comparison is exact, so the key order and the final newline are part of what the reply
  // promises. job_id is the encoded form of job_key.
  EXPECT_EQ(rec.body, R"({"data_source_id":"src-1","dataset_id":"ds-1","job_id":")" +
                          encodeToken(key) + R"(","job_key":")" + key + "\"}\n");
  // Reading the config back from disk checks what was saved, not what the handler held in memory.
  config::Config cfg = config::Load();
  ASSERT_EQ(cfg.TallyConnections.size(), 1u);
  EXPECT_EQ(cfg.TallyConnections[0].Host, "10.0.0.9");  // the connection is used as it is
  EXPECT_EQ(cfg.TallyConnections[0].Port, 9001);
  ASSERT_EQ(cfg.TallyConnections[0].Jobs.size(), 1u);
  // The request names neither tag, so "VOUCHER" and "VOUCHERKEY" are the defaults. The company
  // name has lost the spaces it was sent with.
  EXPECT_EQ(cfg.TallyConnections[0].Jobs[0], (config::CompanyJob{.CompanyName = "Acme",
                                                                 .ReportName = "Day Book",
                                                                 .RecordTag = "VOUCHER",
                                                                 .ExternalRefTag = "VOUCHERKEY",
                                                                 .WebhookURL = url,
                                                                 .WebhookSecret = "whsec-1"}));
  // Sign-in got the trimmed email and the password as sent.
  EXPECT_EQ(cloud_.Requests()[0].body,
            std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + "\"}");
  EXPECT_NE(
      Log().find(
          R"(/webhooks/provision: provisioning dataset "Books" for connection "Shop" (h:1234))"),
      std::string::npos);
  EXPECT_NE(Log().find("/webhooks/provision: created job \"" + key + "\" (dataset ds-1)"),
            std::string::npos);
  // Email, password and access token serve the sign-in alone. None may stay behind in the log, the
  // reply or the config file.
  for (const std::string& secret :
       {std::string(kEmail), std::string("hunter2"), std::string("tok-secret")}) {
    EXPECT_EQ(Log().find(secret), std::string::npos) << secret;
    EXPECT_EQ(rec.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(ReadFileForTest(config::Path()).find(secret), std::string::npos) << secret;
  }
  // The webhook secret cannot join the loop above because the saved job needs it in the config.
  // The reply must still leave it out.
  EXPECT_EQ(rec.body.find("whsec-1"), std::string::npos);
}

// Labels match by case, so "shop" gets a connection of its own beside "Shop". A missing, null,
// zero or negative port becomes 9000, while 70000 is kept as given. 4294967296 is 2^32, which
// would turn into 0 if the port were cut to 32 bits.
TEST_F(ProvisionTest, NewLabelsGetAConnectionWithTheRequestedPort) {
  const struct {
    std::string label;
    std::string port;
    std::int64_t want_port;
  } cases[] = {{"shop", "", 9000},
               {"B", R"(,"port":0)", 9000},
               {"C", R"(,"port":-5)", 9000},
               {"D", R"(,"port":70000)", 70000},
               {"F", R"(,"port":4294967296)", 4294967296},
               {"E", R"(,"port":null,"record_tag":" ROW ","external_ref_tag":"ID")", 9000}};
  for (const auto& c : cases) {
    std::string body = Body(c.port);
    // The six characters replaced are "Shop" with its two quotes. The connection label is the one
    // place where Body has them.
    body.replace(body.find("\"Shop\""), 6, "\"" + c.label + "\"");
    web::Recorder rec = Post(body);
    ASSERT_EQ(rec.status, 200) << rec.body;
  }
  config::Config cfg = config::Load();
  // Seven is the "Shop" connection from the setup plus one for each of the six cases. New ones are
  // appended in order, so case i is at index i + 1.
  ASSERT_EQ(cfg.TallyConnections.size(), 7u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const config::TallyConnection& conn = cfg.TallyConnections[i + 1];
    EXPECT_EQ(conn.Label, cases[i].label);
    EXPECT_EQ(conn.Host, "h");
    EXPECT_EQ(conn.Port, cases[i].want_port);
    EXPECT_FALSE(conn.SkipCompanyCheck);
    ASSERT_EQ(conn.Jobs.size(), 1u);
  }
  // Index 6 is the case labelled "E", the one that sends tags. " ROW " is saved without its
  // spaces.
  EXPECT_EQ(cfg.TallyConnections[6].Jobs[0].RecordTag, "ROW");
  EXPECT_EQ(cfg.TallyConnections[6].Jobs[0].ExternalRefTag, "ID");
}

TEST_F(ProvisionTest, RefusesBadRequestsBeforeAskingTheCloud) {
  // `want` is the start of the body, because the JSON errors end in the parser's own words. A
  // password of one space counts as given, since passwords are not trimmed, while an email of one
  // space counts as missing. The fields made up of U+3000 or U+00A0 are blank too, and
  // company_name is not required.
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", Body(), 404, "404 page not found\n"},
      {"POST", "{", 400, R"({"error":"invalid JSON body: )"},
      {"POST", Body(R"(,"port":"9000")"), 400, R"({"error":"invalid JSON body: )"},
      {"POST", "[]", 400, R"({"error":"invalid JSON body: )"},
      {"POST", "{}", 400,
       R"({"error":"missing required field(s): email, password, dataset_name, connection_label, host, report_name"})"
       "\n"},
      {"POST",
       R"({"email":" ","password":" ","dataset_name":"d","connection_label":"l","host":"h","report_name":"r"})",
       400,
       R"({"error":"missing required field(s): email"})"
       "\n"},
      {"POST",
       "{\"email\":\"e\",\"password\":\"p\",\"dataset_name\":\"\u3000\",\"connection_label\":\"l\","
       "\"host\":\"\u2003h\",\"report_name\":\"\u00a0\"}",
       400,
       R"({"error":"missing required field(s): dataset_name, report_name"})"
       "\n"},
  };
  for (const auto& c : cases) {
    // The request is built by hand because Post fixes the method to POST.
    web::Request req;
    req.Method = c.method;
    req.Body = c.body;
    web::Recorder rec;
    handleProvision(req, rec);
    EXPECT_EQ(rec.status, c.status) << c.body;
    EXPECT_TRUE(rec.body.starts_with(c.want)) << rec.body;
  }
  EXPECT_EQ(CloudCalls(), 0u);
  EXPECT_EQ(config::Load().TallyConnections[0].Jobs.size(), 0u);
}

TEST_F(ProvisionTest, CloudFailuresGetTheirRepliesAndLeaveTheConfigAlone) {
  // The password was accepted but a code is still due, so the reply carries an mfa_token and no
  // access token.
  const std::string mfa = R"({"mfa_required":true,"mfa_token":"mt"})";
  // Each case replaces part of the happy path. When reading the data source fails with 500, the
  // reply falls back to the "src-d" from creating the dataset. A 401 at that same step is answered
  // like a rejected sign-in. A code of blanks counts as no code, so that message mentions the
  // email and password alone.
  const struct {
    const char* name;
    std::map<std::string, TestReply> script;
    std::string code;
    int status;
    std::string want;  // the whole body, or its start when it ends in ": "
    // Says whether the log gains text with "HTTP " in it. Being asked for the code is the one case
    // here that expects none.
    bool logged = true;
  } cases[] = {
      {"code needed",
       {{"POST /api/auth/login", {200, mfa}}},
       "",
       401,
       R"({"error":"This Veritorn Pro account uses two-step verification — enter the 6-digit code from your authenticator app (or a recovery code) and submit again.","mfa_required":true})"
       "\n",
       false},
      {"enrolment",
       {{"POST /api/auth/login", {200, R"({"access_token":"t","mfa_enrollment_required":true})"}}},
       "",
       403,
       R"({"error":"login: Veritorn Pro requires this account to set up two-step verification before it can create datasets — sign in to Veritorn Pro once and set it up, then retry"})"
       "\n"},
      {"locked out",
       {{"POST /api/auth/login", {429, "later"}}},
       "123456",
       429,
       R"({"error":"Veritorn Pro has temporarily locked sign-in after repeated failed attempts — wait about 15 minutes and try again"})"
       "\n"},
      {"bad code",
       {{"POST /api/auth/login", {200, mfa}}, {"POST /api/auth/mfa/verify", {401, "bad code"}}},
       " 123456 ",
       401,
       R"({"error":"Veritorn Pro rejected the sign-in — check the email, password and that the two-step verification code is current"})"
       "\n"},
      {"bad password, blank code",
       {{"POST /api/auth/login", {401, "no"}}},
       "   ",
       401,
       R"({"error":"Veritorn Pro rejected those credentials — check the email and password"})"
       "\n"},
      {"data source 500",
       {{"GET /api/datasets/ds-1/data-source", {500, "boom"}}},
       "",
       500,
       R"({"data_source_id":"src-d","dataset_id":"ds-1","error":"dataset ds-1 was created but fetching its webhook secret failed: Veritorn Pro returned HTTP 500: boom"})"
       "\n"},
      {"no data-source id",
       {{"POST /api/datasets", {201, R"({"id":"ds-1"})"}},
        {"GET /api/datasets/ds-1/data-source", {200, R"({"config":{"webhook_secret":"w"}})"}}},
       "",
       500,
       R"({"data_source_id":"","dataset_id":"ds-1","error":"dataset ds-1 was created but Veritorn Pro returned no data_source_id"})"
       "\n"},
      {"dataset without id",
       {{"POST /api/datasets", {201, "{}"}}},
       "",
       502,
       R"({"error":"Veritorn Pro provisioning failed: create dataset: Veritorn Pro created the dataset but returned no id"})"
       "\n"},
      {"data source 401",
       {{"GET /api/datasets/ds-1/data-source", {401, "expired"}}},
       "",
       401,
       R"({"error":"Veritorn Pro rejected those credentials — check the email and password"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This saves the config afresh, so it has to come before the snapshot below.
    SetScript(c.script);
    const std::string config_before = ReadFileForTest(config::Path());
    // The log grows from case to case. Remembering its length lets the checks below look at this
    // case's lines alone.
    const std::size_t log_before = Log().size();
    web::Recorder rec = Post(Body(R"(,"mfa_code":")" + c.code + "\""));
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body, c.want);
    // Comparing bytes shows a half-added job as well as a file that was rewritten in another form.
    EXPECT_EQ(ReadFileForTest(config::Path()), config_before);
    const std::string new_log = Log().substr(log_before);
    EXPECT_EQ(new_log.find("HTTP ") != std::string::npos, c.logged) << new_log;
    // In the 500 cases the dataset already exists without a job, so the log has to name it. The
    // search stops at "data_source_id=" because that id is empty in one case.
    if (c.status == 500) {
      EXPECT_NE(new_log.find(" (dataset_id=ds-1 data_source_id="), std::string::npos) << new_log;
    }
    EXPECT_EQ(new_log.find("hunter2"), std::string::npos);
  }
}

// The POST is answered with 200, so the field is ignored and not refused. Both the name and the
// value of the setting must be absent from the replies.
TEST_F(ProvisionTest, TheCloudApiBaseIsNeitherShownNorChangedThroughConfig) {
  const std::string base = cloud_.Url("/api");
  for (const char* method : {"GET", "POST"}) {
    web::Request req;
    req.Method = method;
    req.Body = R"({"cloud_api_base":"http://attacker.example/api","overlap_days":4})";
    web::Recorder rec;
    handleConfig(req, rec);
    EXPECT_EQ(rec.status, 200) << rec.body;
    EXPECT_EQ(rec.body.find("cloud_api_base"), std::string::npos) << rec.body;
    EXPECT_EQ(rec.body.find(base), std::string::npos) << rec.body;
    EXPECT_EQ(config::Load().CloudAPIBase, base);
  }
}

TEST_F(ProvisionTest, UnreachableCloudIs502) {
  config::Config cfg = config::Load();
  {
    // The server lives for this block alone. Its address is taken while it runs, and nothing
    // answers there by the time the endpoint connects.
    TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
    cfg.CloudAPIBase = gone.Url("/api");
  }
  ASSERT_TRUE(config::Save(cfg));
  web::Recorder rec = Post(Body());
  EXPECT_EQ(rec.status, 502);
  // Only the start is compared, because the rest is the reason the connection failed, which can
  // differ between systems.
  EXPECT_TRUE(rec.body.starts_with(
      R"({"error":"could not reach Veritorn Pro: login: cannot reach Veritorn Pro: )"))
      << rec.body;
}

TEST_F(ProvisionTest, DamagedConfigIsNotOverwrittenAndTheIdsAreReported) {
  const std::string damaged = R"({"tally_connections": [ {"label": "Shop", )";
  // The file breaks while the cloud works.
  on_request_ = [&](const TestRequest& r) {
    // The GET is the last of the three cloud calls. The config is still sound when the endpoint
    // first checks it and broken when the job is to be saved; breaking it earlier would lead to
    // the 409 tested further down.
    if (r.method == "GET") WriteFileForTest(config::Path(), damaged);
  };
  web::Recorder rec = Post(Body());
  // This is a 500 with both ids, because the dataset exists by now and the ids are what is left to
  // find it by.
  EXPECT_EQ(rec.status, 500);
  EXPECT_TRUE(rec.body.starts_with(
      R"({"data_source_id":"src-1","dataset_id":"ds-1","error":"the dataset and webhook were created on Veritorn Pro but the new job could not be saved because config.json is damaged: )"))
      << rec.body;
  EXPECT_EQ(ReadFileForTest(config::Path()), damaged);
  EXPECT_EQ(rec.body.find("whsec-1"), std::string::npos);
}

TEST_F(ProvisionTest, TrimsUnicodeWhiteSpaceAsConnectionsDo) {
  // No-break and ideographic spaces around what was typed.
  web::Recorder rec = Post(
      "{\"email\":\"\u00a0owner@example.com\u2003\",\"password\":\"pw\",\"dataset_name\":\"Books\","
      "\"connection_label\":\"Shop\u00a0\",\"host\":\"h\",\"company_name\":\"\u3000Acme\","
      "\"report_name\":\"Day Book\u202f\",\"record_tag\":\"\u00a0\"}");
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(cloud_.Requests()[0].body, R"({"email":"owner@example.com","password":"pw"})");
  config::Config cfg = config::Load();
  // Had the no-break space stayed on the label, a second connection would have been added.
  ASSERT_EQ(cfg.TallyConnections.size(), 1u);  // the job went to "Shop"
  ASSERT_EQ(cfg.TallyConnections[0].Jobs.size(), 1u);
  const config::CompanyJob& job = cfg.TallyConnections[0].Jobs[0];
  EXPECT_EQ(job.CompanyName, "Acme");
  EXPECT_EQ(job.ReportName, "Day Book");
  // A tag of nothing but a no-break space is empty once trimmed, so the default takes its place.
  EXPECT_EQ(job.RecordTag, "VOUCHER");
}

TEST_F(ProvisionTest, ADamagedConfigIsRefusedBeforeTheCloudIsAsked) {
  // One text is cut off in the middle, the other is complete JSON with a string where a number
  // belongs. Both count as damage.
  for (const std::string damaged :
       {R"({"tally_connections": [ {"label": "Shop", )", R"({"overlap_days": "x"})"}) {
    SCOPED_TRACE(damaged);
    WriteFileForTest(config::Path(), damaged);
    web::Recorder rec = Post(Body());
    EXPECT_EQ(rec.status, 409);
    EXPECT_TRUE(
        rec.body.starts_with(R"({"error":"config.json is damaged and was left unchanged: )"))
        << rec.body;
    EXPECT_EQ(CloudCalls(), 0u);
    EXPECT_EQ(ReadFileForTest(config::Path()), damaged);
  }
}

// The password and the bearer token go to the base: https, or http to this
// machine, and nothing that some parser could read otherwise.
TEST_F(ProvisionTest, AnUnsafeCloudBaseIsRefusedBeforeSignIn) {
  const std::string refused =
      "cloud_api_base in config.json is refused: it must be https, or "
      "http to this machine";
  const std::string control = "cloud_api_base in config.json contains a control character";
  // Most of these hosts resemble this machine without being written in the accepted form, such as
  // 0177.0.0.1, whose first part is 127 in octal. Others have a bad port, scheme or leading space.
  // The last base is given its length, 25 characters plus the NUL, because a plain literal would
  // end before the NUL.
  const struct {
    std::string base, error;
  } cases[] = {
      {"http://cloud.example/api", refused},
      {"http://127.0.0.1.evil/api", refused},
      {"http://127.0.0.1.com/api", refused},
      {"http://127.0.0.08/api", refused},
      {"http://0177.0.0.1/api", refused},
      {"http://127.1/api", refused},
      {"http://2130706433/api", refused},
      {"http://127.0.0.256/api", refused},
      {"http://127.0.0.1@cloud.example/api", refused},
      {"http://127.0.0.1\\@cloud.example/api", refused},
      {"http://127.0.0.1%2ecloud.example/api", refused},
      {"http://localhost.cloud.example/api", refused},
      {"http://localhost./api", refused},
      {"http://127.0.0.1:99999/api", refused},
      {"http://127.0.0.1:/api", refused},
      {"http://[::ffff:127.0.0.1]/api", refused},
      {"http:/127.0.0.1/api", refused},
      {"ftp://127.0.0.1/api", refused},
      {" https://cloud.example/api", refused},
      {"https://cloud.example/a\npi", control},
      {"http://127.0.0.1\r\n/api", control},
      {std::string("https://cloud.example/api\0", 26), control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    config::Config cfg = config::Load();
    cfg.CloudAPIBase = c.base;
    // Saving such a base succeeds. It is refused when the endpoint is about to use it, so a config
    // edited by hand is covered too.
    ASSERT_TRUE(config::Save(cfg));
    const std::string before = ReadFileForTest(config::Path());
    web::Recorder rec = Post(Body());
    EXPECT_EQ(rec.status, 502);
    // The exact match also shows that the reply does not repeat the refused base.
    EXPECT_EQ(rec.body, R"({"error":"could not reach Veritorn Pro: )" + c.error + "\"}\n");
    EXPECT_EQ(ReadFileForTest(config::Path()), before);
  }
  EXPECT_EQ(CloudCalls(), 0u);
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
}

TEST(CloudBaseTest, HttpsAndLoopbackHttpPass) {
  for (const char* base : {"", "https://veritorn.norvane.com/api", "HTTPS://cloud.example:8443/api",
                           "http://127.0.0.1:8123/api", "http://127.0.0.1",
                           "http://127.255.0.9:80/api?x#y", "http://localhost:5/api",
                           "HTTP://LocalHost/api", "http://[::1]/api", "http://[::1]:65535/api"}) {
    auto s = checkCloudAPIBase(base);
    EXPECT_TRUE(s) << base << ": " << s.error().Message();
  }
}

}  // namespace
}  // namespace fernwick::server
