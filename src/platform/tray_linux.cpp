// The Linux stand-in: no screen, but the same state and loop, so that a
// program built on the facility runs (the tray itself ships for Windows).
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace fernwick::platform {
namespace {

// Keeps the menu state under one lock and draws nothing, so no code here calls on_click. Run
// blocks its thread until another thread or on_ready calls Quit.
class HeadlessTrayIcon : public TrayIcon {
 public:
  void SetIcon(std::string_view ico) override {
    std::lock_guard lock(mu_);
    icon_ = ico;
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  TrayItem AddItem(std::string_view title, std::string_view tooltip) override {
    std::lock_guard lock(mu_);
    items_.push_back({std::string(title), std::string(tooltip), true});
    // Item numbers are positions counted from 1, and separators take one too: an item, a separator
    // and an item give 1 and 3.
    return static_cast<TrayItem>(items_.size());
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    items_.push_back({"", "", false});
  }
  void SetTitle(TrayItem item, std::string_view title) override {
    std::lock_guard lock(mu_);
    // Numbers outside the list are ignored.
    if (item >= 1 && item <= static_cast<TrayItem>(items_.size())) items_[item - 1].title = title;
  }
  void SetEnabled(TrayItem item, bool enabled) override {
    std::lock_guard lock(mu_);
    if (item >= 1 && item <= static_cast<TrayItem>(items_.size()))
      items_[item - 1].enabled = enabled;
  }
  base::Status Run(Handlers handlers) override {
    // Called without the lock, so the handler may use the icon's other methods without deadlock.
    if (handlers.on_ready) handlers.on_ready();
    {
      std::unique_lock lock(mu_);
      // The condition is tested before sleeping, so a Quit made before Run is not lost.
      cv_.wait(lock, [&] { return quit_; });
    }
    if (handlers.on_exit) handlers.on_exit();
    return {};
  }
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Item {
    std::string title;
    std::string tooltip;
    bool enabled = true;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view icon_;
  std::string tooltip_;
  std::vector<Item> items_;
  // Never reset, so the loop cannot be run again after Quit.
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<TrayIcon> NewTrayIcon() { return std::make_unique<HeadlessTrayIcon>(); }

}  // namespace fernwick::platform
