// The one log of each program. Init opens the file (rotating it once when it
// has grown past 2 MiB); from then on every Logf writes one line
// "[YYYY-MM-DD hh:mm:ss] message" (local time) to the file and then to
// standard error. Before Init, lines go to standard error only.
// Thread-safe: lines of concurrent callers never interleave, and their time
// stamps are in write order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace fernwick::logx {

// Largest log that is still appended to at start-up; a bigger one is moved
// to "<path>.old" first.
inline constexpr std::uintmax_t kRotateAbove = std::uintmax_t{2} * 1024 * 1024;

void Init(const std::filesystem::path& path);

// Writes one line holding `message`; a message that already ends in a line
// feed gets no second one. Write errors are ignored.
void Log(std::string_view message);

// Replaces the clock that stamps lines (nullptr: the system clock again).
// For tests only; call it while no other thread logs.
using ClockForTesting = std::chrono::system_clock::time_point (*)();
void SetClockForTesting(ClockForTesting clock);

// Formats with base::Sprintf (%s %d %v %q) and writes one line.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(base::Sprintf(format, args...));
}

// The path given to Init, or empty before Init.
std::filesystem::path Path();

// The last `n` pieces of the current log file split at line feeds, joined
// again with line feeds (the whole file when it has n or fewer). The file is
// read without the log's lock, so a line being written may be partial.
base::Result<std::string> Tail(int n);

}  // namespace fernwick::logx
