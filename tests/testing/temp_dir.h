// Test helpers shared by the test binaries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fernwick::testing {

// A fresh, empty folder removed again when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the agent's data folder (STATE_DIRECTORY) at a fresh temporary
// folder for the life of the object and restores the previous value after.
// Also sets the in-process override, which is what counts on Windows.
class ScopedDataDir {
 public:
  ScopedDataDir();
  ~ScopedDataDir();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool had_previous_ = false;
};

// Sets an environment variable for the life of the object (child processes
// started meanwhile inherit it) and restores the previous state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool had_previous_ = false;
};

// Writes `bytes` to `path`, creating or replacing it.
void WriteFileForTest(const std::filesystem::path& path, std::string_view bytes);
// The content of `path`, or "" when it cannot be read.
std::string ReadFileForTest(const std::filesystem::path& path);

// The folder of real Tally replies kept beside the project (../shared/tally-samples).
std::filesystem::path TallySamplesDir();

}  // namespace fernwick::testing
