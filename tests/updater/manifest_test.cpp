/*
 * Checks how an update manifest is read, from its address to its parsed members. The first tests
 * hand JSON text straight to parseManifest, the next ones try the address rule in checkTransport,
 * and the last ones run fetchManifest, which joins both to an HTTP GET against a local server.
 * Failures are judged by error code and by the message or its start, since the updater writes
 * these messages to its log.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "platform/scripted_server.h"
#include "pusher/test_http_server.h"

namespace fernwick::updater {
namespace {

using fernwick::testing::TestHttpServer;
using fernwick::testing::TestReply;
using fernwick::testing::TestRequest;

// Only fills the sha256 member. No test here downloads an installer, so nothing is compared with
// it.
constexpr char kDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The version is pasted in without escaping, so callers write JSON escapes themselves: one
// backslash in the parsed version has to arrive here as two.
std::string ManifestJson(const std::string& version) {
  return R"({"version":")" + version + R"(","url":"https://example.com/s.exe","sha256":")" +
         kDigest + R"("})";
}

TEST(ParseManifestTest, ReadsTheFourMembersWithoutRegardToCase) {
  // The three-character ABC is accepted and its case kept, so the parser does not check the length
  // of a digest.
  auto m =
      parseManifest(R"({"VERSION":"1.16.1","Url":"https://h/s.exe","sha256":"ABC","Notes":"n",)"
                    R"("channel":"stable","size":5} trailing text is ignored)");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "1.16.1");
  EXPECT_EQ(m->URL, "https://h/s.exe");
  EXPECT_EQ(m->SHA256, "ABC");
  EXPECT_EQ(m->Notes, "n");
}

TEST(ParseManifestTest, RefusesBadManifestsWithTheirMessages) {
  constexpr char kMissing[] = "update manifest is missing version, url or sha256";
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  // A required member that is absent, null or empty gives the "missing" message, and a body of
  // null counts as an object without members. A member of the wrong type is a parse error instead,
  // even for the optional notes. The version's content is judged last: slashes, backslashes,
  // colons, double dots and NUL are refused, and 231 nines fail by length alone. The message
  // quotes the version with escapes, so a NUL shows as \x00.
  const Case cases[] = {
      {R"({"url":"https://h/s","sha256":"ab"})", kMissing},
      {R"({"version":null,"url":"https://h/s","sha256":"ab"})", kMissing},
      {R"({"version":"1.2","url":"https://h/s","sha256":""})", kMissing},
      {R"({"version":"1.2","url":"","sha256":"ab"})", kMissing},
      {"null", kMissing},
      {"{}", kMissing},
      {R"({"version":1.2,"url":"https://h/s","sha256":"ab"})", "cannot parse update manifest: "},
      {R"({"version":"1","url":"https://h/s","sha256":"ab","notes":[1]})",
       "cannot parse update manifest: "},
      {R"(["1.2"])", "cannot parse update manifest: "},
      {"", "cannot parse update manifest: "},
      {"not json", "cannot parse update manifest: "},
      {R"({"version":"1.2","url":)", "cannot parse update manifest: "},
      {ManifestJson("1.2\\\\x"), "update manifest version \"1.2\\\\x\" cannot be used"},
      {ManifestJson("../1.2"), "update manifest version \"../1.2\" cannot be used"},
      {ManifestJson("1.2/x"), "update manifest version \"1.2/x\" cannot be used"},
      {ManifestJson("C:1.2"), "update manifest version \"C:1.2\" cannot be used"},
      {ManifestJson("1..2"), "update manifest version \"1..2\" cannot be used"},
      {ManifestJson("1.2\\u0000.exe"), "update manifest version \"1.2\\x00.exe\" cannot be used"},
      {ManifestJson(std::string(231, '9')), "update manifest version \"999"},
  };
  for (const Case& c : cases) {
    auto m = parseManifest(c.body);
    ASSERT_FALSE(m) << c.body;
    // Only the start is compared, because the parse errors go on with details that these cases do
    // not pin down.
    EXPECT_TRUE(m.error().Message().starts_with(c.want_prefix))
        << c.body << " -> " << m.error().Message();
  }
  // Versions with single dots and other punctuation are fine.
  EXPECT_TRUE(parseManifest(ManifestJson("v1.16.1-rc.2+b.7")));
}

TEST(ParseManifestTest, ReadsBrokenNotesLeniently) {
  auto m = parseManifest(R"({"version":"2","url":"https://h/s","sha256":"ab","notes":"caf)"
                         "\xe9"
                         R"( \ud800","extra":1e400})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Notes, "caf\xef\xbf\xbd \xef\xbf\xbd");
}

// A manifest of a mebibyte must not make log lines of the same size.
TEST(ParseManifestTest, MessagesShowAtMost200CharactersOfAValue) {
  const std::string huge(100'000, 'x');
  // The opening quote is not counted among the 200 characters, but the slash in the first case
  // below is, which leaves room for 199 x.
  const std::string shown_version = "\"" + std::string(200, 'x') + "…";
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  const Case cases[] = {
      {ManifestJson("/" + huge), "update manifest version \"/" + std::string(199, 'x') + "…"},
      {ManifestJson(huge), "update manifest version " + shown_version},
      // What a cut reply leaves: a string that never ends.
      {R"({"version":")" + huge, "cannot parse update manifest: "},
      {R"({"version":)" + huge, "cannot parse update manifest: "},
  };
  for (const Case& c : cases) {
    auto m = parseManifest(c.body);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().starts_with(c.want_prefix))
        << m.error().Message().substr(0, 300);
    // Leaves room for the fixed words around 200 one-byte characters, while a message holding the
    // whole value would pass 100,000.
    EXPECT_LE(m.error().Message().size(), 400u);
  }
  // 200 is the last length left alone; 201 loses one character and gains the ellipsis.
  EXPECT_EQ(shown(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(shown(std::string(201, 'a')), std::string(200, 'a') + "…");
  // Characters, not bytes: a cut never splits one.
  std::string euros;
  // The euro sign takes three bytes in UTF-8, so 200 of them are the 600 bytes expected below.
  for (int i = 0; i < 300; ++i) euros += "€";
  EXPECT_EQ(shown(euros), euros.substr(0, 600) + "…");
  // Here the oversized value is the scheme, which the refusal quotes as well.
  const auto insecure = checkTransport("installer URL", huge + "://h/x");
  ASSERT_FALSE(insecure);
  EXPECT_LE(insecure.error().Message().size(), 400u);
}

TEST(CheckTransportTest, AcceptsHttpsAndLoopbackHttpOnly) {
  // Plain http passes only when the host is localhost, [::1] or a full dotted address starting
  // with 127. Case does not matter, and a user name or port around the host is skipped.
  for (const char* url :
       {"https://www.norvane.com/downloads/fernwick/latest.json", "HTTPS://h/x",
        "http://127.0.0.1:9/latest.json", "http://127.4.5.6/x", "http://localhost:8080/x",
        "http://LOCALHOST/x", "http://[::1]:80/x", "http://user@127.0.0.1/x"}) {
    EXPECT_TRUE(checkTransport("update manifest URL", url)) << url;
  }
  struct Case {
    const char* url;
    const char* scheme;
  };
  // The whole host must match, so a loopback name followed by more labels is refused, and so is
  // one that stands before the @ as a user name. Short, octal, single-number and trailing-dot
  // spellings are refused too, although some resolvers take them for loopback. The exception
  // covers http alone, hence the ftp case, and an address without a scheme is reported with an
  // empty one.
  const Case refused[] = {
      {"http://www.norvane.com/latest.json", "http"},
      {"http://128.0.0.1/x", "http"},
      {"http://127.0.0.1.evil.example/x", "http"},
      {"http://localhost.evil.example/x", "http"},
      {"http://127.0.0.1@evil.example/x", "http"},
      {"http://[::2]/x", "http"},
      {"http://127.0.0.1.evil/x", "http"},
      {"http://127.0.0.1.com/x", "http"},
      {"http://127.0.0.08/x", "http"},
      {"http://127.0.0.1./x", "http"},
      {"http://127.1/x", "http"},
      {"http://0177.0.0.1/x", "http"},
      {"http://2130706433/x", "http"},
      {"http://127.0.0.256/x", "http"},
      {"http://localhost./x", "http"},
      {"ftp://127.0.0.1/x", "ftp"},
      {"file:///C:/x.exe", "file"},
      {"127.0.0.1/x", ""},
  };
  for (const Case& c : refused) {
    auto s = checkTransport("update manifest URL", c.url);
    ASSERT_FALSE(s) << c.url;
    EXPECT_TRUE(s.error().Is(kInsecureURL));
    EXPECT_EQ(s.error().Message(), std::string("update manifest URL uses \"") + c.scheme +
                                       "\": only https is accepted (http only on this machine)")
        << c.url;
  }
}

TEST(FetchManifestTest, GetsAndParsesTheManifest) {
  TestHttpServer server(
      [](const TestRequest&) { return TestReply{.body = ManifestJson("1.16.1")}; });
  auto m = fetchManifest(server.Url("/downloads/fernwick/latest.json"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "1.16.1");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].target, "/downloads/fernwick/latest.json");
}

TEST(FetchManifestTest, StatusOtherThan200IsAnError) {
  // 201 is refused like the others although it is a success code and the body is a valid manifest.
  for (int status : {404, 201, 500}) {
    TestHttpServer server(
        [&](const TestRequest&) { return TestReply{.status = status, .body = ManifestJson("9")}; });
    auto m = fetchManifest(server.Url("/latest.json"));
    ASSERT_FALSE(m) << status;
    EXPECT_EQ(m.error().Message(), "update manifest returned HTTP " + std::to_string(status));
    // The status travels inside the error as a value, so a caller need not read it out of the
    // message.
    ASSERT_NE(m.error().Find<ManifestStatus>(), nullptr);
    EXPECT_EQ(m.error().Find<ManifestStatus>()->status, status);
  }
}

TEST(FetchManifestTest, ReadsAtMostOneMebibyte) {
  // A value that ends just inside the limit is read; one that crosses it is cut.
  const std::string head = R"({"version":"2","url":"https://h/s","sha256":"ab","notes":")";
  // The 2 is the closing quote and brace, which makes the text end exactly on the limit.
  const std::string fits = head + std::string(kMaxManifestBytes - head.size() - 2, 'n') + "\"}";
  const std::string over = head + std::string(kMaxManifestBytes, 'n') + "\"}";
  ASSERT_EQ(fits.size(), kMaxManifestBytes);
  std::string body;
  // The handler reads body by reference, so the test can change the reply between fetches without
  // a new server.
  TestHttpServer server([&](const TestRequest&) { return TestReply{.body = body}; });

  // The extra spaces lie past the limit and are never needed: the value is complete before the
  // cut.
  body = fits + std::string(3 * kMaxManifestBytes, ' ');
  auto m = fetchManifest(server.Url("/latest.json"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "2");

  // The cut falls inside the notes string, so what is left has no end and cannot be parsed.
  body = over;
  m = fetchManifest(server.Url("/latest.json"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kCannotParseManifest)) << m.error().Message();
}

// The reply promises more than it sends and the connection ends: a complete
// first value is all a manifest needs; anything less cannot be parsed.
TEST(FetchManifestTest, ABodyCutOffCountsOnlyForAnIncompleteValue) {
  const std::string manifest = ManifestJson("1.16.1");
  struct Case {
    std::string sent;
    bool ok;
  };
  // The second case starts another object after the manifest and still passes; the third lacks
  // only the final brace.
  const Case cases[] = {
      {manifest, true},
      {manifest + " {\"trailing\":", true},
      {manifest.substr(0, manifest.size() - 1), false},
      {"", false},
  };
  for (const Case& c : cases) {
    fernwick::testing::ScriptedServer server(
        {.steps = {{.send = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + c.sent}}});
    auto m = fetchManifest(server.Url("/latest.json"));
    ASSERT_EQ(m.has_value(), c.ok) << c.sent << " -> " << (m ? "" : m.error().Message());
    if (c.ok) {
      EXPECT_EQ(m->Version, "1.16.1");
    } else {
      // Even an empty body is a parse error, not a missing reply, because the status line and
      // headers did arrive.
      EXPECT_TRUE(m.error().Is(kCannotParseManifest)) << m.error().Message();
      EXPECT_TRUE(m.error().Message().starts_with("cannot parse update manifest: "))
          << m.error().Message();
    }
  }
}

TEST(FetchManifestTest, PlainHttpElsewhereIsRefusedBeforeAnyRequest) {
  // The message is the one checkTransport gives, which shows that the address was judged before
  // the network was used.
  auto m = fetchManifest("http://updates.example.com/latest.json");
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error().Message(),
      "update manifest URL uses \"http\": only https is accepted (http only on this machine)");
}

TEST(FetchManifestTest, NoReplyIsReturnedAsTheClientGaveIt) {
  auto m =
      fetchManifest("http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/latest.json");
  ASSERT_FALSE(m);
  // The HTTP layer's own code must survive, so that a dead connection can be told from a bad
  // manifest.
  EXPECT_TRUE(m.error().Is(platform::kNoReply)) << m.error().Message();
}

}  // namespace
}  // namespace fernwick::updater
