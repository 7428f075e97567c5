/*
 * Answers questions about the process and its machine on Linux from the environment, /proc and the
 * C library. The functions are independent and keep no state here; only DataDir consults a shared
 * override, which wins over the environment. Failed system calls come back as errors carrying the
 * errno value.
 */
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/data_dir_override.h"
#include "platform/posix_error.h"
#include "platform/system.h"

namespace fernwick::platform {

std::filesystem::path DataDir() {
  if (auto overridden = DataDirOverride(); !overridden.empty()) return overridden;
  // systemd sets STATE_DIRECTORY from StateDirectory=; several folders are
  // separated by colons, and ours is the first.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    // "/a:/b" gives "/a"; without a colon, find returns npos and substr keeps the whole text.
    std::string_view dirs(state);
    return std::filesystem::path(std::string(dirs.substr(0, dirs.find(':'))));
  }
  return "/var/lib/norvane/fernwick";
}

base::Result<bool> StartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

base::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(PosixError("read /proc/self/exe", ec.value()));
  return p;
}

base::Status RunOnlyWhenIdle() {
  const sched_param param{};  // SCHED_IDLE takes priority 0
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    return base::Fail(PosixError("sched_setscheduler SCHED_IDLE", errno));
  }
  return {};
}

std::string LocalTimeStamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills this local struct, so concurrent callers share no buffer.
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as 2024-03.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace fernwick::platform
