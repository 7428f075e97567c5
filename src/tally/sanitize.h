// Cleaning of Tally's replies before they reach the XML parser. Tally writes
// bare ampersands, control characters and numeric references to characters
// that XML 1.0 forbids; a strict parser would reject the whole reply. The
// cleaning works on raw bytes, knows nothing of XML structure and never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick::tally {

// Whether XML 1.0 allows code point `c` (its Char production).
bool isValidXMLChar(char32_t c);

// Drops every character XML forbids; each byte that does not start valid
// UTF-8 counts as one U+FFFD (and is kept as EF BF BD).
std::string stripInvalidXMLChars(std::string_view in);

// Writes every ampersand that does not begin a valid reference as "&amp;".
std::string sanitizeAmpersands(std::string_view in);

// stripInvalidXMLChars, then sanitizeAmpersands on its result.
std::string sanitizeTallyXML(std::string_view in);

// For bytes that begin with an ampersand: the length of the valid reference
// (one of the five predefined ones, or a numeric reference to an allowed
// character) that begins there, or 0.
std::size_t validEntityLen(std::string_view s);

struct NumericEntity {
  bool found = false;
  std::size_t length = 0;  // bytes from the ampersand through the semicolon
  // The value, saturated just above U+10FFFF: a larger reference keeps a
  // value that is not an allowed character however many digits it has.
  char32_t value = 0;
};

// For bytes that begin with an ampersand: the decimal ("&#65;") or
// hexadecimal ("&#x41;") reference that begins there, if any.
NumericEntity parseNumericEntity(std::string_view s);

// How far the digits of a numeric reference have been read: from `start`
// (0 while nothing is read) to `end`, spelling `value` (saturated just above
// U+10FFFF).
struct DigitRun {
  std::size_t start = 0;
  std::size_t end = 0;
  char32_t value = 0;
};

// The same cleaning as sanitizeTallyXML, applied to a reply as it arrives in
// pieces: the output of all Feed calls followed by Finish equals
// sanitizeTallyXML of the concatenated input, however the input is split.
// It holds back only the bytes of an unfinished character or reference, and
// reads each byte of such a reference once, however many pieces it spans.
class StreamingSanitizer {
 public:
  // Cleans `chunk` and appends what is decided to `out`.
  void Feed(std::string_view chunk, std::string& out);
  // The input ended: appends the rest.
  void Finish(std::string& out);

 private:
  void Process(std::string_view chunk, bool final, std::string& out);

  std::string utf8_carry_;   // an unfinished UTF-8 sequence (at most 3 bytes)
  std::string stripped_;     // scratch: an undecided reference, then stripped bytes
  std::string joined_;       // scratch for a carry joined to the next chunk
  DigitRun pending_digits_;  // of the undecided reference that starts stripped_
};

}  // namespace fernwick::tally
