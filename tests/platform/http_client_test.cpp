/*
 * Sends real HTTP requests to a scripted local server and compares the returned status or error
 * with what the reply sink was told. A script is a list of raw reply pieces, each with an optional
 * pause after it, so framing, stalls and hang-ups can be set exactly. RecordingSink holds the
 * evidence, the order of events and the body bytes, and its two limits let a test end an exchange
 * early. Tests with several replies loop over a table with a new server and sink per row;
 * SCOPED_TRACE names the row, and a failed ASSERT leaves the remaining rows unrun.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/scripted_server.h"

namespace fernwick::platform {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

// Records what the client delivers and in which order.
class RecordingSink : public HttpReplySink {
 public:
  bool OnStatus(int status) override {
    events.push_back("status " + std::to_string(status));
    return keep_after_status;
  }
  // Body calls in a row collapse into one "body" event, because the transport may cut a body
  // anywhere: "first" and "-half" arriving apart still record a single event. An empty chunk would
  // be recorded as well, so the event count tells whether OnBody was called at all.
  bool OnBody(std::string_view chunk) override {
    if (events.empty() || events.back() != "body") events.push_back("body");
    body += chunk;
    // The chunk is stored whole before the check, so the body can end up longer than the limit.
    // With a limit of 1, a first chunk of "head" gives 4 < 1, which is false and asks the client
    // to stop.
    return body.size() < stop_after_bytes;
  }
  bool keep_after_status = true;
  std::size_t stop_after_bytes = SIZE_MAX;
  std::vector<std::string> events;
  std::string body;
};

// Content-Length is computed from the body, so replies built here are framed consistently; tests
// that need broken or unusual framing spell out the raw text instead.
std::string Reply(std::string_view status_line, std::string_view body) {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(HttpClientTest, SendsTheRequestAsGivenAndStreamsTheReplyAfterItsStatus) {
  // The 10 promised bytes come as 5 and 5 with a 100 ms pause between them, so the client has to
  // go on reading after the first piece.
  ScriptedServer server(
      {.steps = {{"HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\nfirst", 100ms},
                 {"-half", 0ms}}});
  // A body with every awkward byte: NUL, CR LF, non-UTF-8, and JSON.
  const std::string body = std::string("[{\"a\":\"x\"}]\r\n\0\xff\xfe end", 20);
  // No method is set, and the request line checked below begins with POST, so this also pins down
  // the default method.
  HttpRequest request;
  request.url = server.Url("/hook/1?x=y");
  request.headers = {{"Content-Type", "application/json"}, {"X-Signature", "abc123"}};
  request.body = body;
  request.timeout = 10s;
  RecordingSink sink;

  auto status = SendHttp(request, sink);

  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(*status, 201);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"status 201", "body"}));
  EXPECT_EQ(sink.body, "first-half");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  EXPECT_TRUE(raw.starts_with("POST /hook/1?x=y HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("\r\nX-Signature: abc123\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
  // The test never sets this header: the client must derive it from the body, 20 bytes including
  // the NUL. Building the string with an explicit length is what keeps the bytes after that NUL.
  EXPECT_NE(raw.find("\r\nContent-Length: 20\r\n"), std::string::npos) << raw;
  // Matching the tail together with the blank line shows that the body follows the headers
  // directly and that nothing was added, cut or translated.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << raw;
}

TEST(HttpClientTest, DeliversReplyBodiesOfEveryFraming) {
  struct Case {
    std::string name;
    std::string reply;
    int want_status;
    std::string want_body;
    // Tells a reply for which OnBody is never called from one that delivers an empty piece; both
    // would leave the sink's body empty.
    bool want_body_calls;
  };
  // The rows end their bodies in different ways: by a status that has none, by Content-Length, by
  // a zero-size chunk, or by the connection closing. In the chunked row the sizes 3 and 2 must be
  // stripped, leaving "abc" + "de" = "abcde". An error status such as 500 is still a successful
  // exchange.
  const Case cases[] = {
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", false},
      {"error status with body", Reply("HTTP/1.1 500 Internal Server Error", "boom"), 500, "boom",
       true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde", true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", 200, "all of it",
       true},
      {"redirect is not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({.steps = {{c.reply}}});
    HttpRequest request{.method = "GET", .url = server.Url("/"), .timeout = 10s};
    RecordingSink sink;
    auto status = SendHttp(request, sink);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(*status, c.want_status);
    EXPECT_EQ(sink.body, c.want_body);
    // One event for the status, plus one for the body however many pieces it came in.
    EXPECT_EQ(sink.events.size(), c.want_body_calls ? 2u : 1u);
    EXPECT_EQ(sink.events.front(), "status " + std::to_string(c.want_status));
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpClientTest, SinkCanEndTheExchangeWithoutWaitingForTheRest) {
  // The server sends a status and the start of a long body, then stalls.
  const Script stalling{.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nhead", 30s}}};
  for (bool stop_at_status : {true, false}) {
    SCOPED_TRACE(stop_at_status ? "stop at status" : "stop at first body piece");
    ScriptedServer server(stalling);
    RecordingSink sink;
    sink.keep_after_status = !stop_at_status;
    // Set in both rounds, but in the first the sink has already refused at the status, so no body
    // piece may reach it.
    sink.stop_after_bytes = 1;
    HttpRequest request{.method = "GET", .url = server.Url("/"), .timeout = 20s};
    const auto start = Clock::now();
    auto status = SendHttp(request, sink);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(*status, 200);
    // The bound lies below both the 20 s time-out and the server's 30 s stall, so passing means
    // that the sink's refusal ended the exchange. Stopping this way counts as success and still
    // returns the status.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(sink.body, stop_at_status ? "" : "head");
  }
}

TEST(HttpClientTest, BufferedKeepsOnlyTheFirstBytes) {
  ScriptedServer server({.steps = {{Reply("HTTP/1.1 200 OK", std::string(5000, 'x'))}}});
  // The second argument caps how much of the body is kept. A longer reply is cut, 5000 bytes to 10
  // here, and is not treated as an error.
  auto reply = SendHttpBuffered({.method = "GET", .url = server.Url("/"), .timeout = 10s}, 10);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::string(10, 'x'));
}

TEST(HttpClientTest, FailuresSayWhetherAnyReplyCame) {
  const std::string trickle_head = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  std::vector<testing::ScriptStep> trickle = {{trickle_head, 0ms}};
  // Forty bytes at 100 ms each take about 4 s, well past the 1.5 s time-out set below. They also
  // add up to the promised Content-Length of 40, so a client without an overall deadline would
  // finish the body and report success.
  for (int i = 0; i < 40; ++i) trickle.push_back({"x", 100ms});

  struct Case {
    std::string name;
    std::optional<Script> script;  // none: nothing listens
    std::string url_override;      // replaces the URL when set
    // Points at the shared error code object, so the loop can tell the two expected codes apart by
    // address.
    const base::ErrorCode* want;
    bool want_timeout;
  };
  // The dividing line is the status: failures before a valid one are kNoReply, later ones
  // kBodyReadFailed. Keeping the connection open with close_after = false turns a row into a
  // time-out, while a server that closes fails at once without one.
  const Case cases[] = {
      {"refused", std::nullopt, "", &kNoReply, false},
      {"not an http URL", std::nullopt, "ftp://127.0.0.1/file", &kNoReply, false},
      {"not a URL", std::nullopt, "no scheme here", &kNoReply, false},
      {"silent server", Script{.steps = {}, .close_after = false}, "", &kNoReply, true},
      {"hang-up before status", Script{.steps = {}}, "", &kNoReply, false},
      {"not HTTP", Script{.steps = {{"SSH-2.0-OpenSSH\r\n\r\n"}}}, "", &kNoReply, false},
      {"stall after status",
       Script{.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}}, .close_after = false},
       "", &kBodyReadFailed, true},
      // Each byte comes well within any per-read time-out; only an overall
      // deadline stops this one.
      {"body trickles past the deadline", Script{.steps = trickle}, "", &kBodyReadFailed, true},
      {"cut mid-body",
       Script{.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"}}}, "",
       &kBodyReadFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    // Default for rows without a script: a port on which nothing listens. A scripted server or the
    // row's own URL replaces it below.
    std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/";
    if (c.script) {
      server.emplace(*c.script);
      url = server->Url("/");
    }
    if (!c.url_override.empty()) url = c.url_override;
    HttpRequest request{.url = url, .body = "{}", .timeout = 1500ms};
    RecordingSink sink;
    const auto start = Clock::now();
    auto status = SendHttp(request, sink);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(status.has_value()) << "status " << *status;
    EXPECT_TRUE(status.error().Is(*c.want)) << status.error().Message();
    const bool want_no_reply = c.want == &kNoReply;
    // The two codes must exclude each other, so the opposite one is checked as well.
    EXPECT_FALSE(status.error().Is(want_no_reply ? kBodyReadFailed : kNoReply));
    // A time-out is a further property of the same error: the stalled body must answer to both
    // kBodyReadFailed and kTimedOut.
    EXPECT_EQ(status.error().Is(base::kTimedOut), c.want_timeout) << status.error().Message();
    EXPECT_FALSE(status.error().Message().empty());
    EXPECT_LT(took, 8s) << "the time-out was not kept";
    EXPECT_EQ(sink.events.empty(), want_no_reply) << "a status is reported exactly when one came";
  }
}

// The time-out is the exchange's own: a sink that takes its time (as one
// that waits for a parser to keep up does) does not use it up, while a
// server that stalls still runs into it.
TEST(HttpClientTest, TimeInTheSinkDoesNotCountAgainstTheTimeOut) {
  static constexpr std::size_t kBody = 256 * 1024;
  // Takes 1.6 s over the whole body, however the transport cuts it up.
  class SlowSink : public RecordingSink {
   public:
    bool OnBody(std::string_view chunk) override {
      // Multiplying before dividing matters in integer arithmetic, since chunk.size() / kBody
      // would be 0 for any piece smaller than the whole. Half the body, 131072 of 262144 bytes,
      // sleeps 1600 * 131072 / 262144 = 800 ms.
      std::this_thread::sleep_for(1600ms * chunk.size() / kBody);
      return RecordingSink::OnBody(chunk);
    }
  };
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string half(kBody / 2, 'x');
  struct Case {
    std::string name;
    Script script;
    bool want_ok;
  };
  const Case cases[] = {
      // The second half comes 1 s after the first, which the sink needs
      // 0.8 s for: 0.2 s of the exchange's own waiting, against 500 ms.
      {"server pauses", Script{.steps = {{head + half, 1000ms}, {half}}}, true},
      {"server stalls", Script{.steps = {{head + half}}, .close_after = false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    SlowSink sink;
    const auto start = Clock::now();
    // The sink alone sleeps for 1.6 s, over three times this time-out, so the pausing row can
    // succeed only if that time is left out.
    auto status = SendHttp({.method = "GET", .url = server.Url("/"), .timeout = 500ms}, sink);
    if (c.want_ok) {
      ASSERT_TRUE(status.has_value()) << status.error().Message();
      EXPECT_EQ(sink.body.size(), kBody);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error().Is(base::kTimedOut)) << status.error().Message();
      // Allows for the 0.8 s the sink spends on the first half plus the 500 ms of waiting, with
      // room for a slow machine.
      EXPECT_LT(Clock::now() - start, 5s) << "the time-out was not kept";
    }
  }
}

TEST(HttpClientTest, HttpsToAPlainServerIsNoReply) {
  ScriptedServer server({.steps = {{Reply("HTTP/1.1 200 OK", "plain")}}});
  // The client opens with a TLS handshake and gets plain HTTP text back. Although those bytes hold
  // a 200 status line, it must not surface as a status.
  HttpRequest request{.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/",
                      .timeout = 2s};
  RecordingSink sink;
  auto status = SendHttp(request, sink);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(kNoReply)) << status.error().Message();
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace fernwick::platform
