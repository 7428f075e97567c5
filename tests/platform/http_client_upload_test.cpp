// Request bodies handed to the HTTP client piece by piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/http_client.h"
#include "platform/scripted_server.h"

namespace fernwick::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

// A 204 carries no body, so these tests deal with the upload alone.
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

class NullSink : public HttpReplySink {
 public:
  bool OnStatus(int) override { return true; }
  bool OnBody(std::string_view) override { return true; }
};

// Gives `body` in pieces of at most `step` bytes and checks how it is asked.
struct PieceSource {
  // Only a view: the string it was made from must outlive the source.
  std::string_view body;
  std::size_t step;
  std::size_t given = 0;
  int calls = 0;
  // Set when the client offers no room. The source could then only return 0, which the client
  // takes for the end of the body.
  bool asked_for_nothing = false;

  // Copies the smallest of the room offered, the step and what is left, and returns that count;
  // once everything is given it returns 0. With a step of 1000 and enough room, the 3145735 bytes
  // go out as 3145 full pieces and one of 735.
  std::size_t operator()(char* buffer, std::size_t capacity) {
    ++calls;
    if (capacity == 0) asked_for_nothing = true;
    const std::size_t n = std::min({capacity, step, body.size() - given});
    std::memcpy(buffer, body.data() + given, n);
    given += n;
    return n;
  }
};

TEST(HttpClientUploadTest, SendsWhatTheSourceGivesWithItsLength) {
  // Several MiB of every byte value, in uneven pieces.
  std::string body;
  // Since 7 is odd, i * 7 modulo 256 passes through all 256 values before repeating (0, 7, 14, ...
  // 252, 3, ...), so shifted or swapped pieces are likely to show. The extra 7 bytes keep the
  // length off a round buffer size.
  for (int i = 0; i < (3 << 20) + 7; ++i) body += static_cast<char>((i * 7) & 0xFF);
  // The second step is the whole body, which leaves the client's buffer as the only limit on a
  // piece.
  for (std::size_t step : {std::size_t{1000}, body.size()}) {
    SCOPED_TRACE(step);
    ScriptedServer server({.steps = {{std::string(kNoContent)}}});
    PieceSource source{body, step};
    HttpRequest request;
    request.url = server.Url("/upload");
    request.headers = {{"X-Signature", "abc"}};
    // Passed by reference so that the counts end up in this very object, where the checks below
    // read them; a copy would leave source.given at 0.
    request.body_source = std::ref(source);
    request.body_length = body.size();
    request.timeout = 20s;
    NullSink sink;

    auto status = SendHttp(request, sink);

    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(*status, 204);
    EXPECT_EQ(source.given, body.size());
    EXPECT_FALSE(source.asked_for_nothing);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];
    EXPECT_TRUE(raw.starts_with("POST /upload HTTP/1.1\r\n"));
    EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(raw.find("\r\nX-Signature: abc\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << "the body arrived altered";
  }
}

TEST(HttpClientUploadTest, ASourceThatFailsEndsTheExchangeWithoutReply) {
  const std::string body(1 << 20, 'x');
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case c : {Case{"ends early", false}, Case{"throws", true}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({.steps = {{std::string(kNoContent)}}});
    std::size_t given = 0;
    HttpRequest request;
    request.url = server.Url("/upload");
    request.body_length = body.size();
    request.body_source = [&](char* buffer, std::size_t capacity) -> std::size_t {
      // Both rows deliver exactly half, 524288 of 1048576 bytes, before failing; the min below
      // stops a large buffer from overshooting that point. The expected message depends on this
      // exact count.
      if (given >= body.size() / 2) {
        if (c.throws) throw std::runtime_error("encoder failed");
        return 0;
      }
      const std::size_t n = std::min(capacity, body.size() / 2 - given);
      std::memset(buffer, 'x', n);
      given += n;
      return n;
    };
    request.timeout = 10s;
    NullSink sink;

    // An exception from the source must not escape from SendHttp. It yields the same error as an
    // early end, and the text "encoder failed" does not appear in it.
    auto status = SendHttp(request, sink);

    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(kNoReply)) << status.error().Message();
    EXPECT_EQ(status.error().Message(), "the request body ended after " +
                                            std::to_string(body.size() / 2) + " of " +
                                            std::to_string(body.size()) + " bytes");
  }
}

}  // namespace
}  // namespace fernwick::platform
