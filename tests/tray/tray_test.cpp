/*
 * Drives a tray object through its real handlers while a recording icon, a local HTTP server and
 * recording desktop hooks stand around it. A test starts the tray, clicks items by their handles
 * and then waits for the effect to show up in a fake, because the work is done away from the
 * test's thread. Each fake guards what it records with its own mutex. Later tests check the agent
 * client and the tick schedule on their own, without a tray.
 */
#include "tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system.h"
#include "pusher/test_http_server.h"
#include "testing/temp_dir.h"

namespace fernwick::tray {
namespace {

using fernwick::testing::TestHttpServer;
using fernwick::testing::TestReply;
using fernwick::testing::TestRequest;
using namespace std::chrono_literals;

// The notification-area facility as the tray sees it, recorded.
class FakeIcon : public platform::TrayIcon {
 public:
  // Separators take an entry of their own, so positions in the list match positions in the menu.
  struct Item {
    bool separator = false;
    std::string title, tooltip;
    bool enabled = true;
  };

  void SetIcon(std::string_view ico) override {
    Change([&] { icon = ico; });
  }
  void SetTooltip(std::string_view text) override {
    Change([&] { tooltip = text; });
  }
  // The handle is the number of entries after the insertion, so it counts from 1: an item added
  // behind three entries gets 4 and lives at index 3. That is why lookups subtract one.
  platform::TrayItem AddItem(std::string_view title, std::string_view tooltip) override {
    Change([&] { items.push_back({false, std::string(title), std::string(tooltip), true}); });
    return static_cast<platform::TrayItem>(items.size());
  }
  // Gives no handle back, yet uses up a number, so the item added next has a handle two above the
  // one before the separator.
  void AddSeparator() override {
    Change([&] { items.push_back({true, "", "", false}); });
  }
  void SetTitle(platform::TrayItem item, std::string_view title) override {
    Change([&] { items.at(item - 1).title = title; });
  }
  void SetEnabled(platform::TrayItem item, bool enabled) override {
    Change([&] { items.at(item - 1).enabled = enabled; });
  }
  // Returns at once instead of running an event loop; the tests call onReady and onClick
  // themselves.
  base::Status Run(Handlers) override { return {}; }
  void Quit() override {
    Change([&] { ++quits; });
  }

  // Waits (up to 10 s) until `pred` holds for the recorded state.
  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with the mutex held, so it must read the members directly. Calling Read
    // from inside it would lock the same non-recursive mutex twice. On a time-out the result is
    // the predicate's last value, which lets a caller simply assert on it.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pred(*this); });
  }
  template <class F>
  auto Read(F f) {
    // The plain auto return type makes the result a copy taken under the lock, so a caller can
    // compare it at leisure while the tray goes on changing the state.
    std::lock_guard lock(mu);
    return f(*this);
  }

  std::string_view icon;
  std::string tooltip;
  std::vector<Item> items;
  int quits = 0;

 private:
  template <class F>
  void Change(F f) {
    {
      // The lock ends before the notification, so a woken waiter does not run straight into a
      // mutex that is still held.
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

// The agent's API, as the test sets it.
class FakeAgent {
 public:
  // The handler captures this and is called for requests while the test's thread goes on, hence
  // the atomic flag and the mutex around the status body.
  FakeAgent() : server_([this](const TestRequest& r) { return Answer(r); }) {}

  void SetDown(bool down) { down_ = down; }
  void SetStatus(std::string body) {
    std::lock_guard lock(mu_);
    status_ = std::move(body);
  }
  AgentApi Api() const { return {.base_url = server_.Url(""), .timeout = 5s}; }
  // Compares the whole target and ignores the method; each match adds 1 to the sum.
  int Count(const std::string& target) const {
    int n = 0;
    for (const TestRequest& r : server_.Requests()) n += r.target == target;
    return n;
  }
  std::vector<TestRequest> Requests() const { return server_.Requests(); }

 private:
  TestReply Answer(const TestRequest& r) {
    // Tested before the target, so a stopped agent fails /ping as well as the other addresses. It
    // still accepts connections: being down means a 503 here, not a refused connection.
    if (down_) return {.status = 503, .body = "down"};
    if (r.target == "/ping") return {.body = "pong", .content_type = "text/plain; charset=utf-8"};
    if (r.target == "/status") {
      std::lock_guard lock(mu_);
      return {.body = status_};
    }
    // A GET of this address falls through to the 404. The counts 5, 2 and 3 come back in the text
    // of the message box.
    if (r.target == "/sync-now" && r.method == "POST") {
      return {.body = R"({"already_seen":2,"fetched":5,"jobs":[],"pushed":3})"};
    }
    return {.status = 404, .body = "404 page not found"};
  }

  std::atomic<bool> down_ = false;
  std::mutex mu_;
  // One job with its webhook set and one good pass, so a first refresh without further setup leads
  // to the OK lines.
  std::string status_ =
      R"({"job_count":1,"jobs":[{"webhook_configured":true}],"last_sync":{"at":"2026-12-14T08:30:00Z","fetched":3,"already_seen":0,"pushed":3}})";
  // Declared last, so the flag, mutex and body its handler uses exist before it starts and outlive
  // it.
  TestHttpServer server_;
};

// The desktop: message boxes are recorded and held open until released.
class FakeDesktop {
 public:
  // The hooks capture this, so the desktop must outlive the tray that holds them.
  Desktop Make() {
    return {
        .msgBox =
            [this](const Box& box) {
              std::unique_lock lock(mu_);
              boxes_.push_back(box);
              cv_.notify_all();
              // Waiting gives up the mutex, so the test can inspect the box while it is open.
              // Releases are counted, not matched to a box: the first box needs a total of 1, the
              // second a total of 2. There is no time limit, so a test that opens a box has to
              // release it or the calling thread stays here.
              cv_.wait(lock, [&] { return released_ >= boxes_.size(); });
            },
        .openPath =
            [this](const std::string& target) {
              std::lock_guard lock(mu_);
              opened_.push_back(target);
              cv_.notify_all();
            },
        .runHidden = [this](const std::vector<std::string>& argv) -> base::Result<CommandOutput> {
          std::lock_guard lock(mu_);
          commands_.push_back(argv);
          return run_result_;
        },
    };
  }
  // Waits for box number `n` (from 1) to open and gives it.
  Box WaitForBox(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return boxes_.size() >= n; });
    // A made-up box on time-out turns a missing one into a failed comparison instead of a read
    // past the end.
    return boxes_.size() >= n ? boxes_[n - 1] : Box{"(no box)", "", 0};
  }
  void ReleaseBox() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::vector<std::string> WaitForOpened(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return opened_.size() >= n; });
    // After a time-out this holds fewer than `n` entries, so callers check the size before
    // indexing.
    return opened_;
  }
  std::vector<std::vector<std::string>> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // The result stays in force for later commands until it is set again, so it has to be set before
  // the click that uses it.
  void SetRunResult(base::Result<CommandOutput> r) {
    std::lock_guard lock(mu_);
    run_result_ = std::move(r);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Box> boxes_;
  std::size_t released_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::vector<std::string>> commands_;
  base::Result<CommandOutput> run_result_ = CommandOutput{0, ""};
};

std::string Utc(std::chrono::system_clock::time_point t) {
  return ParseRfc3339("2026-12-14T08:30:00Z") == t ? "08:30:00" : "??";
}

// Each test keeps its tray in a local variable, so the tray is destroyed before the fakes it works
// with.
class TrayTest : public ::testing::Test {
 protected:
  // With a tick of one hour no timed refresh falls into a normal test, which is what makes exact
  // counts of /status requests possible. Tests about ticking pass a short one. The item handles
  // can be used as soon as this returns.
  std::unique_ptr<tray> Start(Timing timing = {.tick = 1h, .restart_settle = 1ms}) {
    auto t = std::make_unique<tray>(icon_, agent_.Api(), desktop_.Make(), Utc, timing);
    t->onReady();
    return t;
  }
  std::string Title(platform::TrayItem item) {
    return icon_.Read([&](FakeIcon& i) { return i.items.at(item - 1).title; });
  }
  bool Enabled(platform::TrayItem item) {
    return icon_.Read([&](FakeIcon& i) { return i.items.at(item - 1).enabled; });
  }
  bool WaitForStatusLine(const tray& t, const std::string& want) {
    return icon_.WaitFor(
        [&](FakeIcon& i) { return i.items.at(t.items().statusItem - 1).title == want; });
  }
  // Both lines: a refresh sets the status line first, then the detail line.
  bool WaitForLines(const tray& t, const std::string& status, const std::string& detail) {
    return icon_.WaitFor([&](FakeIcon& i) {
      return i.items.at(t.items().statusItem - 1).title == status &&
             i.items.at(t.items().detailItem - 1).title == detail;
    });
  }

  // First in the list, so the data folder is set up before the other members are built and torn
  // down after them.
  fernwick::testing::ScopedDataDir data_dir_;
  FakeIcon icon_;
  FakeAgent agent_;
  FakeDesktop desktop_;
};

TEST_F(TrayTest, BuildsTheMenuAndShowsTheFirstRefresh) {
  auto t = Start();
  // The row number is the handle minus one. Rows 3 and 7 are the separators.
  const std::vector<std::tuple<std::string, std::string, bool, bool>> want = {
      {"Norvane Fernwick 1.16.0", "", false, false},
      {"Checking service…", "Current state of the sync service", false, false},
      {"", "", false, false},
      {"", "", false, true},
      {"Sync Now", "Run a sync pass immediately", true, false},
      {"View log", "Open the agent log file", true, false},
      {"Open settings", "Open the settings page in your browser", true, false},
      {"", "", false, true},
      {"Restart sync service", "Requires administrator rights", true, false},
      {"Quit", "Close the tray icon (syncing keeps working)", true, false},
  };
  // Waiting for the detail line, which is set last, keeps the copy below from catching a refresh
  // halfway.
  ASSERT_TRUE(
      WaitForLines(*t, "✓ Last sync 08:30:00 — pushed 3", "fetched 3, already seen 0, pushed 3"));
  auto items = icon_.Read([](FakeIcon& i) { return i.items; });
  ASSERT_EQ(items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [title, tooltip, enabled, separator] = want[i];
    EXPECT_EQ(items[i].separator, separator) << i;
    if (separator) continue;
    // The status lines have changed by now; the others keep their first titles.
    if (i != 1 && i != 2) {
      EXPECT_EQ(items[i].title, title) << i;
    }
    EXPECT_EQ(items[i].tooltip, tooltip) << i;
    EXPECT_EQ(items[i].enabled, enabled) << i;
  }
  // Read without a further wait, which relies on the icon and tooltip being set before the lines
  // awaited above.
  EXPECT_EQ(icon_.Read([](FakeIcon& i) { return i.icon; }), IconFile(IconKind::kOk));
  EXPECT_EQ(icon_.Read([](FakeIcon& i) { return i.tooltip; }),
            "Norvane Fernwick — last sync OK, pushed 3");
}

TEST_F(TrayTest, TicksFollowTheAgentDownAndUpAgain) {
  auto t = Start({.tick = 20ms});
  ASSERT_TRUE(WaitForStatusLine(*t, "✓ Last sync 08:30:00 — pushed 3"));
  agent_.SetDown(true);
  ASSERT_TRUE(WaitForLines(*t, "● Sync service is NOT running", ""));
  EXPECT_EQ(icon_.Read([](FakeIcon& i) { return i.icon; }), IconFile(IconKind::kFailure));
  // The bad body goes in while the agent is still down, so no tick can meet a running agent with
  // the old, good body.
  agent_.SetStatus("not json");
  agent_.SetDown(false);
  ASSERT_TRUE(WaitForStatusLine(*t, "● Running, but status unavailable"));
  EXPECT_EQ(icon_.Read([](FakeIcon& i) { return i.icon; }), IconFile(IconKind::kNeutral));
}

TEST_F(TrayTest, OneSyncNowAtATimeAndTheItemWaitsForTheBox) {
  auto t = Start();
  ASSERT_TRUE(WaitForStatusLine(*t, "✓ Last sync 08:30:00 — pushed 3"));
  const platform::TrayItem sync = t->items().syncNowItem;
  t->onClick(sync);
  // The first pass cannot end before its box is released, so this click surely lands while one is
  // under way and must be dropped.
  t->onClick(sync);
  const Box box = desktop_.WaitForBox(1);
  EXPECT_EQ(box.title, "Sync Now — done");
  EXPECT_EQ(box.text, "Fetched 5, already seen 2, pushed 3.");
  // Boxes reporting success carry style 64, those reporting failure 16.
  EXPECT_EQ(box.style, 64);
  // While the box is open the item says so and cannot be chosen.
  EXPECT_EQ(Title(sync), "Syncing…");
  EXPECT_FALSE(Enabled(sync));
  desktop_.ReleaseBox();
  ASSERT_TRUE(icon_.WaitFor([&](FakeIcon& i) { return i.items.at(sync - 1).enabled; }));
  // The wait above looks at the enabled flag alone, so the title has to be back before the item is
  // enabled.
  EXPECT_EQ(Title(sync), "Sync Now");

  EXPECT_EQ(agent_.Count("/sync-now"), 1);
  for (const TestRequest& r : agent_.Requests()) {
    if (r.target != "/sync-now") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.body, "");
  }
  // Each pass is followed by a refresh.
  EXPECT_EQ(agent_.Count("/status"), 2);

  // The item works again.
  t->onClick(sync);
  EXPECT_EQ(desktop_.WaitForBox(2).title, "Sync Now — done");
  desktop_.ReleaseBox();
}

TEST_F(TrayTest, SyncNowAgainstAStoppedAgentSaysSo) {
  // Set before the start so that even the first refresh finds the agent down.
  agent_.SetDown(true);
  auto t = Start();
  ASSERT_TRUE(WaitForStatusLine(*t, "● Sync service is NOT running"));
  t->onClick(t->items().syncNowItem);
  const Box box = desktop_.WaitForBox(1);
  EXPECT_EQ(box.title, "Sync Now");
  // Just the beginning is compared, because the address that follows holds the port of this run's
  // server.
  EXPECT_TRUE(box.text.starts_with("Could not reach the sync service:\n\nPOST ")) << box.text;
  EXPECT_EQ(box.style, 16);
  desktop_.ReleaseBox();
}

TEST_F(TrayTest, RestartRunsTheServiceCommandAndReports) {
  auto t = Start();
  ASSERT_TRUE(WaitForStatusLine(*t, "✓ Last sync 08:30:00 — pushed 3"));
  desktop_.SetRunResult(
      CommandOutput{2, "System error 5 has occurred.\r\n\r\nAccess is denied.\r\n"});
  t->onClick(t->items().restartItem);
  Box box = desktop_.WaitForBox(1);
  EXPECT_EQ(box.title, "Restart sync service");
  EXPECT_TRUE(box.text.starts_with("Could not restart the service:\n\nSystem error 5")) << box.text;
  desktop_.ReleaseBox();
  const auto commands = desktop_.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0],
            (std::vector<std::string>{"cmd", "/c",
                                      "net stop NorvaneFernwick && net start NorvaneFernwick"}));
  EXPECT_EQ(agent_.Count("/status"), 1);  // no refresh after a failure

  desktop_.SetRunResult(CommandOutput{0, "started"});
  t->onClick(t->items().restartItem);
  // Boxes are numbered over the whole test, so the second restart opens box 2.
  box = desktop_.WaitForBox(2);
  EXPECT_EQ(box.text, "The sync service was restarted.");
  EXPECT_EQ(box.style, 64);
  EXPECT_EQ(agent_.Count("/status"), 2);  // refreshed before the box
  desktop_.ReleaseBox();
}

TEST_F(TrayTest, LogSettingsAndQuit) {
  auto t = Start();
  t->onClick(t->items().logItem);
  t->onClick(t->items().settingsItem);
  const auto opened = desktop_.WaitForOpened(2);
  ASSERT_EQ(opened.size(), 2u);
  // The log was clicked first, so the order of opening must follow the order of the clicks.
  EXPECT_EQ(opened[0], (platform::DataDir() / "fernwick.log").string());
  EXPECT_EQ(opened[1], agent_.Api().base_url + "/");

  t->onClick(t->items().quitItem);
  t->onClick(t->items().quitItem);
  ASSERT_TRUE(icon_.WaitFor([](FakeIcon& i) { return i.quits > 0; }));
  // The wait above ends at the first Quit. Reading the count after Stop gives a second one the
  // chance to show up as 2.
  t->Stop();
  EXPECT_EQ(icon_.Read([](FakeIcon& i) { return i.quits; }), 1);
}

// Pins the defaults that apply when a caller leaves these fields out, as the tests below do with
// the time limit.
TEST(AgentApiTest, ProductAddress) {
  EXPECT_EQ(AgentApi{}.base_url, "http://127.0.0.1:9300");
  EXPECT_EQ(AgentApi{}.timeout, 8s);
}

TEST(AgentApiTest, ServiceUpOnlyOn200) {
  // 201 is in the list to show that success codes other than 200 do not count as up.
  for (int status : {200, 201, 404, 503}) {
    TestHttpServer server(
        [&](const TestRequest&) { return TestReply{.status = status, .body = "x"}; });
    EXPECT_EQ(AgentApi{.base_url = server.Url("")}.serviceUp(), status == 200) << status;
    EXPECT_EQ(server.Requests().at(0).target, "/ping");
    EXPECT_EQ(server.Requests().at(0).method, "GET");
  }
  TestHttpServer hangs([](const TestRequest&) { return TestReply{.hang_up = true}; });
  EXPECT_FALSE(AgentApi{.base_url = hangs.Url("")}.serviceUp());
}

TEST(AgentApiTest, RepliesAreDecodedWhateverTheStatus) {
  TestHttpServer server([](const TestRequest& r) {
    // A 500 with readable JSON still yields the job count, whereas the plain-text 404 fails
    // because it cannot be decoded.
    if (r.target == "/status") return TestReply{.status = 500, .body = R"({"job_count":4})"};
    return TestReply{.status = 404, .body = "404 page not found\n", .content_type = "text/plain"};
  });
  const AgentApi api{.base_url = server.Url("")};
  auto st = api.fetchStatus();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->JobCount, 4);
  auto sync = api.triggerSyncNow();
  ASSERT_FALSE(sync);
  EXPECT_TRUE(sync.error().Message().starts_with("POST " + server.Url("/sync-now") + ": "))
      << sync.error().Message();
}

TEST(AgentApiTest, ARequestEndsAtItsTimeOut) {
  TestHttpServer slow([](const TestRequest&) {
    std::this_thread::sleep_for(1500ms);
    // The late reply is valid JSON, so the 200 ms limit and not an unreadable body is what fails
    // the call.
    return TestReply{.body = "{}"};
  });
  auto sync = AgentApi{.base_url = slow.Url(""), .timeout = 200ms}.triggerSyncNow();
  EXPECT_FALSE(sync);
}

TEST(TickScheduleTest, BusyTicksMergeIntoOne) {
  using C = TickSchedule::Clock;
  const C::time_point t0{};
  TickSchedule ticks(t0, 10s);
  EXPECT_EQ(ticks.Next(), t0 + 10s);
  ticks.Take(t0 + 10s);
  EXPECT_EQ(ticks.Next(), t0 + 20s);
  // A refresh from 20 s to 45 s: the ticks of 30 and 40 s come down to one,
  // due at once, and the one after that keeps the 10 s rhythm.
  ticks.Take(t0 + 20s);
  EXPECT_EQ(ticks.Next(), t0 + 30s);
  // At 45 s the tick of 30 s is taken late. The next one is 50 s, the first step of the 10 s grid
  // after that moment, and not 55 s.
  ticks.Take(t0 + 45s);
  EXPECT_EQ(ticks.Next(), t0 + 50s);
  // Being 1 ms late does not shift the grid either: the next tick is 60 s sharp.
  ticks.Take(t0 + 50s + 1ms);
  EXPECT_EQ(ticks.Next(), t0 + 60s);
}

}  // namespace
}  // namespace fernwick::tray
