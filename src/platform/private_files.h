// Files that only the service account may touch: owner-only folders, and a
// file that is written and then held against every other writer until this
// process is done with it (a downloaded installer, between its digest check
// and its start).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace fernwick::platform {

// Creates `dir` and its missing parents (as CreateDirectories does) and gives
// `dir` itself owner-only access, also when it exists already: on Linux mode
// 0700 and this process's user as owner (a link in its place is refused); on
// Windows the owner-only list of FileAccess::kOwnerOnly (Administrators and
// LocalSystem, inheritance off), passed on to what is created inside.
base::Status CreateOwnerOnlyDirectory(const std::filesystem::path& dir);

// A file created afresh by this process, which nobody else may change while
// the object lives. On Windows it is open without write or delete sharing
// from creation on, with the owner-only list; on Linux it is mode 0700 (its
// owner may run it) and its folder should be owner-only.
class HeldFile {
 public:
  // Creates `path` for writing. Whatever has that name already (a file
  // planted there, a link) is removed first, never reused or followed.
  static base::Result<HeldFile> Create(const std::filesystem::path& path);

  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  // Closes the file and leaves it in place.
  ~HeldFile();

  const std::filesystem::path& path() const;

  // Appends `bytes`. Before Seal only.
  base::Status Write(std::string_view bytes);

  // Ends writing. From here the file is open for reading only, still without
  // write or delete sharing, so that it can be run while it is held. Fails
  // when the file at the path is no longer the one written or another
  // handle has it open for writing.
  base::Status Seal();

  // Reads the whole content from its start, in pieces, through the held
  // handle. After Seal only.
  base::Status ReadAll(const std::function<void(std::string_view)>& piece);

  // Closes the file and deletes it; errors are ignored.
  void Remove();

 private:
  struct Impl;
  explicit HeldFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernwick::platform
