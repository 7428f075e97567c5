/*
 * Drives the cloud client against a local server that answers from a script, and checks both what
 * is sent and what comes back. Provision is the main path: it logs in, verifies a two-step code if
 * asked, creates a dataset and then fetches that dataset's data source for the webhook secret.
 * Each step needs a value from the one before, so the number of recorded requests tells how far a
 * run got. Failures must keep their kind through the added wording, and must not leak credentials.
 */
#include "veritorn/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pusher/test_http_server.h"

namespace fernwick::veritorn {
namespace {

using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

constexpr char kDatasetBody[] =
    R"({"column_mapping":[)"
    R"({"source_col":"date","canonical_field":"date","type":"string","confidence":1},)"
    R"({"source_col":"vouchernumber","canonical_field":"transaction_id","type":"string","confidence":1},)"
    R"({"source_col":"vouchertypename","canonical_field":"category","type":"string","confidence":1},)"
    R"({"source_col":"ledgername","canonical_field":"ledgername","type":"string","confidence":1},)"
    R"({"source_col":"partyname","canonical_field":"vendor","type":"string","confidence":1},)"
    R"({"source_col":"narration","canonical_field":"description","type":"string","confidence":1},)"
    R"({"source_col":"amount","canonical_field":"amount","type":"number","confidence":1},)"
    R"({"source_col":"debitamount","canonical_field":"debitamount","type":"number","confidence":1},)"
    R"({"source_col":"creditamount","canonical_field":"creditamount","type":"number","confidence":1}],)"
    R"("name":"Books \u0026 more","source_type":"webhook_push"})";

// A cloud service answering each "METHOD target" from a script; anything
// unscripted is a 404.
struct Cloud {
  // The handler owns a copy of the script, so the caller's map may go away. Targets are matched as
  // sent, with percent escapes still in them.
  explicit Cloud(std::map<std::string, TestReply> script)
      : server([script](const TestRequest& r) {
          auto it = script.find(r.method + " " + r.target);
          return it != script.end() ? it->second : TestReply{404, "no route"};
        }) {}
  // The base ends in /api and the client adds paths such as /auth/login, which gives the script's
  // keys.
  Client client() const { return Client{.BaseURL = server.Url("/api")}; }
  TestHttpServer server;
};

const TestReply kPlainLogin{200, R"({"access_token":"tok-1","mfa_required":false})"};
// The slash in the id shows whether it gets escaped in the next request's path. The source id
// differs from the one in kSource, so a test can tell which reply supplied it.
const TestReply kDataset{201, R"({"id":"ds/1","data_source_id":"src-d","name":"n","status":"x"})"};
const TestReply kSource{
    200, R"({"id":"src-1","type":"webhook_push","config":{"webhook_secret":"whsec"}})"};

// Returns a fresh map at each call, which lets ProvisionFailures merge out of it without harming
// other tests.
std::map<std::string, TestReply> HappyScript() {
  return {{"POST /api/auth/login", kPlainLogin},
          {"POST /api/datasets", kDataset},
          {"GET /api/datasets/ds%2F1/data-source", kSource}};
}

TEST(ClientTest, ProvisionSendsTheWireFormatAndGivesTheIds) {
  Cloud cloud(HappyScript());
  Provisioned out;
  // The code may be empty because the login reply asks for none.
  ASSERT_TRUE(cloud.client().Provision("a@example.com", " pass word ", "", "Books & more", out));
  EXPECT_EQ(out.DatasetID, "ds/1");
  // The data-source reply wins over the src-d named when the dataset was created.
  EXPECT_EQ(out.DataSourceID, "src-1");
  EXPECT_EQ(out.WebhookSecret, "whsec");

  const auto reqs = cloud.server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The password keeps its outer spaces, unlike a two-step code, which is trimmed.
  EXPECT_EQ(reqs[0].body, R"({"email":"a@example.com","password":" pass word "})");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].headers.contains("authorization"));
  EXPECT_EQ(reqs[1].body, kDatasetBody);
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[1].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[2].target, "/api/datasets/ds%2F1/data-source");
  EXPECT_EQ(reqs[2].body, "");
  // A GET without a body must not announce a content type.
  EXPECT_FALSE(reqs[2].headers.contains("content-type"));
  EXPECT_EQ(reqs[2].headers.at("authorization"), "Bearer tok-1");
}

TEST(ClientTest, TwoStepVerificationSendsTheTrimmedCodeWithTheMfaToken) {
  // When a code is required, the access_token in the first reply is not used, and the enrolment
  // flag does not stop the login as it does without a challenge.
  Cloud cloud({{"POST /api/auth/login",
                {200, R"({"mfa_required":true,"mfa_token":"mt-9","mfa_enrollment_required":true,)"
                      R"("access_token":"ignored"})"}},
               {"POST /api/auth/mfa/verify", {200, R"({"access_token":"tok-2"})"}}});
  auto token = cloud.client().Login("a@example.com", "pw", " \t123456 ");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "tok-2");
  const auto reqs = cloud.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/api/auth/mfa/verify");
  EXPECT_EQ(reqs[1].body, R"({"code":"123456","mfa_token":"mt-9"})");
  // The mfa_token goes in the body; there is no bearer token until this step succeeds.
  EXPECT_FALSE(reqs[1].headers.contains("authorization"));
}

// What Provision gives for one cloud behaviour.
struct FailureCase {
  const char* name;
  std::map<std::string, TestReply> script;  // over HappyScript()
  // The two-step code handed to Provision.
  const char* code;
  std::string want_error;
  // Shows where Provision stopped: 1 is the login, 2 the code check or the dataset, 3 the data
  // source.
  std::size_t want_requests;
  // What the result must hold after the failure. It is filled only once a dataset exists, so the
  // caller still learns which one was left behind.
  std::string want_dataset = "";
  std::string want_source = "";
  bool unauthorized = false;
  bool too_many = false;
  // The exact error code expected, or null when the case has none to check.
  const base::ErrorCode* is = nullptr;
};

TEST(ClientTest, ProvisionFailures) {
  const std::string mfa = R"({"mfa_required":true,"mfa_token":"mt"})";
  // The start of each message names the stage: login, creating the dataset, or what came after it
  // was created. Enrolment is refused even though the reply holds a token. Where fetching the
  // secret fails, src-d is still reported because the dataset reply named it; only the last case
  // has no source id from either reply.
  const FailureCase cases[] = {
      {"login 401",
       {{"POST /api/auth/login", {401, R"({"error":"bad"})"}}},
       "",
       R"(login: Veritorn Pro returned HTTP 401: {"error":"bad"})",
       1,
       "",
       "",
       true},
      {"login 429",
       {{"POST /api/auth/login", {429, "slow down"}}},
       "",
       "login: Veritorn Pro returned HTTP 429: slow down",
       1,
       "",
       "",
       false,
       true},
      {"mfa without token",
       {{"POST /api/auth/login", {200, R"({"mfa_required":true})"}}},
       "123456",
       "login: Veritorn Pro asked for two-step verification but returned no mfa_token",
       1},
      {"blank code",
       {{"POST /api/auth/login", {200, mfa}}},
       "   ",
       "login: Veritorn Pro requires a two-step verification code for this account",
       1,
       "",
       "",
       false,
       false,
       &ErrMFACodeRequired},
      {"code rejected",
       {{"POST /api/auth/login", {200, mfa}}, {"POST /api/auth/mfa/verify", {401, "wrong code"}}},
       "111111",
       "login: Veritorn Pro returned HTTP 401: wrong code",
       2,
       "",
       "",
       true},
      {"verify without token",
       {{"POST /api/auth/login", {200, mfa}}, {"POST /api/auth/mfa/verify", {200, "{}"}}},
       "111111",
       "login: Veritorn Pro two-step verification succeeded but returned no access_token",
       2},
      {"enrolment with a token",
       {{"POST /api/auth/login",
         {200, R"({"access_token":"t","mfa_required":false,"mfa_enrollment_required":true})"}}},
       "",
       std::string("login: ") + ErrMFAEnrollmentRequired.name.data(),
       1,
       "",
       "",
       false,
       false,
       &ErrMFAEnrollmentRequired},
      {"login without token",
       {{"POST /api/auth/login", {200, R"({"token":"t"})"}}},
       "",
       "login: Veritorn Pro login succeeded but returned no access_token",
       1},
      {"empty 2xx body",
       {{"POST /api/auth/login", {200, ""}}},
       "",
       "login: cannot parse Veritorn Pro's response: ",
       1},
      {"2xx body not JSON",
       {{"POST /api/auth/login", {200, "<html>ok</html>"}}},
       "",
       "login: cannot parse Veritorn Pro's response: ",
       1},
      {"2xx JSON of the wrong shape",
       {{"POST /api/auth/login", {200, R"({"mfa_required":"yes"})"}}},
       "",
       "login: cannot parse Veritorn Pro's response: ",
       1},
      {"dataset without id",
       {{"POST /api/datasets", {201, R"({"data_source_id":"s"})"}}},
       "",
       "create dataset: Veritorn Pro created the dataset but returned no id",
       2},
      {"dataset 403",
       {{"POST /api/datasets", {403, "no"}}},
       "",
       "create dataset: Veritorn Pro returned HTTP 403: no",
       2},
      {"data source 500",
       {{"GET /api/datasets/ds%2F1/data-source", {500, "oops"}}},
       "",
       "dataset ds/1 was created but fetching its webhook secret failed: Veritorn Pro returned "
       "HTTP 500: oops",
       3,
       "ds/1",
       "src-d"},
      {"data source without secret",
       {{"GET /api/datasets/ds%2F1/data-source", {200, R"({"id":"src-1","config":{}})"}}},
       "",
       "dataset ds/1 was created but fetching its webhook secret failed: Veritorn Pro's "
       "data-source response had no config.webhook_secret",
       3,
       "ds/1",
       "src-d"},
      {"no data-source id anywhere",
       {{"POST /api/datasets", {201, R"({"id":"ds/1"})"}},
        {"GET /api/datasets/ds%2F1/data-source", {200, R"({"config":{"webhook_secret":"w"}})"}}},
       "",
       "dataset ds/1 was created but Veritorn Pro returned no data_source_id",
       3,
       "ds/1"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = c.script;
    script.merge(HappyScript());  // keeps the case's own entries
    Cloud cloud(script);
    // Old values show that Provision clears the result even when the first request fails.
    Provisioned out{"stale", "stale", "stale"};
    auto s = cloud.client().Provision("a@example.com", "pw", c.code, "Books & more", out);
    ASSERT_FALSE(s);
    // An expected text ending in a colon and space is only a beginning, as the JSON parser's own
    // words follow it.
    if (c.want_error.ends_with(": ")) {
      EXPECT_TRUE(s.error().Message().starts_with(c.want_error)) << s.error().Message();
    } else {
      EXPECT_EQ(s.error().Message(), c.want_error);
    }
    EXPECT_EQ(cloud.server.Requests().size(), c.want_requests);
    EXPECT_EQ(out.DatasetID, c.want_dataset);
    EXPECT_EQ(out.DataSourceID, c.want_source);
    // The secret stays empty even in the last case, where the server did send one: it is given out
    // only on full success.
    EXPECT_EQ(out.WebhookSecret, "");
    // True for a 401 from the login or from the code check; the 403 on the dataset does not count.
    EXPECT_EQ(IsUnauthorized(s.error()), c.unauthorized);
    EXPECT_EQ(IsTooManyAttempts(s.error()), c.too_many);
    // All these cases got a reply, however useless, so none may look like a network failure.
    EXPECT_FALSE(IsUnreachable(s.error()));
    if (c.is != nullptr) {
      EXPECT_TRUE(s.error().Is(*c.is));
    }
    // Reads as: this code appears in no case but the one that expects it.
    EXPECT_FALSE(s.error().Is(ErrMFACodeRequired) && c.is != &ErrMFACodeRequired);
    // The password, the bearer token and the two-step code. None of the scripted error bodies
    // contains them, so a match could only have been added by the client.
    for (const char* secret : {"pw", "tok-1", "111111"}) {
      EXPECT_EQ(s.error().Message().find(secret), std::string::npos) << secret;
    }
  }
}

TEST(ClientTest, DataSourceIdFallsBackToTheDatasetReply) {
  Cloud cloud(
      {{"POST /api/auth/login", kPlainLogin},
       {"POST /api/datasets", kDataset},
       {"GET /api/datasets/ds%2F1/data-source", {200, R"({"config":{"webhook_secret":"w"}})"}}});
  Provisioned out;
  ASSERT_TRUE(cloud.client().Provision("a", "b", "", "n", out));
  EXPECT_EQ(out.DataSourceID, "src-d");
  EXPECT_EQ(out.WebhookSecret, "w");
}

TEST(ClientTest, ErrorBodyIsCutAtOneMebibyteExactly) {
  std::string big(kMaxReplyBytes + 1000, 'x');
  // Marks the last byte that is kept. A cut one byte early would lose the y and one byte late
  // would add an x.
  big[kMaxReplyBytes - 1] = 'y';
  Cloud cloud({{"POST /api/auth/login", {500, big, "text/plain"}}});
  auto token = cloud.client().Login("a", "b", "");
  ASSERT_FALSE(token);
  const StatusError* status = token.error().Find<StatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 500);
  EXPECT_EQ(status->Body, big.substr(0, kMaxReplyBytes));
  // The message carries the entire kept body, without any further shortening.
  EXPECT_EQ(token.error().Message(), "Veritorn Pro returned HTTP 500: " + status->Body);
}

TEST(ClientTest, NoReplyIsUnreachableThroughTheWrapping) {
  std::string closed_base;
  {
    // The server ends with this block, which leaves an address where nothing listens any more.
    Cloud gone({});
    closed_base = gone.server.Url("/api");
  }
  Cloud hangs({{"POST /api/auth/login", {.hang_up = true}}});
  // A sender with a short time-out stands in for the 30 s default.
  TestHttpServer sleepy([](const TestRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return TestReply{200, R"({"access_token":"t"})"};
  });
  Client impatient{.BaseURL = sleepy.Url("/api"),
                   .HTTPClient = [](const platform::HttpRequest& r, platform::HttpReplySink& sink) {
                     // The request arrives as const, so the shorter time-out is set on a copy,
                     // which then takes the normal sending path.
                     platform::HttpRequest quick = r;
                     quick.timeout = std::chrono::milliseconds(200);
                     return platform::SendHttp(quick, sink);
                   }};
  // The clients hold only addresses, so hangs and sleepy must stay alive until the loop is done. A
  // scheme that cannot be sent counts as unreachable as well.
  struct {
    const char* name;
    Client client;
  } cases[] = {{"refused", Client{.BaseURL = closed_base}},
               {"hung up", hangs.client()},
               {"timed out", impatient},
               {"no such scheme", Client{.BaseURL = "ftp://127.0.0.1:1/api"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provisioned out;
    auto s = c.client.Provision("a", "secret-pw", "", "n", out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("login: cannot reach Veritorn Pro: "))
        << s.error().Message();
    EXPECT_TRUE(IsUnreachable(s.error()));
    EXPECT_FALSE(IsUnauthorized(s.error()));
    EXPECT_EQ(s.error().Message().find("secret-pw"), std::string::npos);
  }
}

TEST(ClientTest, ControlCharacterInTheBaseCannotBuildTheRequest) {
  // The line break stops the request before anything is sent. Login is called directly, so the
  // message lacks the "login: " that Provision puts in front.
  auto token = Client{.BaseURL = "http://127.0.0.1:1/a\npi"}.Login("a", "b", "");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Message().starts_with("cannot build request: "));
}

TEST(ClientTest, BaseEndingInSlashGivesADoubleSlash) {
  // The path is appended to the base as it stands, so a base of "/" plus "/auth/login" gives
  // "//auth/login".
  Cloud cloud({{"POST //auth/login", kPlainLogin}});
  auto token = Client{.BaseURL = cloud.server.Url("/")}.Login("a", "b", "ignored code");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "tok-1");
  // An empty BaseURL means the default address.
  EXPECT_EQ(Client{}.baseURL(), kDefaultBaseURL);
}

TEST(ClientTest, WebhookURLIgnoresTheClientAndKeepsTheIdAsItIs) {
  EXPECT_TRUE(std::string_view(kDefaultBaseURL).starts_with("https://"));
  EXPECT_TRUE(std::string_view(kDefaultBaseURL).ends_with("/api"));
  // The space and the slash stay unescaped here, unlike in a dataset id. Without a second argument
  // the default base is used.
  EXPECT_EQ(WebhookURLFor("src 1/x"), std::string(kDefaultBaseURL) + "/webhooks/src 1/x");
  EXPECT_EQ(WebhookURLFor("s", "http://127.0.0.1:5/api"), "http://127.0.0.1:5/api/webhooks/s");
}

TEST(ClientTest, EscapesTheDatasetIdAsOnePathSegment) {
  // These characters may stand in a path segment as they are, so escaping must leave them alone.
  EXPECT_EQ(escapePathSegment("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  // Escaping works on bytes: the accented letter is two bytes in UTF-8 and becomes two escapes.
  // The slash must be escaped, or ds/1 would turn into two path segments.
  EXPECT_EQ(escapePathSegment("a/b;c,d?e f#%\xC3\xA9"), "a%2Fb%3Bc%2Cd%3Fe%20f%23%25%C3%A9");
}

}  // namespace
}  // namespace fernwick::veritorn
