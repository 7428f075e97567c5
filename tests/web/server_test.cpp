// The HTTP server over real loopback connections.
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "logx/logx.h"
#include "testing/temp_dir.h"
#include "web/reply.h"
#include "web/running.h"

namespace fernwick::web {
namespace {

using namespace std::chrono_literals;

// Repeats the parsed request so a test can see what the server made of it. The query has its own
// place, so "/x" without one gives "GET /x  []" with two spaces.
void Echo(const Request& r, ResponseWriter& w) {
  writePlain(w, 200, r.Method + " " + r.Path + " " + r.RawQuery + " [" + r.Body + "]");
}

// Runs good and bad requests against one server, each on its own connection, so a refusal must
// also leave the server able to serve the next case.
TEST(ServerTest, RefusesWhatNoServerShouldTake) {
  Running srv(Echo);
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  // These lie on either side of the 16 KiB limit; the request line and other fields add well under
  // 1 KiB, so the 15 KiB header still fits.
  const std::string big_header(17 * 1024, 'a');
  const std::string ok_header(15 * 1024, 'a');
  // 1 MiB is 1048576 bytes, the largest body accepted. The refused cases are one byte longer:
  // 1048577 as a Content-Length, 100001 as a hexadecimal chunk size.
  const std::string mib(1024 * 1024, 'b');
  const Case cases[] = {
      {"plain", Get("/x?q=1"), 200, "GET /x q=1 []"},
      {"header of 15 KiB", Get("/x", "X-Pad: " + ok_header + "\r\n"), 200, "GET /x  []"},
      {"header over 16 KiB", Get("/x", "X-Pad: " + big_header + "\r\n"), 431,
       "431 request header fields too large\n"},
      {"body of 1 MiB",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n" + mib,
       200, "POST /x  [" + mib + "]"},
      {"body over 1 MiB",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\nConnection: close\r\n\r\n" + mib +
           "b",
       413, "413 request body too large\n"},
      {"chunked body over 1 MiB",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + mib +
           "b\r\n0\r\n\r\n",
       413, "413 request body too large\n"},
      {"garbage", "HELLO THERE\r\n\r\n", 400, "400 bad request\n"},
      {"bad version", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", 400, "400 bad request\n"},
      {"bad escape", Get("/a%zz"), 400, "400 bad request\n"},
      {"not a path", "GET http://x/ HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 bad request\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 bad request\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400,
       "400 bad request\n"},
      // A coding other than chunked: the body must not run as a second request.
      {"gzip body",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/smuggled"), 400,
       "400 bad request\n"},
      {"chunked then gzip",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + Get("/smuggled"),
       400, "400 bad request\n"},
      {"gzip then chunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
           Get("/smuggled"),
       400, "400 bad request\n"},
      {"two codings",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "identity\r\n\r\n0\r\n\r\n" +
           Get("/smuggled"),
       400, "400 bad request\n"},
      // A refused HEAD gets its status without a body, which the client
      // would otherwise read as the start of another reply.
      {"HEAD with a bad escape", "HEAD /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
      {"HEAD with a bad field", "HEAD /x HTTP/1.1\r\nHost: h\r\nBad Field: x\r\n\r\n", 400, ""},
      {"HEAD with an unknown coding",
       "HEAD /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunke#\r\n\r\nuuuu ", 400, ""},
      {"chunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nConnection: "
       "close\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200, "POST /x  [ab]"},
  };
  for (const Case& c : cases) {
    RawReply reply = RawExchange(srv.port(), c.request);
    EXPECT_EQ(StatusOf(reply.bytes), c.status) << c.name;
    EXPECT_EQ(BodyOf(reply.bytes), c.body) << c.name;
    // The accepted cases ask for the close themselves, but several refused ones do not, so there
    // the server must hang up unasked.
    EXPECT_TRUE(reply.closed) << c.name;
    // Echo repeats the path, so this text in a reply would mean the request hidden in a body had
    // been run.
    EXPECT_EQ(reply.bytes.find("/smuggled"), std::string::npos) << c.name;
    // BodyOf also gives an empty string when the header is cut off, so this shows that the reply
    // reached its blank line and stopped there.
    if (c.request.starts_with("HEAD ")) {
      EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n")) << c.name;
    }
    if (c.status != 200) {
      EXPECT_NE(reply.bytes.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(reply.bytes.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
      EXPECT_NE(reply.bytes.find("Connection: close\r\n"), std::string::npos);
    }
  }
}

TEST(ServerTest, KeepsConnectionsAliveAndClosesSilentOnesAfterTheHeaderTimeout) {
  Options options;
  // Short enough to see the timeout fire, and far below the 5 s that RawExchange waits, so a
  // closed connection is the server's doing.
  options.read_header_timeout = 300ms;
  Running srv(Echo, options);
  // Two requests on one connection, then silence.
  RawReply reply = RawExchange(
      srv.port(), "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", 5s);
  EXPECT_TRUE(reply.closed);
  EXPECT_NE(reply.bytes.find("GET /a"), std::string::npos);
  EXPECT_NE(reply.bytes.find("GET /b"), std::string::npos);
  EXPECT_LT(reply.elapsed, 3s);
  // A header that never ends.
  reply = RawExchange(srv.port(), "GET /a HTTP/1.1\r\nHost: h\r\n", 5s);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  // The lower bound shows that the server waited for the rest; it leaves 50 ms of slack under the
  // 300 ms timeout.
  EXPECT_GE(reply.elapsed, 250ms);
  EXPECT_LT(reply.elapsed, 3s);
}

TEST(ServerTest, StreamsLargeRepliesChunkedAndHeadSendsNoBody) {
  const std::string piece(1000, 'x');
  // Writes 3000 pieces of 1000 bytes without giving a length, so the server has to stream in
  // chunks. The loop stops on a failed write, since nothing later could reach the client.
  Running srv([&](const Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/csv");
    for (int i = 0; i < 3000; ++i) {
      if (!w.Write(piece)) return;
    }
    (void)r;
  });
  RawReply reply = RawExchange(srv.port(), Get("/export"));
  EXPECT_EQ(StatusOf(reply.bytes), 200);
  EXPECT_NE(reply.bytes.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(reply.bytes.find("Content-Type: text/csv\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(reply.bytes).size(), 3000u * 1000u);

  reply = RawExchange(srv.port(), "HEAD /export HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(reply.bytes), 200);
  EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n")) << reply.bytes.substr(0, 200);
}

TEST(ServerTest, ABlockedHandlerHoldsUpNoOtherRequest) {
  // Declared before the server because its handler refers to them, and locals are destroyed in
  // reverse order.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  Running srv([&](const Request& r, ResponseWriter& w) {
    if (r.Path == "/slow") {
      released.wait();
      finished = true;
    }
    writePlain(w, 200, "done " + r.Path);
  });
  // The slow client gives up early; its work goes on.
  RawReply gave_up = RawExchange(srv.port(), Get("/slow"), 200ms);
  // Not closed means that RawExchange ran out of its 200 ms while the handler was still waiting.
  EXPECT_FALSE(gave_up.closed);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(BodyOf(RawExchange(srv.port(), Get("/fast")).bytes), "done /fast");
  }
  // Still false, which shows that the 20 fast replies came while the slow handler was blocked.
  EXPECT_FALSE(finished);
  release.set_value();
  for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(finished);
}

// A handler still silent at its deadline is answered for at that moment, so
// a browser never sees a kept-alive connection close without a reply (which
// makes it send the request again); the work itself goes on.
TEST(ServerTest, AHandlerSilentAtItsDeadlineGetsA503AtThatMoment) {
  Options options;
  options.write_timeout = 300ms;
  std::atomic<int> done{0};
  std::atomic<int> late_writes_failed{0};
  Running srv(
      [&](const Request& r, ResponseWriter& w) {
        // Each path is one variation: a later deadline, another message, an earlier deadline, or a
        // reply begun before the deadline.
        if (r.Path == "/extended") w.SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
        if (r.Path == "/told") w.SetLateReplyMessage("the pass goes on <see the page>");
        if (r.Path == "/shortened") w.SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
        if (r.Path == "/begun") {
          w.WriteHeader(200);
          (void)w.Write("first part");
          (void)w.Flush();
        }
        std::this_thread::sleep_for(800ms);
        ++done;
        (void)w.Write("late");
        // Counts the handlers whose reply was already settled when they woke. /extended is not
        // among them, since its deadline of 5 s had not passed.
        if (!w.Flush()) ++late_writes_failed;
      },
      options);
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::chrono::milliseconds at_least, before;
  };
  // The time bounds tell the causes apart: 250 to 700 ms fits the 300 ms deadline but not the 800
  // ms sleep, under 250 ms fits only the shortened 50 ms deadline, and at least 750 ms means the
  // handler itself answered.
  const Case cases[] = {
      {"/plain", 503,
       "{\"error\":\"the agent took too long to answer this request; its work goes on\"}\n", 250ms,
       700ms},
      {"/told", 503, "{\"error\":\"the pass goes on \\u003csee the page\\u003e\"}\n", 250ms, 700ms},
      {"/shortened", 503,
       "{\"error\":\"the agent took too long to answer this request; its work goes on\"}\n", 0ms,
       250ms},
      {"/extended", 200, "late", 750ms, 3s},
  };
  for (const Case& c : cases) {
    // A 503 comes on a kept-alive connection too, as a browser's would be.
    const std::string request =
        c.status == 503 ? "GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n" : Get(c.path);
    RawReply reply = RawExchange(srv.port(), request, 3s);
    EXPECT_EQ(StatusOf(reply.bytes), c.status) << c.path;
    EXPECT_EQ(BodyOf(reply.bytes), c.body) << c.path;
    EXPECT_GE(reply.elapsed, c.at_least) << c.path;
    EXPECT_LT(reply.elapsed, c.before) << c.path;
    if (c.status == 503) {
      EXPECT_TRUE(reply.closed) << c.path;
      EXPECT_NE(reply.bytes.find("Content-Type: application/json\r\n"), std::string::npos);
      EXPECT_NE(reply.bytes.find("Connection: close\r\n"), std::string::npos);
    }
  }
  // A reply already begun is not replaced: the client gets what was sent.
  RawReply begun = RawExchange(srv.port(), Get("/begun"), 3s);
  EXPECT_EQ(StatusOf(begun.bytes), 200);
  EXPECT_NE(begun.bytes.find("first part"), std::string::npos);
  EXPECT_EQ(begun.bytes.find("503"), std::string::npos);

  // Four table cases and /begun make five handlers, some of which still sleep after their client
  // has been answered.
  for (int i = 0; i < 100 && done < 5; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done, 5);
  // The late handlers' writes (three 503s and the cut-off reply) were dropped.
  EXPECT_EQ(late_writes_failed, 4);
}

TEST(ServerTest, ShutdownWaitsForRequestsInProgress) {
  std::promise<void> started;
  // The promise can be set only once, since a second set_value would throw, so this handler must
  // run for a single request.
  auto srv = std::make_unique<Running>([&](const Request&, ResponseWriter& w) {
    started.set_value();
    std::this_thread::sleep_for(300ms);
    writePlain(w, 200, "finished");
  });
  const int port = srv->port();
  auto client = std::async(std::launch::async, [port] { return RawExchange(port, Get("/x")); });
  // Shutdown must not begin before the handler is running, or there would be no request in
  // progress to wait for.
  started.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->server().Shutdown(5s));
  // The handler sleeps 300 ms from about t0, so 200 ms allows for a late start of the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(BodyOf(client.get().bytes), "finished");
  // Takes the result of Serve out of the future; the destructor of Running then finds it invalid
  // and does not wait on it again.
  auto served = srv->Served();
  // A stop on request is also reported as an error, marked kServerClosed, so a caller can tell it
  // from a real failure.
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(kServerClosed));
  // No more connections are taken.
  EXPECT_EQ(RawExchange(port, Get("/x"), 1s).bytes, "");
}

TEST(ServerTest, ShutdownGivesUpAtItsDeadline) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running srv([&](const Request&, ResponseWriter& w) {
    started.set_value();
    released.wait();
    writePlain(w, 200, "x");
  });
  auto client = std::async(std::launch::async, [&] { return RawExchange(srv.port(), Get("/x")); });
  started.get_future().wait();
  // The handler cannot end before `release` is set, so the 200 ms must run out.
  auto s = srv.server().Shutdown(200ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kTimedOut));
  // Frees the handler before Running is destroyed, whose own Shutdown waits up to 2 s for it.
  release.set_value();
  client.wait();
}

TEST(ServerTest, AThreadThatCannotStartCostsOneRequestNotTheProcess) {
  testing::ScopedDataDir dir;
  logx::Init(dir.path() / "fernwick.log");
  std::atomic<bool> fail{true};
  Options options;
  options.max_handlers = 1;  // the failed request must give its place back
  options.start_thread = [&](std::function<void()> body) {
    // What std::thread throws when the system has no thread to give.
    if (fail)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    StartDetachedThread(std::move(body));
  };
  Running srv(Echo, options);
  const std::string message = "the agent could not take this request: cannot start a thread: ";
  ExpectUnavailable(RawExchange(srv.port(), Get("/x")), message);
  RawReply head = RawExchange(srv.port(), "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusOf(head.bytes), 503);
  EXPECT_TRUE(head.bytes.ends_with("\r\n\r\n")) << head.bytes;
  EXPECT_TRUE(head.closed);
  EXPECT_NE(testing::ReadFileForTest(dir.path() / "fernwick.log").find("] HTTP 503: " + message),
            std::string::npos);
  // Two requests have failed by now. With one place in all, the next is answered only if both gave
  // theirs back.
  fail = false;
  EXPECT_EQ(BodyOf(RawExchange(srv.port(), Get("/x")).bytes), "GET /x  []");
}

TEST(ServerTest, ATakenPortIsABindError) {
  Running first(Echo);
  Options options;
  options.port = first.port();
  Server second(options, Echo);
  // Can run on the test thread, since a port already taken makes it return at once instead of
  // serving.
  auto s = second.ListenAndServe();
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Is(kServerClosed));
  EXPECT_TRUE(s.error().Message().starts_with(
      "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: "))
      << s.error().Message();
}

}  // namespace
}  // namespace fernwick::web
