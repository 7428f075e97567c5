// The test override of DataDir, shared by both backends.
#pragma once

#include <filesystem>

namespace fernwick::platform {

// The folder set with SetDataDirForTesting, or empty.
std::filesystem::path DataDirOverride();

}  // namespace fernwick::platform
