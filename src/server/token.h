// The ids that name connections and jobs in URLs and replies: URL-safe
// Base64 of the label or job key without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fernwick::server {

std::string encodeToken(std::string_view text);

// The text of `id`, or "invalid id: illegal base64 data at input byte %d"
// naming the offset of the first byte that is not valid (kInvalidInput).
base::Result<std::string> decodeToken(std::string_view id);

}  // namespace fernwick::server
