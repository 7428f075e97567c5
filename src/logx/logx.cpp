#include "logx/logx.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/system.h"

namespace fernwick::logx {
namespace {

// Package state: the path given to Init and the file lines go to (absent
// before Init, or when it could not be opened), guarded by one mutex.
struct State {
  std::mutex mu;
  std::filesystem::path path;
  bool initialised = false;
  std::optional<platform::AppendFile> file;
  ClockForTesting clock = nullptr;
};

State& TheState() {
  static State* state = new State;  // never destroyed: logging works until exit
  return *state;
}

void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Init(const std::filesystem::path& path) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.path = path;
  s.initialised = true;
  s.file.reset();
  if (path.has_parent_path()) (void)platform::CreateDirectories(path.parent_path());
  if (auto size = platform::FileSize(path); size && *size > kRotateAbove) {
    // A failed rename leaves the file in place; it is then appended to.
    (void)platform::RenameReplacing(path, std::filesystem::path(path.string() + ".old"));
  }
  if (auto file = platform::AppendFile::Open(path)) s.file = std::move(*file);
}

void Log(std::string_view message) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  // The clock is read under the lock, so time stamps follow the write order.
  const auto now = s.clock != nullptr ? s.clock() : std::chrono::system_clock::now();
  std::string line = "[" + platform::LocalTimeStamp(now) + "] ";
  line += message;
  if (line.back() != '\n') line += '\n';
  if (s.file) {
    // A line the file did not take is not shown on standard error either.
    if (!s.file->Write(line)) return;
  }
  WriteStderr(line);
}

void SetClockForTesting(ClockForTesting clock) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.clock = clock;
}

std::filesystem::path Path() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  return s.path;
}

base::Result<std::string> Tail(int n) {
  const std::filesystem::path path = Path();
  auto content = platform::ReadFile(path);
  if (!content) return base::Fail(content.error());
  if (n <= 0) return std::string();
  // Walk back over n-1 line feeds: what follows the n-th line feed from the
  // end is the last n pieces.
  const std::string& text = *content;
  size_t start = text.size();
  int pieces = 1;
  while (start > 0) {
    size_t lf = text.rfind('\n', start - 1);
    if (lf == std::string::npos) return text;
    if (pieces == n) return text.substr(lf + 1);
    ++pieces;
    start = lf;
  }
  return text;
}

}  // namespace fernwick::logx
