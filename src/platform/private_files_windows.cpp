#include "platform/path_text.h"
#include "platform/private_files.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <utility>

#include "platform/files.h"
#include "platform/windows_error.h"
#include "platform/windows_file_access.h"

namespace fernwick::platform {
namespace {

namespace fs = std::filesystem;

// The owner-only list of files, made inheritable by files and folders
// created inside (OICI).
constexpr wchar_t kOwnerOnlyFolderSddl[] = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (p_ != nullptr) LocalFree(p_);
  }
  bool Build(const wchar_t* sddl) {
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &p_,
                                                                nullptr) != 0;
  }
  PSECURITY_DESCRIPTOR get() const { return p_; }
  PACL Dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(p_, &present, &dacl, &defaulted);
    return dacl;
  }

 private:
  PSECURITY_DESCRIPTOR p_ = nullptr;
};

void CloseHandleOf(HANDLE& h) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE));
}

}  // namespace

base::Status CreateOwnerOnlyDirectory(const fs::path& dir) {
  if (dir.has_parent_path()) {
    if (auto s = CreateDirectories(dir.parent_path()); !s) return s;
  }
  Descriptor descriptor;
  if (!descriptor.Build(kOwnerOnlyFolderSddl)) {
    return base::Fail(LastError("build access list for", dir));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (CreateDirectoryW(dir.c_str(), &attributes)) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS) return base::Fail(LastError("mkdir", dir));
  // It was there: a link in its place is refused, a folder gets the list again.
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(LastError("stat", dir));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return base::Fail(PathText(dir) + " is not a plain folder");
  }
  std::wstring name = dir.native();
  const DWORD rc = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, descriptor.Dacl(), nullptr);
  if (rc != ERROR_SUCCESS)
    return base::Fail(WindowsError("set access list of " + PathText(dir), rc));
  return {};
}

struct HeldFile::Impl {
  fs::path path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() { CloseHandleOf(handle); }
};

HeldFile::HeldFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

const fs::path& HeldFile::path() const { return impl_->path; }

base::Result<HeldFile> HeldFile::Create(const fs::path& path) {
  // A planted file is deleted rather than opened: opening it would keep its
  // owner and access list. A read-only one is made deletable first.
  if (!DeleteFileW(path.c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) {
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileW(path.c_str())) return base::Fail(LastError("remove", path));
    }
  }
  Descriptor descriptor;
  if (!descriptor.Build(kOwnerOnlySddl))
    return base::Fail(LastError("build access list for", path));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // CREATE_NEW fails on anything that appeared meanwhile, a link included.
  impl->handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) return base::Fail(LastError("create", path));
  return HeldFile(std::move(impl));
}

base::Status HeldFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(impl_->handle, bytes.data(), chunk, &written, nullptr)) {
      return base::Fail(LastError("write", impl_->path));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

base::Status HeldFile::Seal() {
  // Windows starts no program that a handle has open for writing, and a
  // handle's access cannot be narrowed: the writer gives way to a reader
  // that shares reading only. Opening it fails while any other handle can
  // still write, and a link put in its place is not followed.
  BY_HANDLE_FILE_INFORMATION written{};
  if (!FlushFileBuffers(impl_->handle) || !GetFileInformationByHandle(impl_->handle, &written)) {
    return base::Fail(LastError("flush", impl_->path));
  }
  CloseHandleOf(impl_->handle);
  impl_->handle = CreateFileW(impl_->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (impl_->handle == INVALID_HANDLE_VALUE) return base::Fail(LastError("open", impl_->path));
  BY_HANDLE_FILE_INFORMATION opened{};
  if (!GetFileInformationByHandle(impl_->handle, &opened) ||
      opened.dwVolumeSerialNumber != written.dwVolumeSerialNumber ||
      opened.nFileIndexHigh != written.nFileIndexHigh ||
      opened.nFileIndexLow != written.nFileIndexLow) {
    return base::Fail(PathText(impl_->path) + " was replaced while it was written");
  }
  return {};
}

base::Status HeldFile::ReadAll(const std::function<void(std::string_view)>& piece) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(impl_->handle, start, nullptr, FILE_BEGIN)) {
    return base::Fail(LastError("seek", impl_->path));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(impl_->handle, buf, sizeof buf, &n, nullptr)) {
      return base::Fail(LastError("read", impl_->path));
    }
    if (n == 0) return {};
    piece(std::string_view(buf, n));
  }
}

void HeldFile::Remove() {
  CloseHandleOf(impl_->handle);
  DeleteFileW(impl_->path.c_str());
}

}  // namespace fernwick::platform
