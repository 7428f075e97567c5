/*
 * Runs the periodic update check. Run sleeps, calls CheckOnce and sleeps again, with its delays
 * taken from one process-wide Schedule; CheckOnce passes the manifest through the version
 * comparison, the download and the start of the installer, and a failed step ends that check with
 * a log line.
 */
#include "updater/updater.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "config/config.h"
#include "logx/logx.h"
#include "updater/installer.h"
#include "updater/manifest.h"
#include "updater/versions.h"

namespace fernwick::updater {
namespace {

// Atomic because the delays may be set on one thread while Run reads them on another.
struct Schedule {
  std::atomic<std::chrono::milliseconds> first_delay{kFirstCheckDelay};
  std::atomic<std::chrono::milliseconds> interval{kCheckInterval};
};

Schedule& TheSchedule() {
  static Schedule schedule;
  return schedule;
}

// Sleeps `d` unless `stop` is requested first; false when it was.
bool Wait(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wake-up goes back to sleep; only the time running out
  // or a stop request ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void CheckOnce(std::string_view version) {
  const config::Config cfg = config::Load();
  if (!cfg.AutoUpdate || cfg.UpdateURL.empty()) return;

  auto manifest = fetchManifest(cfg.UpdateURL);
  if (!manifest) {
    logx::Logf("update: check skipped: %v", manifest.error());
    return;
  }
  // An equal or older release stops here, so a manifest can never bring about a downgrade.
  if (compareVersions(manifest->Version, version) <= 0) {
    logx::Logf("update: already current (running %s, latest %s)", version,
               shown(manifest->Version));
    return;
  }
  logx::Logf("update: %s available (running %s)", shown(manifest->Version), version);

  auto installer = download(*manifest);
  if (!installer) {
    logx::Logf("update: download failed: %v", installer.error());
    return;
  }
  // The installer object is still in scope, which keeps the verified file held while it is
  // started.
  if (auto s = apply(*installer); !s) logx::Logf("update: install failed: %v", s.error());
}

void Run(std::string_view version, std::stop_token stop) {
  // Copied so that the caller's text need not outlive the start of the loop.
  const std::string running(version);
  if (!Wait(TheSchedule().first_delay.load(), stop)) return;
  for (;;) {
    CheckOnce(running);
    if (!Wait(TheSchedule().interval.load(), stop)) return;
  }
}

void SetScheduleForTesting(std::chrono::milliseconds first_delay,
                           std::chrono::milliseconds interval) {
  TheSchedule().first_delay = first_delay;
  TheSchedule().interval = interval;
}

}  // namespace fernwick::updater
