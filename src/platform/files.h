// File operations whose safety depends on the operating system: durable
// whole-file replacement, owner-only protection, appending and cross-process
// locks. Errors carry base::kNotFound or base::kPermissionDenied where that
// is what the system reported, so callers can tell those apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fernwick::platform {

namespace fs = std::filesystem;

// Who may read and change a file written by ReplaceFile.
enum class FileAccess {
  kShared,     // the usual access: 0644 on Linux, inherited rights on Windows
  kOwnerOnly,  // the service account and administrators only: 0600 on Linux,
               // Administrators + LocalSystem without inheritance on Windows
};

// The whole content of `path`.
base::Result<std::string> ReadFile(const fs::path& path);

// The size in bytes of the file at `path`; kNotFound when there is none.
base::Result<std::uint64_t> FileSize(const fs::path& path);

// A text that changes whenever the file at `path` is replaced or written
// (identity, size and modification time); kNotFound when there is none.
// Only equality of two answers means anything.
base::Result<std::string> FileVersion(const fs::path& path);

// Creates `dir` and its missing parents (0755 on Linux). Succeeds when it exists.
base::Status CreateDirectories(const fs::path& dir);

// Replaces `path` with `bytes` so that a crash or power cut at any moment
// leaves either the old or the new content: writes a temporary of this call's
// own beside it ("<path>.<process>-<n>.tmp", so concurrent writers, in this
// process or another, never share one), flushes it to disk, renames it over
// `path` and (Linux) syncs the folder; of concurrent calls the last rename
// wins. `access` is applied to the new file on every call, so a file that had
// wider access is narrowed. On failure the previous file is untouched and the
// temporary is removed (only a crash can leave one behind; the next call for
// the same `path` removes those whose process no longer runs).
base::Status ReplaceFile(const fs::path& path, std::string_view bytes, FileAccess access);

// Appends one piece of the new content to ReplaceFileWith's temporary.
using FileWrite = std::function<base::Status(std::string_view bytes)>;
// Writes the new content through `write`, piece by piece, and returns the
// first failure, its own or one of `write`'s.
using FileProducer = std::function<base::Status(const FileWrite& write)>;

// ReplaceFile for content too large to hold whole: `produce` writes it into
// the temporary in pieces. When `produce` or a write fails, nothing is
// replaced: the previous file stays, the temporary is removed and the first
// failure is returned (a write's failure even when `produce` ignored it).
base::Status ReplaceFileWith(const fs::path& path, FileAccess access, const FileProducer& produce);

// Renames `from` to `to`, replacing `to` when it exists.
base::Status RenameReplacing(const fs::path& from, const fs::path& to);

// A file opened for appending; each Write is one append of the whole buffer.
class AppendFile {
 public:
  // Opens (creating when missing, 0644 on Linux) `path` for appending.
  static base::Result<AppendFile> Open(const fs::path& path);

  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  ~AppendFile();

  base::Status Write(std::string_view bytes);

 private:
  struct Impl;
  explicit AppendFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An exclusive lock held on a lock file for as long as the object lives;
// other processes that ask for the same file wait until it is released.
class FileLock {
 public:
  // Blocks until the lock on `path` (created when missing) is held.
  static base::Result<FileLock> Acquire(const fs::path& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernwick::platform
