/*
 * Checks one-time codes against known values, then drives the simulated cloud API through its
 * request handler alone. Signing in yields an access token, or, for an account with a
 * one-time-code key, an intermediate token that must be exchanged together with a code. The access
 * token then opens the dataset calls. Time comes from a clock held by the fixture, so lock-outs
 * and expiry are reached by moving it, without waiting. Each API test builds its own fixture, so
 * used codes and failure counts do not carry over.
 */
#include "cloud_api.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"
#include "totp.h"

namespace fernwick::cloudsim {
namespace {

using namespace std::chrono_literals;

TEST(TotpTest, MatchesThePublishedSha1Vectors) {
  const std::string key = "12345678901234567890";
  const struct {
    std::int64_t unix_seconds;
    const char* code;
  } cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TotpCode(key, TotpStep(c.unix_seconds), 8), c.code) << c.unix_seconds;
    // The default code is the last six of the eight digits, because both are remainders of the
    // same number: 94287082 gives 287082.
    EXPECT_EQ(TotpCode(key, TotpStep(c.unix_seconds)), std::string(c.code).substr(2));
  }
  EXPECT_EQ(DecodeBase32("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), key);
  // Lower case, spaces and hyphens are accepted, as people type keys in groups. Sixteen characters
  // of five bits make ten bytes.
  EXPECT_EQ(DecodeBase32("gezd gnbv-gy3tqojq"), "1234567890");
  EXPECT_FALSE(DecodeBase32("not base32!"));
}

// A CloudApi on a clock the test moves.
struct Fixture {
  Fixture() {
    CloudApi::Options o;
    o.accounts = {{.email = "plain@example.com", .password = "pw-plain"},
                  {.email = "otp@example.com",
                   .password = "pw-otp",
                   .totp_key = "12345678901234567890",
                   .recovery_codes = {"rc-1"}},
                  {.email = "new@example.com", .password = "pw-new", .must_enrol = true}};
    o.lockout_after = 3;
    // The clock reads now through this, so the fixture must stay where it was built for as long as
    // api is in use.
    o.clock = [this] { return now; };
    api = std::make_unique<CloudApi>(o);
  }
  ApiReply Post(const std::string& path, const std::string& body, const std::string& token = "") {
    return api->Handle(
        {"POST", "/api" + path, token.empty() ? "" : "Bearer " + token, "application/json", body});
  }
  // Fails the test if the body is not JSON or the member cannot be read as a string. A null member
  // leaves out empty, so it reads as "".
  std::string Member(const ApiReply& r, const char* name) {
    auto json = base::ParseJson(r.body);
    std::string out;
    EXPECT_TRUE(json && base::ReadString(*json, name, out)) << r.body;
    return out;
  }
  // Code for the time step that lies step_offset steps from the current one; negative offsets are
  // in the past.
  std::string Code(int step_offset) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    return TotpCode("12345678901234567890", TotpStep(secs.count()) + step_offset);
  }
  std::string MfaToken() {
    ApiReply r = Post("/auth/login", R"({"email":"OTP@example.com","password":"pw-otp"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Member(r, "access_token"), "");
    return Member(r, "mfa_token");
  }
  // Signs in afresh for every attempt, so a rejection comes from the code and not from an
  // intermediate token used before.
  ApiReply Verify(const std::string& code) {
    return Post("/auth/mfa/verify",
                R"({"code":")" + code + R"(","mfa_token":")" + MfaToken() + "\"}");
  }

  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'700'000'000s);
  std::unique_ptr<CloudApi> api;
};

TEST(CloudApiTest, TotpCodesWithinOneStepWorkOnceAndRecoveryCodesOnce) {
  Fixture f;
  EXPECT_EQ(f.Verify(f.Code(2)).status, 401);
  EXPECT_EQ(f.Verify(f.Code(-2)).status, 401);
  // One step either side of the present is accepted and two are not. The earlier step is used
  // first and the later one after it, so the accepted steps only move forward.
  EXPECT_EQ(f.Verify(f.Code(-1)).status, 200);
  EXPECT_EQ(f.Verify(f.Code(-1)).status, 401) << "a code is good once";
  ApiReply ok = f.Verify(f.Code(+1));
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(f.Member(ok, "access_token").empty());
  EXPECT_EQ(f.Verify("rc-1").status, 200);
  // A lock-out would answer 429 and hide the reason checked next.
  f.now += 20min;  // past any lock-out from the rejected codes above
  EXPECT_EQ(f.Verify("rc-1").status, 401) << "recovery codes are single-use";
}

TEST(CloudApiTest, RepeatedFailuresLockSignInFor15Minutes) {
  Fixture f;
  // Three failures reach lockout_after, so even the right password is then answered with 429.
  // Moving the clock 16 minutes passes the 15-minute lock.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.Post("/auth/login", R"({"email":"plain@example.com","password":"bad"})").status,
              401);
  }
  const std::string good = R"({"email":"plain@example.com","password":"pw-plain"})";
  EXPECT_EQ(f.Post("/auth/login", good).status, 429);
  f.now += 16min;
  EXPECT_EQ(f.Post("/auth/login", good).status, 200);
}

TEST(CloudApiTest, DatasetsWantAValidTokenAndGiveASecretToTheirOwner) {
  Fixture f;
  const std::string dataset =
      R"({"column_mapping":[{"source_col":"a","canonical_field":"b","type":"string","confidence":1}],)"
      R"("name":"N","source_type":"webhook_push"})";
  EXPECT_EQ(f.Post("/datasets", dataset).status, 401);
  EXPECT_EQ(f.Post("/datasets", dataset, "made-up").status, 401);

  ApiReply enrol = f.Post("/auth/login", R"({"email":"new@example.com","password":"pw-new"})");
  EXPECT_EQ(enrol.body.find(R"("mfa_enrollment_required":true)") != std::string::npos, true);
  // This token is genuine but belongs to an account that must still enrol, hence 403 rather than
  // the 401 given for a missing or unknown token.
  EXPECT_EQ(f.Post("/datasets", dataset, f.Member(enrol, "access_token")).status, 403);

  const std::string token =
      f.Member(f.Post("/auth/login", R"({"email":"plain@example.com","password":"pw-plain"})"),
               "access_token");
  // The token is valid here, so the 400 is due to the absent column_mapping; the next request has
  // a complete body and fails on its content type.
  EXPECT_EQ(f.Post("/datasets", R"({"name":"N","source_type":"webhook_push"})", token).status, 400);
  EXPECT_EQ(
      f.api->Handle({"POST", "/api/datasets", "Bearer " + token, "text/plain", dataset}).status,
      415);
  ApiReply created = f.Post("/datasets", dataset, token);
  ASSERT_EQ(created.status, 201);
  const std::string id = f.Member(created, "id");
  const std::string path = "/api/datasets/" + id + "/data-source";
  // A GET that names a content type is refused; the same request without one succeeds below.
  EXPECT_EQ(f.api->Handle({"GET", path, "Bearer " + token, "application/json", ""}).status, 400);
  ApiReply source = f.api->Handle({"GET", path, "Bearer " + token, "", ""});
  ASSERT_EQ(source.status, 200);
  auto json = base::ParseJson(source.body);
  ASSERT_TRUE(json);
  const std::string source_id = (*json)["id"];
  EXPECT_EQ(source_id, f.Member(created, "data_source_id"));
  // Must hold before the pointer is followed. The secret shown to the owner has to equal the one
  // kept for that source.
  ASSERT_NE(f.api->SecretFor(source_id), nullptr);
  EXPECT_EQ(*f.api->SecretFor(source_id), (*json)["config"]["webhook_secret"]);

  // The request repeated here succeeded before the clock moved, so only the token's age can
  // explain the 401.
  f.now += 2h;  // tokens expire
  EXPECT_EQ(f.api->Handle({"GET", path, "Bearer " + token, "", ""}).status, 401);
}

}  // namespace
}  // namespace fernwick::cloudsim
