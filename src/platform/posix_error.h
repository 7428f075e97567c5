// What the Linux backends share: errno values mapped into our error value,
// calls a signal interrupted retried, and argument lists for posix_spawn.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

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

// `argv` as posix_spawn takes it: pointers into the strings, then null.
// Valid while `argv` is.
inline std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace fernwick::platform
