/*
 * Turns menu clicks and a timer into refreshes, sync passes and service restarts. onClick queues
 * items under mu_; the loop thread takes them out one at a time, does the quick ones itself and
 * hands sync and restart to counted, detached threads, since those block on a message box. A
 * finished sync or restart calls refresh, as does a tick. onReady has to run first, because it
 * fills the item ids the loop compares.
 */
#include "tray.h"

#include "base/format.h"
#include "base/version.h"
#include "logx/logx.h"
#include "platform/system.h"

namespace fernwick::tray {

tray::tray(platform::TrayIcon& icon, AgentApi api, Desktop desktop, LocalTimeOfDay local,
           Timing timing)
    : icon_(icon),
      api_(std::move(api)),
      desktop_(std::move(desktop)),
      local_(std::move(local)),
      timing_(timing) {}

tray::~tray() {
  // Stop comes first: once the loop is joined, no click can start another task, so tasks_ can only
  // fall. The wait lasts as long as a task's message box stays open.
  Stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return tasks_ == 0; });
}

void tray::onReady() {
  icon_.SetIcon(IconFile(IconKind::kNeutral));
  icon_.SetTooltip("Norvane Fernwick");

  const platform::TrayItem title =
      icon_.AddItem(base::Sprintf("Norvane Fernwick %s", base::kVersion), "");
  icon_.SetEnabled(title, false);
  items_.statusItem = icon_.AddItem("Checking service…", "Current state of the sync service");
  icon_.SetEnabled(items_.statusItem, false);
  items_.detailItem = icon_.AddItem("", "");
  icon_.SetEnabled(items_.detailItem, false);
  icon_.AddSeparator();
  items_.syncNowItem = icon_.AddItem("Sync Now", "Run a sync pass immediately");
  items_.logItem = icon_.AddItem("View log", "Open the agent log file");
  items_.settingsItem = icon_.AddItem("Open settings", "Open the settings page in your browser");
  icon_.AddSeparator();
  items_.restartItem = icon_.AddItem("Restart sync service", "Requires administrator rights");
  items_.quitItem = icon_.AddItem("Quit", "Close the tray icon (syncing keeps working)");

  // Started last, so the loop sees the item ids already set.
  loop_thread_ = std::thread([this] { loop(); });
}

void tray::onClick(platform::TrayItem item) {
  {
    std::lock_guard lock(mu_);
    clicks_.push_back(item);
  }
  cv_.notify_all();
}

void tray::onExit() { logx::Log("tray: exiting"); }

void tray::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_thread_.joinable()) loop_thread_.join();
}

void tray::loop() {
  refresh();
  TickSchedule ticks(TickSchedule::Clock::now(), timing_.tick);
  std::unique_lock lock(mu_);
  for (;;) {
    // A pending click wins over a due tick; the tick is then taken on a later turn, as its
    // deadline has already passed.
    cv_.wait_until(lock, ticks.Next(), [&] { return stopping_ || !clicks_.empty(); });
    if (stopping_) return;
    if (clicks_.empty()) {
      if (TickSchedule::Clock::now() < ticks.Next()) continue;  // woke early
      // With a 10 s period and a tick due at 20 s, taking it at 34 s sets the next to 40 s; the
      // one at 30 s is dropped.
      ticks.Take(TickSchedule::Clock::now());
      lock.unlock();
      refresh();
      lock.lock();
      continue;
    }
    const platform::TrayItem item = clicks_.front();
    clicks_.pop_front();
    // Released before acting, since startTask locks mu_ itself and onClick must be able to queue
    // meanwhile.
    lock.unlock();
    if (item == items_.syncNowItem) {
      // A second click before the item shows as disabled is dropped here.
      if (!syncing_.exchange(true)) startTask([this] { doSyncNow(); });
    } else if (item == items_.logItem) {
      desktop_.openPath((platform::DataDir() / "fernwick.log").string());
    } else if (item == items_.settingsItem) {
      desktop_.openPath(api_.base_url + "/");
    } else if (item == items_.restartItem) {
      startTask([this] { doRestartService(); });
    } else if (item == items_.quitItem) {
      if (!quit_asked_.exchange(true)) icon_.Quit();
      return;
    }
    lock.lock();
  }
}

void tray::startTask(std::function<void()> work) {
  {
    // Counted here, not in the new thread, so the destructor cannot see zero before the work has
    // begun.
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    // Notified under the lock: the destructor may end the object right after.
    std::lock_guard lock(mu_);
    --tasks_;
    cv_.notify_all();
  }).detach();
}

void tray::refresh() {
  const View v = api_.serviceUp() ? ViewOfStatus(api_.fetchStatus(), local_) : ViewServiceDown();
  icon_.SetIcon(IconFile(v.icon));
  icon_.SetTooltip(v.tooltip);
  icon_.SetTitle(items_.statusItem, v.status_line);
  icon_.SetTitle(items_.detailItem, v.detail_line);
  if (!v.log_line.empty()) logx::Log(v.log_line);
}

void tray::doSyncNow() {
  syncing_ = true;
  icon_.SetEnabled(items_.syncNowItem, false);
  icon_.SetTitle(items_.syncNowItem, "Syncing…");
  const auto reply = api_.triggerSyncNow();
  // Refreshed before the box opens, so the menu is already up to date while the box waits.
  refresh();
  desktop_.msgBox(SyncNowBox(reply));
  icon_.SetTitle(items_.syncNowItem, "Sync Now");
  syncing_ = false;  // before the item can be chosen again
  icon_.SetEnabled(items_.syncNowItem, true);
}

void tray::doRestartService() {
  const auto run = desktop_.runHidden(kRestartCommand);
  if (auto failed = RestartFailureBox(run)) {
    desktop_.msgBox(*failed);
    return;
  }
  std::this_thread::sleep_for(timing_.restart_settle);
  refresh();
  desktop_.msgBox(RestartDoneBox());
}

}  // namespace fernwick::tray
