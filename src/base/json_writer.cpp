#include "base/json_writer.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace fernwick::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need a look before they are copied: controls, the quote, the
// backslash, the three HTML characters, and every non-ASCII byte (which may be
// invalid UTF-8 or U+2028/U+2029).
constexpr bool NeedsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

struct CareTable {
  bool care[256];
  constexpr CareTable() : care() {
    for (int c = 0; c < 256; ++c) care[c] = NeedsCare(static_cast<unsigned char>(c));
  }
};
constexpr CareTable kCare;

// Whether none of the eight bytes at `p` needs care: a record's text is
// mostly plain, and a pass encodes hundreds of megabytes of it.
bool PlainWord(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // A high bit for some byte below `n` when there is one (and only then,
  // since a byte at or above `n` borrows nothing).
  auto below = [w](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  auto equal = [&](unsigned char c) { return below(w ^ (kOnes * c), 1); };
  return ((w & kHighs) | below(w, 0x20) | equal('"') | equal('\\') | equal('<') | equal('>') |
          equal('&')) == 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // Most of a record's values are short and plain ("No", "20160101"): a
  // look at each byte tells, and the text goes in between its quotes in
  // one append.
  constexpr std::size_t kShort = 16;
  if (s.size() <= kShort) {
    bool care = false;
    for (const char c : s) care |= kCare.care[static_cast<unsigned char>(c)];
    if (!care) {
      const std::size_t at = out.size();
      out.append(s.size() + 2, '"');
      s.copy(out.data() + at + 1, s.size());
      return;
    }
  }
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size() && PlainWord(s.data() + i)) i += 8;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kCare.care[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s, i);
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;
        continue;
      }
      out.append(s.data() + start, i - start);
      out += d.valid ? (d.rune == 0x2028 ? "\\u2028" : "\\u2029") : "\\ufffd";
      i += d.size;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (style_ == Style::kIndented) NewLine();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  levels_.push_back({});
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back({});
}

void JsonWriter::Close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && style_ == Style::kIndented) NewLine();
  out_ += bracket;
}

void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_ += style_ == Style::kIndented ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

}  // namespace fernwick::base
