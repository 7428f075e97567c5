// The temporaries that ReplaceFile writes beside a file, and the removal of
// those a writer left behind when it died mid-save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace fernwick::platform {

// The name of a temporary for replacing `path`: "<path>.<pid>-<serial>.tmp".
std::filesystem::path TemporaryFor(const std::filesystem::path& path, std::int64_t pid,
                                   unsigned serial);

// Removes the temporaries for replacing `path` whose writing process no
// longer runs (see ProcessRunning), and nothing else: another file's, a
// running process's (this one's included) and names of any other form stay.
// Best effort: a file that cannot be removed stays, without an error.
void RemoveLeftoverTemporaries(const std::filesystem::path& path);

}  // namespace fernwick::platform
