// The tray companion: its menu, the polling loop, "Sync Now" and the
// service restart, all on the notification-area facility. The desktop's
// message boxes, shell and command runner come in as functions so that
// tests can stand in for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_api.h"
#include "platform/tray.h"
#include "view.h"

namespace fernwick::tray {

// The three icons, each the bytes of a whole ICO file.
std::string_view IconFile(IconKind kind);

struct Desktop {
  std::function<void(const Box&)> msgBox;            // returns once closed
  std::function<void(const std::string&)> openPath;  // failures ignored
  std::function<base::Result<CommandOutput>(const std::vector<std::string>&)> runHidden;
};

// The system's own message boxes, shell and hidden command runner.
Desktop SystemDesktop();

struct Timing {
  std::chrono::milliseconds tick{10'000};
  std::chrono::milliseconds restart_settle{1'500};  // after a restart, before the refresh
};

// When the loop's ticks are due: one every `period` from `start`. A tick that
// falls while the loop is busy waits; any further ones are dropped.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration period)
      : start_(start), period_(period), next_(start + period) {}
  Clock::time_point Next() const { return next_; }
  // The loop took the tick due at Next() at `now` (not before Next()).
  void Take(Clock::time_point now) { next_ = start_ + period_ * ((now - start_) / period_ + 1); }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

// The agent's command that restarts its service.
inline const std::vector<std::string> kRestartCommand = {
    "cmd", "/c", "net stop NorvaneFernwick && net start NorvaneFernwick"};

class tray {
 public:
  tray(platform::TrayIcon& icon, AgentApi api, Desktop desktop, LocalTimeOfDay local,
       Timing timing = {});
  // Ends the loop and waits for every task still running.
  ~tray();
  tray(const tray&) = delete;
  tray& operator=(const tray&) = delete;

  // The facility's handlers. onReady shows the neutral icon, builds the menu
  // and starts `loop` on a thread of its own.
  void onReady();
  void onClick(platform::TrayItem item);
  void onExit();

  // Asks the facility for the agent's state and shows it.
  void refresh();
  // One "Sync Now" (the item stays disabled until its box is closed).
  void doSyncNow();
  // Stops and starts the agent's service through the command interpreter.
  void doRestartService();

  // Ends `loop` and waits for it (for a facility loop that ended on its own).
  void Stop();

  // The menu items that change after start.
  struct Items {
    platform::TrayItem statusItem = 0, detailItem = 0, syncNowItem = 0, logItem = 0,
                       settingsItem = 0, restartItem = 0, quitItem = 0;
  };
  const Items& items() const { return items_; }

 private:
  void loop();
  // Runs `work` on a thread of its own, counted so the destructor can wait.
  void startTask(std::function<void()> work);

  platform::TrayIcon& icon_;
  const AgentApi api_;
  const Desktop desktop_;
  const LocalTimeOfDay local_;
  const Timing timing_;
  Items items_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::TrayItem> clicks_;  // not yet handled by the loop
  bool stopping_ = false;
  int tasks_ = 0;  // doSyncNow and doRestartService still running
  std::atomic<bool> syncing_ = false;
  std::atomic<bool> quit_asked_ = false;
  std::thread loop_thread_;
};

}  // namespace fernwick::tray
