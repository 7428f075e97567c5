// The access list that ReplaceFile gives a FileAccess::kOwnerOnly file on
// Windows, shared with the read-back in windows_inspect.h.
#pragma once

namespace fernwick::platform {

// Full control (FA) for the local Administrators group (BA) and LocalSystem
// (SY), nobody else; "P" protects the list from the folder's inheritable
// entries.
inline constexpr wchar_t kOwnerOnlySddl[] = L"D:P(A;;FA;;;BA)(A;;FA;;;SY)";

}  // namespace fernwick::platform
