/*
 * Turns labels and job keys into ids for URLs and back.
 */
#include "server/token.h"

#include "base/base64.h"
#include "base/format.h"

namespace fernwick::server {

std::string encodeToken(std::string_view text) { return base::Base64UrlEncode(text); }

base::Result<std::string> decodeToken(std::string_view id) {
  auto text = base::Base64UrlDecodeLenient(id);
  if (text) return std::move(*text);
  // The decoder's error is a bare byte offset, so it gets its wording here.
  return base::Fail(base::Error::Wrap(
      "invalid id",
      base::Error(base::kInvalidInput,
                  base::Sprintf("illegal base64 data at input byte %d", text.error()))));
}

}  // namespace fernwick::server
