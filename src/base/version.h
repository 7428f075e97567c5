#pragma once

namespace fernwick::base {

// The agent's version, shown by `version`, the local API and the service
// banner, and compared by the self-updater.
inline constexpr char kVersion[] = "1.16.0";

}  // namespace fernwick::base
