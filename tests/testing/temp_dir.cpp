/*
 * Gives tests throwaway folders, temporary environment settings and whole-file reading and
 * writing. The folder and environment helpers work by lifetime: the constructor creates or sets,
 * the destructor undoes it. The environment belongs to the whole process, so objects that set the
 * same variable must end in reverse order of creation.
 */
#include "testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/system.h"

namespace fernwick::testing {
namespace fs = std::filesystem;

namespace {

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void UnsetEnv(const char* name) {
#ifdef _WIN32
  // On Windows an empty value removes the variable.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The clock value tells runs apart, and the counter tells apart folders made within the same
  // clock tick of one process.
  path_ = fs::temp_directory_path() /
          ("fernwick-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(path_);
}

// Not fs::remove_all: MinGW's, under Wine, never returns when a file in the
// tree is still open elsewhere (a log the test left open), because the
// delete-pending file stays listed. One pass per folder always ends.
static void RemoveTree(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // A link to a folder is removed as a link, not entered, so what it points to survives.
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      RemoveTree(it->path());
    } else {
      // The error goes into kind, not ec, so one file that cannot be removed does not end the
      // loop.
      fs::remove(it->path(), kind);
    }
  }
  fs::remove(dir, ec);
}

TempDir::~TempDir() { RemoveTree(path_); }

ScopedDataDir::ScopedDataDir() {
  if (const char* prev = std::getenv("STATE_DIRECTORY")) {
    // Copied before SetEnv, which may invalidate the pointer from getenv. The flag tells a
    // variable that was empty from one that was not set.
    previous_ = prev;
    had_previous_ = true;
  }
  SetEnv("STATE_DIRECTORY", dir_.path().string());
  platform::SetDataDirForTesting(dir_.path());
}

// dir_ is destroyed after this body, so the folder goes only once the settings no longer point to
// it.
ScopedDataDir::~ScopedDataDir() {
  platform::SetDataDirForTesting({});
  if (had_previous_) {
    SetEnv("STATE_DIRECTORY", previous_);
  } else {
    UnsetEnv("STATE_DIRECTORY");
  }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* prev = std::getenv(name)) {
    previous_ = prev;
    had_previous_ = true;
  }
  SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  if (had_previous_) {
    SetEnv(name_.c_str(), previous_);
  } else {
    UnsetEnv(name_.c_str());
  }
}

void WriteFileForTest(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileForTest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path TallySamplesDir() {
  const char* src = std::getenv("FERNWICK_SOURCE_DIR");
  // Without the variable the working folder counts as the source root; /x/repo leads to
  // /x/shared/tally-samples.
  fs::path root = src != nullptr ? fs::path(src) : fs::current_path();
  return root.parent_path() / "shared" / "tally-samples";
}

}  // namespace fernwick::testing
