/*
 * Turns the agent's answers into texts and icon choices. ViewOfStatus passes the last pass to
 * formatLastSync, which has ParseRfc3339 turn its time into an instant for the caller's clock
 * function; it then picks the icon and may replace the detail line with a set-up notice. The box
 * functions do the same for the replies to a sync and a restart, an error value becoming text for
 * the user.
 */
#include "view.h"

#include <charconv>
#include <cstdio>

#include "base/format.h"
#include "platform/system.h"

namespace fernwick::tray {
namespace {

using std::chrono::system_clock;

constexpr char kName[] = "Norvane Fernwick";

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  // Refuses a field that would run past the end. The digit test below also keeps out a minus sign,
  // which from_chars would accept.
  if (pos + width > s.size()) return false;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return std::from_chars(s.data() + pos, s.data() + pos + width, out).ec == std::errc();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Cuts the date and the space, 11 characters: "2026-12-14 08:30:00" gives "08:30:00".
std::string MachineTimeOfDay(system_clock::time_point t) {
  // "YYYY-MM-DD hh:mm:ss"
  return platform::LocalTimeStamp(t).substr(11);
}

std::optional<system_clock::time_point> ParseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before s[4] is read: 20 characters is the shortest stamp, 19 up to the
  // seconds and a "Z", so s[19] exists below too.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (s[pos] == '.') {
    std::size_t digits = 0;
    long long scale = 1'000'000'000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // For ".25" the scale is 100,000,000 and then 10,000,000 ns, giving 250 ms. From the tenth
      // digit on it is 0, so finer digits are accepted but add nothing.
      scale /= 10;
      fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
    }
    if (digits == 0) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The zone is subtracted further down: 08:30 at +05:30 is 330 minutes ahead, so 03:00 UTC.
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // Digits alone do not make a date: 30 February and a leap second written as 60 are both refused
  // here.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) - offset +
         std::chrono::duration_cast<system_clock::duration>(fraction);
}

LastSyncLines formatLastSync(const lastSync& last, const LocalTimeOfDay& local) {
  // ok is true here as well, so ViewOfStatus has to look at At again to tell "not yet" from
  // success.
  if (last.At.empty()) return {"○ No sync has run yet", "waiting for first sync", true};
  std::string when = last.At;
  if (auto t = ParseRfc3339(last.At)) when = local(*t);
  if (!last.Error.empty())
    return {base::Sprintf("✕ Last sync failed at %s", when), last.Error, false};
  return {base::Sprintf("✓ Last sync %s — pushed %d", when, last.Pushed),
          base::Sprintf("fetched %d, already seen %d, pushed %d", last.Fetched, last.AlreadySeen,
                        last.Pushed),
          true};
}

View ViewServiceDown() {
  return {IconKind::kFailure, std::string(kName) + " — service not running",
          "● Sync service is NOT running", "", ""};
}

View ViewOfStatus(const base::Result<statusResponse>& status, const LocalTimeOfDay& local) {
  if (!status) {
    // The service answered its ping, so the icon is neutral, not a failure; the reason goes to the
    // log.
    return {IconKind::kNeutral, std::string(kName) + " — cannot read status",
            "● Running, but status unavailable", "",
            base::Sprintf("tray: fetch status failed: %v", status.error())};
  }
  const lastSync& last = status->LastSync;
  const LastSyncLines lines = formatLastSync(last, local);
  View v{IconKind::kNeutral, "", lines.status, lines.detail, ""};
  if (!lines.ok) {
    v.icon = IconKind::kFailure;
    v.tooltip = std::string(kName) + " — last sync failed";
  } else if (!last.At.empty()) {
    v.icon = IconKind::kOk;
    v.tooltip = base::Sprintf("%s — last sync OK, pushed %d", kName, last.Pushed);
  } else {
    v.tooltip = std::string(kName) + " — waiting for first sync";
  }
  // These notices overwrite the detail line, even an error text from the pass; icon and tooltip
  // keep the pass's outcome. With 3 jobs, 1 of them lacking its webhook, it reads "1 of 3 job(s)
  // missing webhook config".
  if (status->JobCount == 0) {
    v.detail_line = "No sync jobs configured yet";
  } else if (const auto gap = webhookGap(*status); gap > 0) {
    v.detail_line = base::Sprintf("%d of %d job(s) missing webhook config", gap, status->JobCount);
  }
  return v;
}

Box SyncNowBox(const base::Result<lastSync>& reply) {
  if (!reply) {
    return {"Sync Now", "Could not reach the sync service:\n\n" + reply.error().Message(),
            kStyleError};
  }
  // The agent answered but the pass had an error, whose text takes the place of the counts.
  if (!reply->Error.empty()) return {"Sync Now — failed", reply->Error, kStyleError};
  return {"Sync Now — done",
          base::Sprintf("Fetched %d, already seen %d, pushed %d.", reply->Fetched,
                        reply->AlreadySeen, reply->Pushed),
          kStyleInfo};
}

std::optional<Box> RestartFailureBox(const base::Result<CommandOutput>& run) {
  // kRestartCommand chains stop and start with &&, so a failed stop skips the start and also gives
  // a nonzero code.
  if (run && run->exit_code == 0) return std::nullopt;
  // A command that could not start has no output; its error says why instead.
  std::string said = run ? TrimSpace(run->output) : TrimSpace(run.error().Message());
  return Box{"Restart sync service",
             "Could not restart the service:\n\n" + said +
                 "\n\nRight-click the Norvane tray icon from an administrator account, "
                 "or restart 'Norvane Fernwick' from services.msc.",
             kStyleError};
}

Box RestartDoneBox() {
  return {"Restart sync service", "The sync service was restarted.", kStyleInfo};
}

}  // namespace fernwick::tray
