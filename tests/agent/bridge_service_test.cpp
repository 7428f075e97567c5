// bridgeService::Execute against a scripted service manager: the test plays
// the manager (pushing control requests, reading status reports) and hands
// the service a server and scheduler whose behaviour it controls.
#include "bridge_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "logx/logx.h"
#include "testing/temp_dir.h"

namespace fernwick::agent {
namespace {

using namespace std::chrono_literals;
using platform::ServiceRequest;
using platform::ServiceState;
using platform::ServiceStatus;

// A server that fails when told to (at once or later) or serves until shut
// down. Shared with the test, since the service does not wait for its task.
struct ScriptedServer {
  // Set this before the service starts: Serve looks at it once, on entry. An error pushed to
  // fail_later instead reaches a Serve that is already waiting.
  std::optional<base::Error> fail_at_once;
  base::Queue<base::Error> fail_later;
  std::atomic<bool> shut_down{false};
  // Stays at -1 until Shutdown is called, so a deadline of 0 could be told apart from no call.
  std::atomic<long long> shutdown_deadline_ms{-1};
  base::Queue<bool> stop;

  class Handle : public ApiServer {
   public:
    explicit Handle(std::shared_ptr<ScriptedServer> s) : s_(std::move(s)) {}
    std::string Address() const override { return "127.0.0.1:9300"; }
    base::Status Serve() override {
      if (s_->fail_at_once) return base::Fail(*s_->fail_at_once);
      // Blocks until the test pushes a failure or Shutdown pushes a stop. Index 0 is the failure
      // queue; the other outcome is a clean end and returns success.
      auto next = base::ReceiveEither(s_->fail_later, s_->stop);
      if (next.index() == 0) return base::Fail(std::get<0>(next));
      return {};
    }
    // The deadline and the flag are stored before the push that releases Serve, so whoever sees
    // Serve return after a stop can read both.
    void Shutdown(std::chrono::milliseconds deadline) override {
      s_->shutdown_deadline_ms = deadline.count();
      s_->shut_down = true;
      s_->stop.Push(true);
    }

   private:
    std::shared_ptr<ScriptedServer> s_;
  };
};

// A scheduler whose pass never ends within a test: it notes that it started
// and whether a stop reached it.
struct ScriptedScheduler {
  std::atomic<bool> started{false};
  std::stop_token token;
  std::mutex mu;

  // The scheduler's thread writes the token while the test's thread may read it, hence the lock.
  // Before the scheduler has started, the token is empty and this returns false.
  bool Stopped() {
    std::lock_guard lock(mu);
    return token.stop_requested();
  }
};

class BridgeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { logx::Init(dir_.path() / "fernwick.log"); }

  // The lambdas copy the shared pointers, not the fixture, because the scheduler's thread can
  // still be running after the test has moved on or ended.
  ServiceParts Parts() {
    return ServiceParts{
        .new_server = [s = server_] { return std::make_unique<ScriptedServer::Handle>(s); },
        .scheduler =
            [s = scheduler_](std::stop_token stop) {
              {
                std::lock_guard lock(s->mu);
                s->token = stop;
              }
              // Set after the token is stored, so a test that has seen started can rely on
              // Stopped() looking at the real token.
              s->started = true;
              std::this_thread::sleep_for(1h);  // a long pass, never finished here
            },
        .updater = {},
    };
  }

  // Runs Execute on a task of its own.
  void Start() {
    // Parts() is called on this task and reads server_ and scheduler_, so a test may replace them
    // only before Start or after Finish.
    exit_ = std::async(std::launch::async, [this] {
      bridgeService service(Parts());
      return service.Execute({}, requests_, status_);
    });
  }

  platform::ServiceExit Finish() {
    EXPECT_EQ(exit_.wait_for(10s), std::future_status::ready) << "Execute did not return";
    // get() empties the future, so each Start allows one Finish.
    return exit_.get();
  }

  ServiceStatus NextStatus() {
    auto s = status_.PopFor(10s);
    EXPECT_TRUE(s.has_value()) << "no status report";
    // On a timeout the default status is returned, so the test goes on to a failed comparison
    // instead of blocking for good.
    return s.value_or(ServiceStatus{});
  }

  // Called after Finish, when Execute has returned and its own reports are already queued; the
  // short wait is only a margin.
  void ExpectNoMoreStatus() { EXPECT_FALSE(status_.PopFor(100ms).has_value()); }

  std::string Log() { return testing::ReadFileForTest(dir_.path() / "fernwick.log"); }

  // The log's messages without their time stamps.
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    const std::string text = Log();
    // Takes the text after the first closing bracket and its blank: "[time] stop requested" gives
    // "stop requested". A line still without its newline is not matched, so a half-written one is
    // not counted.
    const std::regex line(R"(\[[^\]]*\] ([^\n]*)\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<ScriptedServer> server_ = std::make_shared<ScriptedServer>();
  std::shared_ptr<ScriptedScheduler> scheduler_ = std::make_shared<ScriptedScheduler>();
  base::Queue<ServiceRequest> requests_;
  base::Queue<ServiceStatus> status_;
  // Declared last and so destroyed first: a future from std::async waits for its task, which keeps
  // the queues above alive for as long as Execute uses them.
  std::future<platform::ServiceExit> exit_;
};

const ServiceStatus kStartPending{ServiceState::kStartPending, 0, 0};
const ServiceStatus kRunning{ServiceState::kRunning, 5, 0};
const ServiceStatus kStopPending{ServiceState::kStopPending, 0, 0};
const char kBanner[] = "=== Norvane Fernwick v1.16.0 — status API on 127.0.0.1:9300 ===";

TEST_F(BridgeServiceTest, BindFailureEndsWithOneWithoutRunning) {
  // With 0ms Serve fails on entry; with 200ms it fails while waiting. Both must count as a failed
  // start, so Running may not be reported within those 200ms.
  for (auto delay : {0ms, 200ms}) {
    SCOPED_TRACE(delay.count());
    server_ = std::make_shared<ScriptedServer>();
    if (delay == 0ms) {
      server_->fail_at_once = base::Error("bind: address already in use");
    } else {
      std::thread([s = server_, delay] {
        std::this_thread::sleep_for(delay);
        s->fail_later.Push(base::Error("bind: address already in use"));
      }).detach();
    }
    const auto began = std::chrono::steady_clock::now();
    Start();
    const platform::ServiceExit exit = Finish();
    // Execute has to end on the error itself, well before any long wait would run out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_FALSE(exit.service_specific);
    EXPECT_EQ(exit.code, 1u);
    EXPECT_EQ(NextStatus(), kStartPending);
    ExpectNoMoreStatus();
    EXPECT_FALSE(scheduler_->started);
    const auto log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    // The log gathers the lines of both rounds, so the messages are counted from its end.
    EXPECT_EQ(log[log.size() - 2], kBanner);
    EXPECT_EQ(log.back(), "FATAL: cannot bind 127.0.0.1:9300: bind: address already in use");
  }
}

TEST_F(BridgeServiceTest, StopOrShutdownDuringALongPass) {
  for (std::uint32_t control : {platform::kControlStop, platform::kControlShutdown}) {
    SCOPED_TRACE(control);
    server_ = std::make_shared<ScriptedServer>();
    // The previous round's scheduler still sleeps with started set, so reusing it would let the
    // wait below pass too early.
    scheduler_ = std::make_shared<ScriptedScheduler>();
    Start();
    EXPECT_EQ(NextStatus(), kStartPending);
    EXPECT_EQ(NextStatus(), kRunning);
    while (!scheduler_->started) std::this_thread::sleep_for(1ms);

    requests_.Push(ServiceRequest{control, kRunning});
    EXPECT_EQ(NextStatus(), kStopPending);
    const platform::ServiceExit exit = Finish();
    EXPECT_EQ(exit.code, 0u);
    EXPECT_FALSE(exit.service_specific);
    ExpectNoMoreStatus();
    EXPECT_TRUE(scheduler_->Stopped());
    EXPECT_TRUE(server_->shut_down);
    // The service grants requests in progress 20 seconds, passed on as 20000 milliseconds.
    EXPECT_EQ(server_->shutdown_deadline_ms, 20000);
    const auto log = LogMessages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "service reported Running");
    EXPECT_EQ(log[log.size() - 2], "stop requested");
    EXPECT_EQ(log.back(), "=== service stopped ===");
  }
}

TEST_F(BridgeServiceTest, InterrogateReportsAgainAndPauseIsLogged) {
  Start();
  EXPECT_EQ(NextStatus(), kStartPending);
  EXPECT_EQ(NextStatus(), kRunning);
  // Running is reported just before it is logged.
  auto logged = [&] {
    return !LogMessages().empty() && LogMessages().back() == "service reported Running";
  };
  // Up to 500 rounds of 10ms, about five seconds. Without this wait the Running line could arrive
  // after the count below and shift each later index by one.
  for (int i = 0; i < 500 && !logged(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t lines_before = LogMessages().size();

  requests_.Push(ServiceRequest{platform::kControlInterrogate, kRunning});
  EXPECT_EQ(NextStatus(), kRunning);
  // Answering an interrogate repeats the current status and must not add to the log.
  EXPECT_EQ(LogMessages().size(), lines_before) << Log();

  // Both requests are queued together and handled in order. The next status is already
  // StopPending, which shows that the pause was logged without any report.
  requests_.Push(ServiceRequest{platform::kControlPause, kRunning});
  requests_.Push(ServiceRequest{platform::kControlStop, kRunning});
  EXPECT_EQ(NextStatus(), kStopPending);
  EXPECT_EQ(Finish().code, 0u);
  const auto log = LogMessages();
  // Three new lines: the pause, the stop request and the closing message.
  ASSERT_EQ(log.size(), lines_before + 3) << Log();
  EXPECT_EQ(log[lines_before], "unexpected service control: 2");
  EXPECT_EQ(log[lines_before + 1], "stop requested");
}

TEST_F(BridgeServiceTest, ServerFailureWhileRunningEndsWithOne) {
  Start();
  EXPECT_EQ(NextStatus(), kStartPending);
  EXPECT_EQ(NextStatus(), kRunning);
  while (!scheduler_->started) std::this_thread::sleep_for(1ms);
  server_->fail_later.Push(base::Error("accept: too many open files"));
  EXPECT_EQ(NextStatus(), kStopPending);
  EXPECT_EQ(Finish().code, 1u);
  EXPECT_TRUE(scheduler_->Stopped());
  // Serve has already returned with its error, so there is nothing left to shut down, while the
  // scheduler still has to be told to stop.
  EXPECT_FALSE(server_->shut_down);
  EXPECT_EQ(LogMessages().back(),
            "FATAL: status server stopped unexpectedly: accept: too many open files");
}

}  // namespace
}  // namespace fernwick::agent
