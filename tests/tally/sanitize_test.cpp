/*
 * Checks that reply bytes are cleaned into text an XML parser can take, first whole and then in
 * pieces. Tables of input and output fix what happens to ampersands, references, control bytes and
 * broken UTF-8, and smaller tests cover the helpers that read a reference and judge a code point.
 * The whole-input result is then the yardstick for StreamingSanitizer, which takes random pieces
 * through Feed and needs a closing Finish before its output is complete.
 */
#include "tally/sanitize.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace fernwick::tally {
namespace {

// Some literals below are split in two because a hex escape takes in all hex digits that follow
// it: "\xFFb" would be one escape, not 0xFF and a letter.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SanitizeTallyXML, CleansBytesAsSpecified) {
  // An ampersand stays only before a predefined name in exact case or a numeric reference to a
  // character XML allows; otherwise it becomes &amp; and the text after it is kept. So the
  // reference &#4; is escaped, while a raw 0x04 byte is dropped. Broken UTF-8 is replaced byte by
  // byte: the three bytes of an encoded surrogate give three U+FFFD. Dropped bytes do not break up
  // a reference, so "&#6", 0x04, "5;" comes out as &#65;.
  const Case cases[] = {
      {"bare ampersand", "a & b", "a &amp; b"},
      {"predefined stay", "&amp;&lt;&gt;&quot;&apos;", "&amp;&lt;&gt;&quot;&apos;"},
      {"predefined in other case", "&AMP;&Amp;", "&amp;AMP;&amp;Amp;"},
      {"undeclared named", "&nbsp;&copy;", "&amp;nbsp;&amp;copy;"},
      {"numeric A kept", "&#65;&#0065;&#x41;&#X41;", "&#65;&#0065;&#x41;&#X41;"},
      {"tab lf cr refs kept", "&#9;&#xA;&#13;", "&#9;&#xA;&#13;"},
      {"forbidden numeric refs", "&#4;&#0;&#xFFFE;&#xD800;&#x110000;",
       "&amp;#4;&amp;#0;&amp;#xFFFE;&amp;#xD800;&amp;#x110000;"},
      {"twenty digits", "&#00000000000000000065;", "&#00000000000000000065;"},
      {"twenty digit huge", "&#12345678901234567890;", "&amp;#12345678901234567890;"},
      {"empty digits", "&#;&#x;", "&amp;#;&amp;#x;"},
      {"no semicolon at end", "&#65", "&amp;#65"},
      {"space before semicolon", "&#65 ;", "&amp;#65 ;"},
      {"ampersand last", "x&", "x&amp;"},
      {"double ampersand", "&&amp;", "&amp;&amp;"},
      {"controls dropped", "<a>\x0C\x04</a>\t\n\r", "<a></a>\t\n\r"},
      {"lone 0xFF",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"U+FFFE dropped",
       "a\xEF\xBF\xBE"
       "b",
       "ab"},
      {"U+0080 and DEL kept", "\xC2\x80\x7F", "\xC2\x80\x7F"},
      {"markup and cdata too", "<a x=\"&\"><!-- & --><![CDATA[&]]></a>",
       "<a x=\"&amp;\"><!-- &amp; --><![CDATA[&amp;]]></a>"},
      {"stripping joins a reference",
       "&#6\x04"
       "5;",
       "&#65;"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeTallyXML(c.in), c.want) << c.name;
  }
}

TEST(SanitizeTallyXML, NulByteInTheMiddleIsDropped) {
  // The length is given because a string made from the bare literal would end at the NUL and hold
  // only "a".
  const std::string in("a\0b", 3);
  EXPECT_EQ(sanitizeTallyXML(in), "ab");
}

// The length runs from the ampersand through the semicolon, so "&#x41;rest" gives 6. Reading is
// separate from judging: &#4; and &#x110000; are found although XML forbids both characters.
TEST(ParseNumericEntity, ReadsLengthAndValue) {
  struct N {
    std::string in;
    bool found;
    std::size_t length;
    char32_t value;
  };
  const N cases[] = {
      {"&#65;", true, 5, 65}, {"&#x41;rest", true, 6, 0x41},
      {"&#4;", true, 4, 4},   {"&#x110000;", true, 10, 0x110000},
      {"&#", false, 0, 0},    {"&a;", false, 0, 0},
      {"&#65", false, 0, 0},  {"&#x;", false, 0, 0},
  };
  for (const N& c : cases) {
    const NumericEntity e = parseNumericEntity(c.in);
    EXPECT_EQ(e.found, c.found) << c.in;
    if (c.found) {
      EXPECT_EQ(e.length, c.length) << c.in;
      EXPECT_EQ(static_cast<unsigned>(e.value), static_cast<unsigned>(c.value)) << c.in;
    }
  }
  // Twenty nines exceed 64 bits; the value must not wrap round to a character that would pass as
  // valid.
  EXPECT_FALSE(isValidXMLChar(parseNumericEntity("&#99999999999999999999;").value));
  EXPECT_EQ(validEntityLen("&quot;x"), 6u);
  EXPECT_EQ(validEntityLen("&#4;"), 0u);
}

// The values sit on both sides of the edges of the allowed ranges, such as 0xD7FF and 0xD800 where
// the surrogates begin.
TEST(IsValidXMLChar, Bounds) {
  const std::pair<char32_t, bool> cases[] = {
      {0x8, false},    {0x9, true},     {0xB, false},    {0x1F, false},    {0x20, true},
      {0xD7FF, true},  {0xD800, false}, {0xDFFF, false}, {0xE000, true},   {0xFFFD, true},
      {0xFFFE, false}, {0xFFFF, false}, {0x10000, true}, {0x10FFFF, true}, {0x110000, false},
  };
  for (auto [c, want] : cases)
    EXPECT_EQ(isValidXMLChar(c), want) << std::hex << static_cast<unsigned>(c);
}

// However a reply is split, streaming gives the same bytes as cleaning it whole.
TEST(StreamingSanitizer, MatchesWholeCleaningForAnySplit) {
  const std::string samples[] = {
      "<a>&amp; &#65; &#x1F600; & &#4; \x05 \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF &#0000000000065;"
      " &#6\x04"
      "5; &am\x01p; &quot</a>",
      std::string(100, '&') + "&#x" + std::string(50, '0') + "41;",
      // Long numeric references whose verdict waits for their end, read on
      // across many pieces: valid, too large, cut by a space, a stripped
      // byte or an unfinished character, followed by another reference, and
      // one left open at the end of the input.
      "<a>&#" + std::string(3000, '0') + "65;&#X" + std::string(3000, '0') + "4a;</a>",
      "<a>&#" + std::string(3000, '9') + ";&#x" + std::string(3000, 'F') + ";</a>",
      "&#" + std::string(2000, '1') + " ;&#" + std::string(2000, '0') + "\x04" + "66;",
      "&#" + std::string(2000, '0') + "\xE2\x82\xAC;&#" + std::string(2000, '0') + "&#65;",
      "<a>&#x" + std::string(5000, '0'),
  };
  // The fixed seed repeats the same splits on every run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (const std::string& sample : samples) {
    const std::string want = sanitizeTallyXML(sample);
    for (int round = 0; round < 200; ++round) {
      StreamingSanitizer s;
      std::string got;
      std::size_t pos = 0;
      while (pos < sample.size()) {
        // Pieces of 1 to 7 bytes are shorter than many of the references, so cuts fall inside
        // references and multi-byte characters too. The minimum keeps the last piece within the
        // sample.
        const std::size_t n = std::min<std::size_t>(1 + rng() % 7, sample.size() - pos);
        s.Feed(std::string_view(sample).substr(pos, n), got);
        pos += n;
      }
      // A reference still open at the end, as in the last sample, can only be judged here.
      s.Finish(got);
      ASSERT_EQ(got, want) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace fernwick::tally
