// Facts about the machine and the running process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace fernwick::platform {

// The one folder that holds everything the agent keeps. Linux: systemd's
// STATE_DIRECTORY when set (the first entry when it lists several), else
// /var/lib/norvane/fernwick. Windows: C:\ProgramData\Norvane\Fernwick.
// Tests may point it elsewhere with SetDataDirForTesting.
std::filesystem::path DataDir();

// Makes DataDir give `dir` in this process from now on (empty: the normal
// folder again). For tests only: the Windows folder is otherwise fixed.
void SetDataDirForTesting(std::filesystem::path dir);

// Whether this process was started by the service manager (Linux: systemd
// sets INVOCATION_ID for the units it starts; Windows: the process runs in
// session 0 under the service control manager). An error when that cannot be
// told.
base::Result<bool> StartedByServiceManager();

// The full path of the running executable.
base::Result<std::filesystem::path> ExecutablePath();

// Makes this process run only in processor time that nothing else wants
// (Linux: SCHED_IDLE; Windows: the idle priority class). It then stands for
// work done on another machine: a loopback stand-in for a remote service,
// say, next to a program whose speed is being measured. Call it before
// starting threads: on Linux the policy is the calling thread's, and the
// threads it starts afterwards inherit it.
base::Status RunOnlyWhenIdle();

// `t` in the machine's local time zone as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeStamp(std::chrono::system_clock::time_point t);

}  // namespace fernwick::platform
