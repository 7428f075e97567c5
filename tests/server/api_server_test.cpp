// The agent's API server options over real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "logx/logx.h"
#include "server/server.h"
#include "testing/temp_dir.h"
#include "web/reply.h"
#include "web/running.h"

namespace fernwick::server {
namespace {

using namespace std::chrono_literals;
using web::BodyOf;
using web::Get;
using web::RawExchange;
using web::RawReply;
using web::StatusOf;

// Fills all the handler places with requests that block, then checks which targets are refused and
// which still answer, and lastly that finished requests give their places back.
TEST(ServerTest, HandlersBeyondTheLimitGet503WhilePingVersionAndStatusStillAnswer) {
  testing::ScopedDataDir dir;
  logx::Init(dir.path() / "fernwick.log");
  std::promise<void> release;
  // A shared_future, because all the blocked handlers wait on the one release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  const web::HandlerFunc api = Handler();
  const web::Options options = APIOptions();
  const int limit = options.max_handlers;
  EXPECT_EQ(limit, 64);
  // Exports that wait on a Tally that never answers.
  web::Running srv(
      [&](const web::Request& r, web::ResponseWriter& w) {
        // Only /export is replaced; other paths reach the real API handler under the real options.
        if (r.Path != "/export") return api(r, w);
        ++held;
        released.wait();
        web::writePlain(w, 200, "exported");
      },
      options);
  std::vector<std::future<RawReply>> exports;
  for (int i = 0; i < limit; ++i) {
    exports.push_back(std::async(std::launch::async,
                                 [&] { return RawExchange(srv.port(), Get("/export"), 60s); }));
  }
  // Waits up to 1000 times 10 ms, about ten seconds, for the requests to be inside the handler;
  // until then the limit is not reached.
  for (int i = 0; i < 1000 && held < limit; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held, limit);

  const std::string busy = "the agent is busy: 64 requests are running already";
  for (const char* target : {"/export", "/tally/companies?port=1", "/config", "/log"}) {
    SCOPED_TRACE(target);
    web::ExpectUnavailable(RawExchange(srv.port(), Get(target), 5s), busy);
  }
  for (const char* target : {"/ping", "/version", "/status", "/ping", "/status"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(StatusOf(RawExchange(srv.port(), Get(target), 5s).bytes), 200);
  }
  // An unchanged count shows that the refused /export never entered the handler.
  EXPECT_EQ(held, limit);
  EXPECT_NE(testing::ReadFileForTest(dir.path() / "fernwick.log").find("] HTTP 503: " + busy),
            std::string::npos);

  release.set_value();
  for (auto& e : exports) EXPECT_EQ(BodyOf(e.get().bytes), "exported");
  // Their places come back as they finish.
  int status = 0;
  // A client can have its reply before the server has freed the place, so a few refusals are
  // tolerated. The handler no longer blocks, as the release stays set.
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = StatusOf(RawExchange(srv.port(), Get("/export")).bytes);
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace fernwick::server
