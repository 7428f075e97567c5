/*
 * Reads access lists and executable resources back into plain structs that own their data. Both
 * access list functions get a security descriptor from the system, pass it through Describe and
 * free it, so a file's list and the owner-only list can be compared entry by entry.
 * ReadExecutableResources first reads the version block, then maps the executable as data for its
 * icons and manifest. A failure in either of those two steps ends it with an error, whereas a
 * missing string, icon or manifest only leaves its part out.
 */
#include "platform/windows_inspect.h"

#include "platform/path_text.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/windows_error.h"
#include "platform/windows_file_access.h"
#include "platform/windows_text.h"

namespace fernwick::platform {
namespace {

// Gives an empty string when the SID cannot be converted. The system allocates the text, so it is
// copied and then released with LocalFree.
std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

std::string FourPart(DWORD high, DWORD low) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(high)),
                static_cast<unsigned long>(LOWORD(high)), static_cast<unsigned long>(HIWORD(low)),
                static_cast<unsigned long>(LOWORD(low)));
  return buf;
}

#pragma pack(push, 2)
// One image's record as stored in an RT_GROUP_ICON resource, 14 bytes long. Without the 2-byte
// packing the compiler would pad it to 16, and every entry after the first would be read from the
// wrong offset.
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

// Called once per icon group; `out` carries the address of the caller's vector. Groups named by a
// string have no number and are skipped. Returning TRUE keeps the enumeration going.
BOOL CALLBACK CollectGroup(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  if (IS_INTRESOURCE(name)) {
    reinterpret_cast<std::vector<int>*>(out)->push_back(
        static_cast<int>(reinterpret_cast<ULONG_PTR>(name)));
  }
  return TRUE;
}

// The view points into the mapped module, so it must be used or copied before the module is freed.
// A resource that is not found gives an empty view.
std::string_view ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC info = FindResourceW(module, name, type);
  if (info == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return {};
  return std::string_view(static_cast<const char*>(LockResource(loaded)),
                          SizeofResource(module, info));
}

FileAccessList Describe(PSECURITY_DESCRIPTOR descriptor) {
  FileAccessList list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.inherits_from_parent = (control & SE_DACL_PROTECTED) == 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // Without a list to walk, the result has no entries and carries just the inheritance flag.
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return list;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    AccessEntry entry;
    entry.inherited = (header->AceFlags & INHERITED_ACE) != 0;
    // An entry of another type is still added, with no trustee and a zero mask, so the number of
    // entries shows it.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // same layout for deny
      entry.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      entry.mask = allowed->Mask;
      // The SID is stored inside the entry itself, and SidStart is merely its first DWORD, so its
      // address serves as the SID pointer.
      entry.trustee = SidText(&allowed->SidStart);
    }
    list.entries.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

base::Result<FileAccessList> ReadFileAccessList(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // This call returns its error code directly, so the message uses `rc` and not GetLastError().
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS)
    return base::Fail(WindowsError("read access list of " + PathText(path), rc));
  // Describe copies what it needs, as the list it walks lies inside the descriptor freed next.
  FileAccessList list = Describe(descriptor);
  LocalFree(descriptor);
  return list;
}

base::Result<FileAccessList> OwnerOnlyAccessList() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return base::Fail(WindowsError("build the owner-only access list", GetLastError()));
  }
  FileAccessList list = Describe(descriptor);
  LocalFree(descriptor);
  return list;
}

bool RunningUnderWine() {
  // ntdll is already loaded in a Windows process, and GetModuleHandleW takes no reference, so
  // there is nothing to release. Wine's ntdll exports this extra function.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

base::Result<ExecutableResources> ReadExecutableResources(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& names) {
  ExecutableResources out;

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0)
    return base::Fail(WindowsError("version block of " + PathText(exe), GetLastError()));
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(exe.c_str(), 0, size, block.data())) {
    return base::Fail(WindowsError("version block of " + PathText(exe), GetLastError()));
  }
  // VerQueryValueW gives pointers into `block`, not copies, so `block` has to stay alive and
  // unchanged while they are used.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    out.file_version = FourPart(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    out.product_version = FourPart(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &length) &&
      length >= sizeof(Translation)) {
    for (const std::string& name : names) {
      wchar_t key[128];
      // The key holds language and code page as four hexadecimal digits each: language 0x0409 with
      // code page 0x04b0 and the name ProductName gives \StringFileInfo\040904b0\ProductName.
      std::swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                    translation->code_page, Widen(name).c_str());
      wchar_t* value = nullptr;
      if (VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &length) && value) {
        // The length counts the terminating zero when there is one.
        std::wstring_view v(value, length);
        if (!v.empty() && v.back() == L'\0') v.remove_suffix(1);
        out.strings.push_back({name, Narrow(v)});
      }
    }
  }

  // Mapped as data, the executable's code does not run and its imports are not loaded.
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return base::Fail(WindowsError("load " + PathText(exe), GetLastError()));
  // Frees the module on return, after the manifest has been copied out of it.
  std::unique_ptr<HINSTANCE__, decltype(&FreeLibrary)> hold(module, &FreeLibrary);

  std::vector<int> ids;
  EnumResourceNamesW(module, RT_GROUP_ICON, CollectGroup, reinterpret_cast<LONG_PTR>(&ids));
  for (int id : ids) {
    IconGroup group;
    group.id = id;
    const std::string_view dir = ResourceBytes(module, MAKEINTRESOURCEW(id), RT_GROUP_ICON);
    // A directory too short for its header drops the whole group from the result.
    if (dir.size() < sizeof(GroupIconHeader)) continue;
    GroupIconHeader header;
    std::memcpy(&header, dir.data(), sizeof header);
    group.all_png = header.count > 0;
    for (WORD i = 0; i < header.count; ++i) {
      // The third entry (i = 2) starts at 6 + 2 * 14 = 34 and needs 48 bytes in all. If the
      // directory is shorter than its count claims, the entries that fit are kept.
      const size_t at = sizeof header + i * sizeof(GroupIconEntry);
      if (at + sizeof(GroupIconEntry) > dir.size()) break;
      GroupIconEntry entry;
      std::memcpy(&entry, dir.data() + at, sizeof entry);
      group.sizes.push_back(entry.width == 0 ? 256 : entry.width);
      const std::string_view image = ResourceBytes(module, MAKEINTRESOURCEW(entry.id), RT_ICON);
      // An image that cannot be found is an empty view, which also fails this test and clears the
      // flag.
      if (!image.starts_with("\x89PNG\r\n\x1a\n")) group.all_png = false;
    }
    out.icon_groups.push_back(std::move(group));
  }
  // Number 1 is the manifest of an executable as opposed to a DLL. Without one the string stays
  // empty, which is not an error.
  out.manifest = std::string(ResourceBytes(module, MAKEINTRESOURCEW(1), RT_MANIFEST));
  return out;
}

}  // namespace fernwick::platform
