#include "platform/files.h"
#include "platform/path_text.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
// <windows.h> maps ReplaceFile to ReplaceFileW; ours is a different function.
#undef ReplaceFile

#include <atomic>
#include <string>
#include <utility>

#include "platform/leftover_temporaries.h"
#include "platform/replace_file.h"
#include "platform/windows_error.h"
#include "platform/windows_file_access.h"

namespace fernwick::platform {
namespace {

// Readers and appenders share everything, delete included, so that a
// replacement or a log rotation can rename over a file another handle has open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  bool Close() {
    if (!ok()) return true;
    return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE h_;
};

class LocalMemory {
 public:
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (p_ != nullptr) LocalFree(p_);
  }
  PSECURITY_DESCRIPTOR* out() { return &p_; }
  PSECURITY_DESCRIPTOR get() const { return p_; }

 private:
  PSECURITY_DESCRIPTOR p_ = nullptr;
};

base::Status WriteAll(HANDLE h, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return base::Fail(LastError("write", path));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

base::Result<std::string> ReadFile(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) {
    // Opening a folder as a file is refused as "access denied"; say what it is.
    const DWORD code = GetLastError();
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::Fail("read " + PathText(path) + ": is a directory");
    }
    return base::Fail(WindowsError("open " + PathText(path), code));
  }
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size)) content.reserve(static_cast<size_t>(size.QuadPart));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return base::Fail(LastError("read", path));
    if (n == 0) break;
    content.append(buf, n);
  }
  return content;
}

base::Result<std::uint64_t> FileSize(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return base::Fail(LastError("stat", path));
  }
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

base::Result<std::string> FileVersion(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return base::Fail(LastError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return base::Fail(LastError("stat", path));
  auto wide = [](DWORD high, DWORD low) {
    return std::to_string((static_cast<std::uint64_t>(high) << 32) | low);
  };
  return std::to_string(info.dwVolumeSerialNumber) + ":" +
         wide(info.nFileIndexHigh, info.nFileIndexLow) + ":" +
         wide(info.nFileSizeHigh, info.nFileSizeLow) + ":" +
         wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
}

base::Status CreateDirectories(const fs::path& dir) {
  fs::path so_far;
  for (const fs::path& part : dir) {
    so_far /= part;
    // Drive ("C:") and root ("\") parts are not folders to create.
    if (!so_far.has_relative_path()) continue;
    if (CreateDirectoryW(so_far.c_str(), nullptr)) continue;
    const DWORD code = GetLastError();
    const DWORD attrs = GetFileAttributesW(so_far.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    return base::Fail(WindowsError("mkdir " + PathText(so_far), code));
  }
  return {};
}

namespace {

// MoveFileExW replacing `to`, tried again for a while when the target is
// busy: while another writer's rename onto the same name is under way, or a
// reader holds it open without delete sharing, Windows refuses with "access
// denied" or a sharing violation for a moment. Leaves GetLastError() set on
// failure.
bool MoveReplacingWithRetries(const fs::path& from, const fs::path& to) {
  constexpr int kAttempts = 40;  // about 2 s in all
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD code = GetLastError();
    const bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                      code == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == kAttempts) {
      SetLastError(code);
      return false;
    }
    Sleep(50);
  }
}

}  // namespace

base::Status ReplaceFileWith(const fs::path& path, FileAccess access, const FileProducer& produce) {
  // A temporary of this writer's own, beside the target so the rename stays
  // atomic: another process replacing the same file at the same moment can
  // neither truncate it nor rename it away.
  static std::atomic<unsigned> serial{0};
  // Writers killed mid-save leave theirs; as large as the file, they would
  // pile up, so each save clears them first.
  RemoveLeftoverTemporaries(path);
  const fs::path tmp = TemporaryFor(path, GetCurrentProcessId(), serial++);
  // A file left by a crashed namesake would keep its old access list under CREATE_ALWAYS.
  DeleteFileW(tmp.c_str());

  LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (access == FileAccess::kOwnerOnly) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1,
                                                              descriptor.out(), nullptr)) {
      return base::Fail(LastError("build access list for", path));
    }
    attributes.lpSecurityDescriptor = descriptor.get();
  }

  Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return base::Fail(LastError("open", tmp));
  if (access == FileAccess::kOwnerOnly && GetLastError() == ERROR_ALREADY_EXISTS) {
    // The stale file could not be deleted and was reused: set the list on it.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
    const DWORD rc = SetSecurityInfo(
        h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
      h.Close();
      DeleteFileW(tmp.c_str());
      return base::Fail(WindowsError("set access list of " + PathText(tmp), rc));
    }
  }
  // Whatever fails from here on, our temporary goes.
  auto fail = [&](base::Error err) {
    h.Close();
    DeleteFileW(tmp.c_str());
    return base::Fail(std::move(err));
  };
  auto written =
      RunProducer(produce, [&](std::string_view bytes) { return WriteAll(h.get(), bytes, tmp); });
  if (!written) return fail(written.error());
  if (!FlushFileBuffers(h.get())) return fail(LastError("flush", tmp));
  if (!h.Close()) return fail(LastError("close", tmp));
  // The moved file keeps its own access list; WRITE_THROUGH returns only once
  // the rename is on disk.
  if (!MoveReplacingWithRetries(tmp, path)) return fail(LastError("rename", tmp));
  return {};
}

base::Status RenameReplacing(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(LastError("rename", from));
  }
  return {};
}

struct AppendFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  fs::path path;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

base::Result<AppendFile> AppendFile::Open(const fs::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end of the file, whoever else appends.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError("open", path));
  auto impl = std::make_unique<Impl>();
  impl->handle = h;
  impl->path = path;
  return AppendFile(std::move(impl));
}

base::Status AppendFile::Write(std::string_view bytes) {
  return WriteAll(impl_->handle, bytes, impl_->path);
}

struct FileLock::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);  // closing releases the lock
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

base::Result<FileLock> FileLock::Acquire(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) return base::Fail(LastError("open", path));
  OVERLAPPED whole{};
  if (!LockFileEx(impl->handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return base::Fail(LastError("lock", path));
  }
  return FileLock(std::move(impl));
}

}  // namespace fernwick::platform
