// Self-update: while the agent runs as a service, a background task looks at
// the maker's manifest and, when it names a newer release, downloads that
// release's installer, checks its digest and starts it silently. The
// installer stops, replaces and restarts the service; the agent itself
// replaces nothing.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

namespace fernwick::updater {

inline constexpr std::chrono::milliseconds kFirstCheckDelay = std::chrono::seconds(90);
inline constexpr std::chrono::milliseconds kCheckInterval = std::chrono::hours(6);

// One check against the running `version`: reads the settings afresh and
// does nothing (and logs nothing) when auto_update is off or update_url is
// empty; otherwise fetches the manifest and, when it names a newer version,
// downloads, verifies and starts its installer. Every outcome is logged
// under "update: "; nothing is returned and nothing is retried.
void CheckOnce(std::string_view version);

// Waits kFirstCheckDelay, then runs CheckOnce every kCheckInterval, each wait
// counted from the end of the previous check, until `stop` is requested (in
// the service this never happens: the task ends with the process). Started
// once by the service handler, after it has reported running.
void Run(std::string_view version, std::stop_token stop);

// Makes Run wait `first_delay` and `interval` instead, in this process from
// now on. For the agent's test build only.
void SetScheduleForTesting(std::chrono::milliseconds first_delay,
                           std::chrono::milliseconds interval);

}  // namespace fernwick::updater
