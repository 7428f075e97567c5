// Fetching a release's installer into the data folder, checking it against
// the manifest's digest, and starting it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "platform/private_files.h"
#include "updater/manifest.h"

namespace fernwick::updater {

// Covers connecting, waiting and reading the whole installer.
inline constexpr std::chrono::minutes kDownloadTimeout{10};
// Only this much of an installer is read; what follows is left unread.
inline constexpr std::uint64_t kMaxInstallerBytes = 104'857'600;

// "installer download returned HTTP %d" carries this detail.
struct InstallerStatus {
  int status = 0;
};
// "download failed after %d bytes: %w"
inline constexpr base::ErrorCode kDownloadBroken{"download failed"};
// "checksum mismatch — expected %s, got %s (download rejected)"
inline constexpr base::ErrorCode kChecksumMismatch{"checksum mismatch"};

// DataDir/updates.
std::filesystem::path UpdatesDir();

// "NorvaneFernwickSetup-<version>.exe".
std::string InstallerFileName(std::string_view version);

// A verified installer, held open so that nobody can change it before it has
// been started. Dropping it closes the file and leaves it in place.
struct Installer {
  std::filesystem::path path;
  platform::HeldFile file;
};

// GETs the manifest's URL (10 min overall) into UpdatesDir() (owner-only,
// made so again every time) under InstallerFileName, copying at most
// kMaxInstallerBytes and hashing them in the same pass, and checks the
// digest against the manifest's without regard to letter case. Whatever was
// at that name before is replaced, never reused. Logs "update: downloaded
// %s (%d bytes, sha256 verified)" on success. Leaves no file behind on any
// failure after the reply arrived. A failure to get a reply is returned as
// the HTTP client gave it.
base::Result<Installer> download(const Manifest& manifest);

// Logs "update: launching installer silently — the service will restart"
// and starts the installer with the one argument "/S", without waiting for
// it: "cannot launch installer: %w" when it cannot be started.
base::Status apply(const Installer& installer);

}  // namespace fernwick::updater
