/*
 * Renders text as a double-quoted literal for messages, decoding one character at a time and
 * copying it, giving it a short escape or writing it in hex. DecodeRune decides how far each step
 * moves, so the input may hold any bytes, zero included.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace fernwick::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that are not shown as they are: controls, separators other than
// the plain space, invisible format characters, non-characters and private use.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF: 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, char prefix, char32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      // Shows the raw byte, since d.rune is just U+FFFD here; stepping one byte lets decoding
      // resume right after it.
      AppendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x80) {
          AppendHex(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHex(out, 'u', r, 4);
        } else {
          AppendHex(out, 'U', r, 8);
        }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace fernwick::base
