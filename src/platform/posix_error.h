// Maps an errno value into our error value, in one place for the Linux backends.
#pragma once

#include <string_view>

#include "base/error.h"

namespace fernwick::platform {

// "<context>: <strerror>", carrying kNotFound / kPermissionDenied where they apply.
base::Error PosixError(std::string_view context, int errnum);

}  // namespace fernwick::platform
