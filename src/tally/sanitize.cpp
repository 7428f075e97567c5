#include "tally/sanitize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/utf8.h"

namespace fernwick::tally {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr char32_t kAboveMax = 0x110000;  // saturated value of an oversized reference

// How many bytes a UTF-8 sequence with this lead byte needs (0: not a lead).
int SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when the bytes from `pos` to the end are the start of a longer UTF-8
// sequence whose verdict depends on bytes not seen yet.
bool IsUnfinishedSequence(std::string_view in, std::size_t pos) {
  const int need = SequenceLength(static_cast<unsigned char>(in[pos]));
  if (need == 0 || pos + need <= in.size()) return false;
  for (std::size_t i = pos + 1; i < in.size(); ++i) {
    if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Whether any of the eight bytes of `w` is outside 0x20..0x7F.
inline bool WordNeedsLook(std::uint64_t w) {
  constexpr std::uint64_t kLow = 0x2020202020202020ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  return ((w | (w - kLow)) & kHigh) != 0;
}

// Appends the stripped form of `in` to `out`. Unless `final`, an unfinished
// UTF-8 sequence at the end is left alone; returns how many bytes were used.
std::size_t StripInto(std::string_view in, bool final, std::string& out) {
  const std::size_t n = in.size();
  const char* data = in.data();
  std::size_t run = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(data + run, end - run); };
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (WordNeedsLook(w)) break;
      i += 8;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') {
        flush(i);
        run = i + 1;
      }
      ++i;
      continue;
    }
    if (!final && IsUnfinishedSequence(in, i)) {
      flush(i);
      return i;
    }
    const base::DecodedRune d = base::DecodeRune(in, i);
    if (d.valid && isValidXMLChar(d.rune)) {
      i += d.size;
      continue;
    }
    flush(i);
    if (!d.valid) out += kReplacementUtf8;
    i += d.size;
    run = i;
  }
  flush(n);
  return n;
}

enum class Verdict { kValid, kInvalid, kUndecided };

struct Scan {
  Verdict verdict;
  std::size_t length;  // for kValid
};

constexpr std::array<std::string_view, 5> kPredefined = {"&amp;", "&lt;", "&gt;", "&quot;",
                                                         "&apos;"};

bool IsDigit(unsigned char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Reads the digits of the numeric reference at the start of `s`, going on
// from `run` when it has begun (a read of a shorter prefix of the same
// bytes), so that a reference arriving in many pieces is read only once.
// REQUIRES: s begins "&#" plus one byte.
void ScanDigits(std::string_view s, DigitRun& run) {
  const bool hex = s[2] == 'x' || s[2] == 'X';
  const unsigned base = hex ? 16 : 10;
  if (run.start == 0) run = {hex ? 3u : 2u, hex ? 3u : 2u, 0};
  while (run.end < s.size() && IsDigit(static_cast<unsigned char>(s[run.end]), hex)) {
    const auto c = static_cast<unsigned char>(s[run.end]);
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    run.value = std::min<char32_t>(run.value * base + digit, kAboveMax);
    ++run.end;
  }
}

// Judges the reference at the start of `s` (which begins with '&'). Answers
// kUndecided when the answer depends on bytes beyond the end of `s`; `run`
// then holds how far its digits were read, for the next call on the same
// bytes with more behind them.
Scan ScanReference(std::string_view s, DigitRun& run) {
  if (run.start == 0) {
    for (std::string_view p : kPredefined) {
      if (s.starts_with(p)) return {Verdict::kValid, p.size()};
    }
    for (std::string_view p : kPredefined) {
      if (s.size() < p.size() && p.starts_with(s)) return {Verdict::kUndecided, 0};
    }
    if (s.size() < 2) return {Verdict::kUndecided, 0};
    if (s[1] != '#') return {Verdict::kInvalid, 0};
    if (s.size() < 3) return {Verdict::kUndecided, 0};
  }
  ScanDigits(s, run);
  const std::size_t i = run.end;
  if (i >= s.size()) return {Verdict::kUndecided, 0};
  if (i == run.start || s[i] != ';') return {Verdict::kInvalid, 0};
  if (!isValidXMLChar(run.value)) return {Verdict::kInvalid, 0};
  return {Verdict::kValid, i + 1};
}

Scan ScanReference(std::string_view s) {
  DigitRun run;
  return ScanReference(s, run);
}

// Appends `in` with stray ampersands escaped. Unless `final`, stops at an
// ampersand whose verdict needs more bytes; returns how many bytes were used.
// `pending` carries the digits read of an undecided reference from one call
// to the next: on entry it belongs to a reference at the start of `in`, on
// return to the one at the returned position (or it is reset).
std::size_t EscapeInto(std::string_view in, bool final, std::string& out, DigitRun& pending) {
  const char* data = in.data();
  const std::size_t n = in.size();
  std::size_t run = 0;
  std::size_t i = 0;
  const DigitRun carried = std::exchange(pending, DigitRun());
  while (i < n) {
    const void* hit = std::memchr(data + i, '&', n - i);
    if (hit == nullptr) break;
    const std::size_t a = static_cast<const char*>(hit) - data;
    DigitRun digits = a == 0 ? carried : DigitRun();
    const Scan scan = ScanReference(in.substr(a), digits);
    if (scan.verdict == Verdict::kUndecided && !final) {
      out.append(data + run, a - run);
      pending = digits;
      return a;
    }
    if (scan.verdict != Verdict::kValid) {
      out.append(data + run, a - run);
      out += "&amp;";
      run = a + 1;
    }
    i = a + 1;
  }
  out.append(data + run, n - run);
  return n;
}

}  // namespace

bool isValidXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string stripInvalidXMLChars(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  StripInto(in, true, out);
  return out;
}

std::string sanitizeAmpersands(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  DigitRun none;
  EscapeInto(in, true, out, none);
  return out;
}

std::string sanitizeTallyXML(std::string_view in) {
  return sanitizeAmpersands(stripInvalidXMLChars(in));
}

std::size_t validEntityLen(std::string_view s) {
  const Scan scan = ScanReference(s);
  return scan.verdict == Verdict::kValid ? scan.length : 0;
}

NumericEntity parseNumericEntity(std::string_view s) {
  if (s.size() < 3 || s[1] != '#') return {};
  DigitRun run;
  ScanDigits(s, run);
  if (run.end == run.start || run.end >= s.size() || s[run.end] != ';') return {};
  return {true, run.end + 1, run.value};
}

void StreamingSanitizer::Feed(std::string_view chunk, std::string& out) {
  Process(chunk, false, out);
}

void StreamingSanitizer::Finish(std::string& out) { Process({}, true, out); }

void StreamingSanitizer::Process(std::string_view chunk, bool final, std::string& out) {
  std::string_view input = chunk;
  if (!utf8_carry_.empty()) {
    joined_.assign(utf8_carry_);
    joined_.append(chunk);
    input = joined_;
  }
  // stripped_ still starts with an undecided reference from the last piece.
  const std::size_t used = StripInto(input, final, stripped_);
  utf8_carry_.assign(input.substr(used));
  const std::size_t done = EscapeInto(stripped_, final, out, pending_digits_);
  stripped_.erase(0, done);
}

}  // namespace fernwick::tally
