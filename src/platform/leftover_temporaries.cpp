/*
 * Builds the names of temporaries and takes them apart again, so that a sweep of the target's
 * folder can tell which process wrote each one. The parser relies on the form the builder writes,
 * so the two must change together. The sweep deletes an entry only when its name parses and its
 * process no longer runs.
 */
#include "platform/leftover_temporaries.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/path_text.h"
#include "platform/process.h"

namespace fernwick::platform {
namespace {

namespace fs = std::filesystem;

// The writer's process id when `name` is "<target>.<pid>-<serial>.tmp".
std::optional<std::int64_t> WriterOf(std::string_view name, std::string_view target) {
  if (!name.starts_with(target) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(target.size());
  name.remove_suffix(4);
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  // For target "a.txt", the name "a.txt.812-3.tmp" is down to "812-3" here, which splits into
  // process id 812 and serial 3.
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = name.substr(0, dash), serial = name.substr(dash + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid_text) || !digits(serial)) return std::nullopt;
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size()) return std::nullopt;
  return pid;
}

}  // namespace

fs::path TemporaryFor(const fs::path& path, std::int64_t pid, unsigned serial) {
  fs::path tmp = path;
  tmp += "." + std::to_string(pid) + "-" + std::to_string(serial) + ".tmp";
  return tmp;
}

void RemoveLeftoverTemporaries(const fs::path& path) {
  const std::string target = PathText(path.filename());
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, which cannot be opened as a folder.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::int64_t> writer = WriterOf(PathText(it->path().filename()), target);
    // A process id may have been taken by another process since: its
    // leftovers then wait for that one to end, which is safe.
    if (writer && !ProcessRunning(*writer)) {
      // Kept apart from `ec`, which ends the loop, so one failed removal does not stop the sweep.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace fernwick::platform
