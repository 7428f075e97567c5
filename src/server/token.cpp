#include "server/token.h"

#include <cstdint>

#include "base/base64.h"
#include "base/format.h"

namespace fernwick::server {
namespace {

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

base::Error BadByte(std::size_t offset) {
  return base::Error::Wrap(
      "invalid id", base::Error(base::kInvalidInput,
                                base::Sprintf("illegal base64 data at input byte %d", offset)));
}

}  // namespace

std::string encodeToken(std::string_view text) { return base::Base64UrlEncode(text); }

base::Result<std::string> decodeToken(std::string_view id) {
  std::string out;
  out.reserve(id.size() * 3 / 4);
  std::uint32_t bits = 0;
  int have = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int v = SextetOf(id[i]);
    if (v < 0) return base::Fail(BadByte(i));
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  // A lone sextet at the end of a group of four encodes no whole byte.
  if (id.size() % 4 == 1) return base::Fail(BadByte(id.size() - 1));
  return out;
}

}  // namespace fernwick::server
