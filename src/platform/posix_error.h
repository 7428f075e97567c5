// Maps an errno value into our error value, and retries calls a signal
// interrupted, in one place for the Linux backends.
#pragma once

#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace fernwick::platform {

// "<context>: <strerror>", carrying kNotFound / kPermissionDenied where they apply.
base::Error PosixError(std::string_view context, int errnum);

// Calls `f` (a system call returning -1 on failure) again while a signal
// interrupts it.
template <class F>
auto Retry(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace fernwick::platform
