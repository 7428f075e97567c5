// What the tray shows, worked out from what the agent answered: the icon,
// its tooltip, the two status lines of the menu and the texts of the message
// boxes. Pure functions; the tray applies their results.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/desktop.h"
#include "status.h"

namespace fernwick::tray {

enum class IconKind { kNeutral, kOk, kFailure };

// The local time of day of an instant as "hh:mm:ss" (24-hour clock).
using LocalTimeOfDay = std::function<std::string(std::chrono::system_clock::time_point)>;

// The machine's own time zone.
std::string MachineTimeOfDay(std::chrono::system_clock::time_point t);

// Reads an RFC 3339 time stamp ("2026-12-14T08:30:00Z", with an optional
// fraction and a "Z" or "+hh:mm"/"-hh:mm" zone). Nothing when it does not read.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

struct LastSyncLines {
  std::string status;
  std::string detail;
  bool ok = true;  // false when the pass had an error
};

// The menu's two lines for a pass; "at" is shown in local time, or as it
// came when it does not read as a time stamp.
LastSyncLines formatLastSync(const lastSync& last, const LocalTimeOfDay& local);

// Everything one refresh sets.
struct View {
  IconKind icon = IconKind::kNeutral;
  std::string tooltip;
  std::string status_line;
  std::string detail_line;
  std::string log_line;  // empty: nothing to log
};

// The view when /ping did not answer 200.
View ViewServiceDown();

// The view when /ping answered 200 and /status gave `status`.
View ViewOfStatus(const base::Result<statusResponse>& status, const LocalTimeOfDay& local);

// A message box: title, text and style (16 error, 64 information).
struct Box {
  std::string title;
  std::string text;
  int style = 0;
};

inline constexpr int kStyleError = 16;
inline constexpr int kStyleInfo = 64;

// The box that ends a "Sync Now", given what /sync-now gave.
Box SyncNowBox(const base::Result<lastSync>& reply);

// What the restart command gave: its exit code and its output (standard
// output and error together).
using CommandOutput = platform::HiddenRun;

// The failure box of "Restart sync service", or nothing when the command
// ran and ended with status 0.
std::optional<Box> RestartFailureBox(const base::Result<CommandOutput>& run);

// The box after a restart that worked.
Box RestartDoneBox();

}  // namespace fernwick::tray
