/*
 * Feeds hand-built status replies and command results to the functions that word the tray's lines,
 * tooltip, log line and message boxes, and compares the exact text. The time formatter is handed
 * in as a function, so the tables use one with a fixed offset and read the same on any machine.
 * Small builders make the inputs, and the expected values stand beside them. The test of the
 * machine's own zone is the one that touches process-wide state, and it puts that state back.
 */
#include "view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace fernwick::tray {
namespace {

using std::chrono::system_clock;

// The machine of these tables runs five and a half hours ahead of UTC.
std::string AheadFiveAndAHalf(system_clock::time_point t) {
  // Shifts the instant itself and then formats it as if it were UTC. For 20:45:09 this gives
  // 26:15:09 counted from the old midnight; taking off the whole days leaves 02:15:09.
  const auto local = t + std::chrono::hours(5) + std::chrono::minutes(30);
  // Rounding down to seconds drops a fraction such as .250, which the expected texts do not show.
  const auto secs = std::chrono::floor<std::chrono::seconds>(
      local - std::chrono::floor<std::chrono::days>(local));
  const std::chrono::hh_mm_ss hms(secs);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// An empty error stands for a pass that went well, so successful cases leave the last argument
// out.
lastSync Pass(std::string at, std::int64_t fetched, std::int64_t seen, std::int64_t pushed,
              std::string error = "") {
  return {.At = std::move(at),
          .Fetched = fetched,
          .AlreadySeen = seen,
          .Pushed = pushed,
          .Error = std::move(error)};
}

TEST(FormatLastSyncTest, Table) {
  struct Case {
    lastSync last;
    LastSyncLines want;
  };
  // The time stamp is looked at first: when it is empty, even an error is ignored. After that a
  // non-empty error makes the pass a failed one. The stamp 10:30:00.250+02:00 is 08:30 in UTC and
  // so reads 14:00:00 here. The 30th of February has the right shape but is no date, so it is
  // shown as it came.
  const Case cases[] = {
      {Pass("", 0, 0, 0), {"○ No sync has run yet", "waiting for first sync", true}},
      // An error without a time stamp is no pass.
      {Pass("", 0, 0, 0, "boom"), {"○ No sync has run yet", "waiting for first sync", true}},
      {Pass("2026-12-14T08:30:00Z", 10, 7, 3),
       {"✓ Last sync 14:00:00 — pushed 3", "fetched 10, already seen 7, pushed 3", true}},
      {Pass("2026-12-14T10:30:00.250+02:00", 1, 0, 1),
       {"✓ Last sync 14:00:00 — pushed 1", "fetched 1, already seen 0, pushed 1", true}},
      {Pass("2026-12-14T20:45:09Z", 0, 0, 0),
       {"✓ Last sync 02:15:09 — pushed 0", "fetched 0, already seen 0, pushed 0", true}},
      {Pass("2026-12-14T08:30:00Z", 4, 0, 0, "fetch from Tally: no reply"),
       {"✕ Last sync failed at 14:00:00", "fetch from Tally: no reply", false}},
      // A time stamp that does not read is shown as it came.
      {Pass("yesterday", 2, 2, 0),
       {"✓ Last sync yesterday — pushed 0", "fetched 2, already seen 2, pushed 0", true}},
      {Pass("2026-02-30T08:30:00Z", 0, 0, 0, "x"),
       {"✕ Last sync failed at 2026-02-30T08:30:00Z", "x", false}},
  };
  for (const Case& c : cases) {
    const LastSyncLines got = formatLastSync(c.last, AheadFiveAndAHalf);
    EXPECT_EQ(got.status, c.want.status) << c.last.At;
    EXPECT_EQ(got.detail, c.want.detail) << c.last.At;
    // The flag is false for failed passes alone; having had no pass yet counts as fine.
    EXPECT_EQ(got.ok, c.want.ok) << c.last.At;
  }
}

TEST(ParseRfc3339Test, ReadsOnlyWholeValidStamps) {
  const auto base = ParseRfc3339("2026-12-14T08:30:00Z");
  ASSERT_TRUE(base);
  // The letters T and Z may be in lower case.
  EXPECT_EQ(ParseRfc3339("2026-12-14t08:30:00z"), base);
  // An offset is taken off to reach UTC: 03:00 less minus 5:30 is 08:30, the same instant as the
  // base.
  EXPECT_EQ(ParseRfc3339("2026-12-14T03:00:00-05:30"), base);
  // Fractions are kept in the parsed value; .5 is 500 ms.
  EXPECT_EQ(*ParseRfc3339("2026-12-14T08:30:00.5Z") - *base, std::chrono::milliseconds(500));
  // Nearly every entry breaks a different rule: nothing at all, no time, a space for the T, no
  // zone, month 13, hour 24, text after the end, a point without digits, an offset without its
  // colon, and a sign inside the year.
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14 08:30:00Z", "2026-12-14T08:30:00", "2026-13-14T08:30:00Z",
        "2026-12-14T24:00:00Z", "2026-12-14T08:30:00Zx", "2026-12-14T08:30:00.Z",
        "2026-12-14T08:30:00+0530", "+026-12-14T08:30:00Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(MachineTimeOfDayTest, UsesTheMachineZone) {
#ifdef _WIN32
  GTEST_SKIP() << "the zone of a Windows machine is not the process's to set";
#else
  const char* old = std::getenv("TZ");
  // Copied before the change, because setenv may invalidate the pointer that getenv gave.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "<+0530>-05:30", 1);
  ::tzset();
  // POSIX writes the offset in TZ as what must be added to local time to reach UTC, so -05:30
  // names a zone ahead of UTC. The tzset calls make the C library read the variable again after a
  // change.
  const std::string got = MachineTimeOfDay(*ParseRfc3339("2026-12-14T08:30:00Z"));
  // A variable that was unset is removed again rather than left empty, since the two can mean
  // different zones.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(got, "14:00:00");
#endif
}

// The first `without_webhook` jobs lack a webhook and the rest have one: with 5 and 2, jobs 0 and
// 1 lack it and jobs 2 to 4 have it.
statusResponse Status(std::int64_t job_count, int without_webhook, lastSync last) {
  statusResponse s{.Version = "1.16.0", .Connections = 1, .JobCount = job_count};
  for (std::int64_t i = 0; i < job_count; ++i) {
    s.Jobs.push_back({.CompanyName = "Acme", .WebhookConfigured = i >= without_webhook});
  }
  s.LastSync = std::move(last);
  return s;
}

TEST(RefreshViewTest, Table) {
  struct Case {
    const char* name;
    View got;
    View want;
  };
  // The log line repeats this message in full behind its own prefix, while the menu shows a short
  // text without the cause.
  const base::Result<statusResponse> unreadable =
      base::Fail("GET http://127.0.0.1:9300/status: invalid JSON: unexpected end of input");
  // The detail line has its own order of precedence. Having no jobs comes first, then a gap in the
  // webhooks, and after these the words of the pass itself. The last case shows it: the push error
  // gives way to "2 of 5", although icon, tooltip and status line still report the failure. A log
  // line appears just for the unreadable status.
  const Case cases[] = {
      {"agent down",
       ViewServiceDown(),
       {IconKind::kFailure, "Norvane Fernwick — service not running",
        "● Sync service is NOT running", "", ""}},
      {"status unreadable",
       ViewOfStatus(unreadable, AheadFiveAndAHalf),
       {IconKind::kNeutral, "Norvane Fernwick — cannot read status",
        "● Running, but status unavailable", "",
        "tray: fetch status failed: GET http://127.0.0.1:9300/status: invalid JSON: unexpected "
        "end of input"}},
      {"no pass yet",
       ViewOfStatus(Status(2, 0, {}), AheadFiveAndAHalf),
       {IconKind::kNeutral, "Norvane Fernwick — waiting for first sync", "○ No sync has run yet",
        "waiting for first sync", ""}},
      {"no pass yet, no jobs",
       ViewOfStatus(Status(0, 0, {}), AheadFiveAndAHalf),
       {IconKind::kNeutral, "Norvane Fernwick — waiting for first sync", "○ No sync has run yet",
        "No sync jobs configured yet", ""}},
      {"pass OK, 5½ hours ahead",
       ViewOfStatus(Status(1, 0, Pass("2026-12-14T08:30:00Z", 3, 0, 3)), AheadFiveAndAHalf),
       {IconKind::kOk, "Norvane Fernwick — last sync OK, pushed 3",
        "✓ Last sync 14:00:00 — pushed 3", "fetched 3, already seen 0, pushed 3", ""}},
      {"pass OK, no jobs left",
       ViewOfStatus(Status(0, 0, Pass("2026-12-14T08:30:00Z", 0, 0, 0)), AheadFiveAndAHalf),
       {IconKind::kOk, "Norvane Fernwick — last sync OK, pushed 0",
        "✓ Last sync 14:00:00 — pushed 0", "No sync jobs configured yet", ""}},
      {"failed pass",
       ViewOfStatus(
           Status(5, 0, Pass("2026-12-14T08:30:00Z", 9, 9, 0, "push to Veritorn Pro: 500")),
           AheadFiveAndAHalf),
       {IconKind::kFailure, "Norvane Fernwick — last sync failed", "✕ Last sync failed at 14:00:00",
        "push to Veritorn Pro: 500", ""}},
      {"failed pass, 2 of 5 jobs without webhook",
       ViewOfStatus(
           Status(5, 2, Pass("2026-12-14T08:30:00Z", 9, 9, 0, "push to Veritorn Pro: 500")),
           AheadFiveAndAHalf),
       {IconKind::kFailure, "Norvane Fernwick — last sync failed", "✕ Last sync failed at 14:00:00",
        "2 of 5 job(s) missing webhook config", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.icon, c.want.icon) << c.name;
    EXPECT_EQ(c.got.tooltip, c.want.tooltip) << c.name;
    EXPECT_EQ(c.got.status_line, c.want.status_line) << c.name;
    EXPECT_EQ(c.got.detail_line, c.want.detail_line) << c.name;
    EXPECT_EQ(c.got.log_line, c.want.log_line) << c.name;
  }
}

TEST(WebhookGapTest, CountsJobsWithoutWebhook) {
  EXPECT_EQ(webhookGap(Status(5, 2, {})), 2);
  EXPECT_EQ(webhookGap(Status(3, 0, {})), 0);
  // The gap counts listed jobs; job_count is only shown beside it.
  statusResponse odd = Status(1, 1, {});
  // One job is listed while the reply claims four, so the text reads "1 of 4".
  odd.JobCount = 4;
  EXPECT_EQ(ViewOfStatus(odd, AheadFiveAndAHalf).detail_line,
            "1 of 4 job(s) missing webhook config");
}

TEST(MessageBoxTest, SyncNowBoxes) {
  // An error result means that no answer came back, which gets a different title and text from a
  // pass that ran and reported an error.
  const Box unreachable = SyncNowBox(base::Fail("POST http://127.0.0.1:9300/sync-now: timed out"));
  EXPECT_EQ(unreachable.title, "Sync Now");
  EXPECT_EQ(unreachable.text,
            "Could not reach the sync service:\n\nPOST http://127.0.0.1:9300/sync-now: timed out");
  EXPECT_EQ(unreachable.style, 16);

  // Unlike the status lines, the box reports an error even though the time stamp is empty.
  const Box failed = SyncNowBox(Pass("", 4, 0, 0, "fetch from Tally: refused"));
  EXPECT_EQ(failed.title, "Sync Now — failed");
  EXPECT_EQ(failed.text, "fetch from Tally: refused");
  EXPECT_EQ(failed.style, 16);

  const Box done = SyncNowBox(Pass("", 12, 7, 5));
  EXPECT_EQ(done.title, "Sync Now — done");
  EXPECT_EQ(done.text, "Fetched 12, already seen 7, pushed 5.");
  EXPECT_EQ(done.style, 64);
}

TEST(MessageBoxTest, RestartBoxes) {
  const std::string advice =
      "\n\nRight-click the Norvane tray icon from an administrator account, or restart 'Norvane "
      "Fernwick' from services.msc.";
  // Exit code 0 gives no box at all, whatever the command printed.
  EXPECT_FALSE(RestartFailureBox(CommandOutput{0, "The service was started.\r\n"}));

  // Line breaks around the output are trimmed, and those between its sentences stay as they are.
  const auto denied = RestartFailureBox(
      CommandOutput{2, "\r\nSystem error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n"});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->title, "Restart sync service");
  EXPECT_EQ(denied->text,
            "Could not restart the service:\n\nSystem error 5 has occurred.\r\n\r\n"
            "Access is denied." +
                advice);
  EXPECT_EQ(denied->style, 16);

  // A command that could not start has no output; its error stands in.
  const auto missing = RestartFailureBox(base::Fail("start cmd: The system cannot find the file"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(
      missing->text,
      "Could not restart the service:\n\nstart cmd: The system cannot find the file" + advice);

  const Box done = RestartDoneBox();
  EXPECT_EQ(done.title, "Restart sync service");
  EXPECT_EQ(done.text, "The sync service was restarted.");
  EXPECT_EQ(done.style, 64);
}

}  // namespace
}  // namespace fernwick::tray
