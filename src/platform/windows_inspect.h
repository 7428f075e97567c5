// Read-back of Windows facts that the portable interfaces set but do not
// expose: the access list of a file and the resources of an executable.
// Tests use it to check what was written without including Windows headers.
// Defined on Windows only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace fernwick::platform {

struct AccessEntry {
  std::string trustee;  // SID as text, e.g. "S-1-5-18"
  bool allow = false;   // an allow entry (else deny or other)
  std::uint32_t mask = 0;
  bool inherited = false;
};

struct FileAccessList {
  bool inherits_from_parent = false;  // false when the list is protected
  std::vector<AccessEntry> entries;
};

// The discretionary access list of `path`.
base::Result<FileAccessList> ReadFileAccessList(const std::filesystem::path& path);

// The access list ReplaceFile gives a FileAccess::kOwnerOnly file.
base::Result<FileAccessList> OwnerOnlyAccessList();

// Whether this process runs on Wine, which keeps no access lists on files:
// it derives them from the Unix mode bits instead.
bool RunningUnderWine();

// File access rights granting everything (FILE_ALL_ACCESS).
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
// Well-known trustees.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

struct VersionString {
  std::string name;
  std::string value;
};

struct IconGroup {
  int id = 0;
  std::vector<int> sizes;  // pixel width of each image (256 for "0")
  bool all_png = false;    // every image is stored PNG-compressed
};

struct ExecutableResources {
  std::string file_version;            // fixed part, "a.b.c.d"
  std::string product_version;         // fixed part, "a.b.c.d"
  std::vector<VersionString> strings;  // of the first translation, in `names` order
  std::vector<IconGroup> icon_groups;  // numbered groups, ascending
  std::string manifest;                // the application manifest, as stored
};

// Loads `exe` as data and reads its version block (the strings named in
// `names`; a missing one is left out), icon groups and manifest.
base::Result<ExecutableResources> ReadExecutableResources(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& names);

}  // namespace fernwick::platform
