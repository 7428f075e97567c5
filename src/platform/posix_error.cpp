/*
 * Maps ENOENT to kNotFound and both EACCES and EPERM to kPermissionDenied; other values give an
 * error built from the text alone, without either code.
 */
#include "platform/posix_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace fernwick::platform {

base::Error PosixError(std::string_view context, int errnum) {
  std::string message(context);
  message += ": ";
  message += std::strerror(errnum);
  switch (errnum) {
    case ENOENT:
      return base::Error(base::kNotFound, std::move(message));
    case EACCES:
    case EPERM:
      return base::Error(base::kPermissionDenied, std::move(message));
    default:
      return base::Error(std::move(message));
  }
}

}  // namespace fernwick::platform
