/*
 * Keeps one process-wide folder path behind a mutex, so it can be set and read from different
 * threads; a reader gets its own copy.
 */
#include "platform/data_dir_override.h"

#include <mutex>

#include "platform/system.h"

namespace fernwick::platform {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path& OverridePath() {
  static std::filesystem::path p;
  return p;
}

}  // namespace

std::filesystem::path DataDirOverride() {
  std::lock_guard lock(OverrideMutex());
  return OverridePath();
}

void SetDataDirForTesting(std::filesystem::path dir) {
  std::lock_guard lock(OverrideMutex());
  OverridePath() = std::move(dir);
}

}  // namespace fernwick::platform
