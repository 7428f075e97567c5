// The notification-area facility: one icon with a tooltip and a menu, owned
// by the user's desktop session. Windows: a hidden window of ours with the
// Shell's notification icon and a pop-up menu. Linux: a stand-in without a
// screen that keeps the state and runs the loop (the tray ships for Windows).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace fernwick::platform {

// A menu item, as given by AddItem.
using TrayItem = int;

// Every method may be called from any thread, before or during Run, except
// Run itself (once, on the thread that made the object).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // Shows `ico`, the bytes of a whole ICO file (which must outlive the
  // object), drawn from its image that best fits the current screen.
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(std::string_view text) = 0;

  // Appends an item (enabled) or a separator to the menu.
  virtual TrayItem AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetTitle(TrayItem item, std::string_view title) = 0;
  virtual void SetEnabled(TrayItem item, bool enabled) = 0;

  struct Handlers {
    std::function<void()> on_ready;          // the icon's place exists; on Run's thread
    std::function<void(TrayItem)> on_click;  // an enabled item was chosen; on Run's thread
    std::function<void()> on_exit;           // the loop has ended; on Run's thread
  };

  // Runs the message loop until Quit (or until the session ends). Handlers
  // must return promptly: the menu does not answer while they run. An error
  // when the icon's window could not be made.
  virtual base::Status Run(Handlers handlers) = 0;

  // Removes the icon and makes Run return. Later calls do nothing.
  virtual void Quit() = 0;
};

std::unique_ptr<TrayIcon> NewTrayIcon();

}  // namespace fernwick::platform
