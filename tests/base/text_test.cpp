// Message formatting, quoting, Base64 and dates.
#include <gtest/gtest.h>

#include <limits>

#include "base/base64.h"
#include "base/dates.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/space.h"

namespace fernwick::base {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Acme", R"("Acme")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\x07", R"("a\tb\nc\a")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\u00e9 \u20b9", "\"caf\u00e9 \u20b9\""},
      {"\u00a0\u2028\ufeff", R"("\u00a0\u2028\ufeff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(SpaceTest, UnicodeWhiteSpaceAtTheEnds) {
  EXPECT_EQ(TrimSpace("\u2028 a b \u0085"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0\t x \xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\v\f"), "");
  // A lone 0xA0 byte is not U+00A0, which takes two bytes in UTF-8, so nothing is trimmed here.
  EXPECT_EQ(TrimSpace("\xff a \xa0"), "\xff a \xa0");
  EXPECT_EQ(TrimSpace("\r\n \u00e9x \u00a0\n"), "\u00e9x");
  EXPECT_EQ(TrimSpace(" a\x85"), "a\x85");  // a lone byte 0x85 is not U+0085
  EXPECT_TRUE(StartsWithSpace("\u3000x"));
  EXPECT_TRUE(StartsWithSpace("\tx"));
  EXPECT_FALSE(StartsWithSpace("x "));
  EXPECT_FALSE(StartsWithSpace("\u200bx"));  // zero width space is not white space
  EXPECT_FALSE(StartsWithSpace(""));
}

TEST(SprintfTest, Verbs) {
  Error err = Error::Wrap("fetch from Tally", Error("boom"));
  std::vector<std::string> open = {"A", "B c"};
  std::vector<std::string> none;
  EXPECT_EQ(Sprintf("sync[%s]: %v", "k", err), "sync[k]: fetch from Tally: boom");
  // Integers of different widths and signs share %d, and %v picks the form from the argument's
  // type.
  EXPECT_EQ(Sprintf("%d of %d, %v %v", 3, -4L, true, 7u), "3 of -4, true 7");
  EXPECT_EQ(Sprintf("job %q", "a\"b"), R"(job "a\"b")");
  EXPECT_EQ(Sprintf("open: %v / %v", open, none), "open: [A B c] / []");
  // A verb without an argument leaves a marker in the output instead of failing.
  EXPECT_EQ(Sprintf("100%% %s"), "100% %!s(MISSING)");
}

TEST(Base64UrlTest, RoundTripsWithoutPadding) {
  const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xfe"};
  // The last input yields the six-bit values 62, 63, 63, 62, which exercises both characters that
  // differ from standard Base64.
  const std::string want[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy", "-__-"};
  for (size_t i = 0; i < std::size(inputs); ++i) {
    EXPECT_EQ(Base64UrlEncode(inputs[i]), want[i]);
    EXPECT_EQ(Base64UrlDecode(want[i]), inputs[i]);
  }
  // "Zg" encodes "f". "Zh" carries the same eight bits but has a nonzero leftover bit, so the
  // strict decoder refuses it and each byte string keeps a single accepted spelling.
  for (std::string bad : {"Zg==", "Z", "a+b/", "Zh"})
    EXPECT_EQ(Base64UrlDecode(bad), std::nullopt) << bad;
}

TEST(Base64UrlTest, LenientDecodeIgnoresLeftoverBitsAndNamesTheBadByte) {
  EXPECT_EQ(Base64UrlDecodeLenient("Zh"), "f");
  EXPECT_EQ(Base64UrlDecodeLenient("Zm9"), "fo");
  struct Case {
    std::string text;
    std::size_t offset;
  };
  // For a character outside the alphabet the offset is its own position. For a single character
  // left over it is where the incomplete group starts: 0 for "Z", 4 for "Zm9vY".
  for (const Case& c :
       {Case{"Zg==", 2}, Case{"Z", 0}, Case{"a+b/", 1}, Case{"Zm9vY", 4}, Case{"Zm9v Y", 4}}) {
    const auto got = Base64UrlDecodeLenient(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.offset) << c.text;
  }
}

TEST(DatesTest, UtcCalendar) {
  using namespace std::chrono;
  // 2 March 2024 (a leap year) 23:30:59.7 UTC.
  const auto t = sys_days(year(2024) / 3 / 2) + hours(23) + minutes(30) + milliseconds(59700);
  EXPECT_EQ(UtcDate(t), "20240302");
  EXPECT_EQ(UtcDateDaysBefore(t, 3), "20240228");
  EXPECT_EQ(UtcDateDaysBefore(t, 2), "20240229");
  // Ten years back spans three leap days (2016, 2020, 2024), so 2 March 2014 is 3653 days before
  // and 3650 days lands on 5 March.
  EXPECT_EQ(UtcDateDaysBefore(t, 3650), "20140305");
  // The 0.7 second is dropped, not rounded up to the next minute.
  EXPECT_EQ(Rfc3339Utc(t), "2024-03-02T23:30:59Z");
  EXPECT_EQ(UtcDate(t + minutes(60)), "20240303");
  // Settings of any 64-bit size stop at the calendar's ends instead of overflowing.
  EXPECT_EQ(UtcDateDaysBefore(t, 4294976296), "00010101");
  EXPECT_EQ(UtcDateDaysBefore(t, std::numeric_limits<std::int64_t>::max()), "00010101");
  // A negative count moves forward in time. The minimum has no positive counterpart in 64 bits, so
  // simply negating it would overflow.
  EXPECT_EQ(UtcDateDaysBefore(t, std::numeric_limits<std::int64_t>::min()), "99991231");
}

TEST(DatesTest, ParseAndFormatDay) {
  using namespace std::chrono;
  EXPECT_EQ(ParseDay("20240229"), sys_days(year(2024) / February / 29));
  EXPECT_EQ(FormatDay(sys_days(year(2024) / April / 1)), "20240401");
  EXPECT_EQ(FormatDay(*ParseDay("00010101")), "00010101");
  // Exactly eight digits forming a real date are required: 2023 has no 29 February, and there is
  // no month 13.
  for (const char* bad :
       {"20230229", "20241301", "2024041", "202404011", "2024-4-1", "2024040x", ""}) {
    EXPECT_FALSE(ParseDay(bad).has_value()) << bad;
  }
}

TEST(DatesTest, SaturatingMinutes) {
  using namespace std::chrono;
  EXPECT_EQ(SaturatingMinutes(15), minutes(15));
  EXPECT_EQ(SaturatingMinutes(0), nanoseconds(0));
  EXPECT_EQ(SaturatingMinutes(-5), nanoseconds(0));
  // The cap must stay below the 64-bit nanosecond limit by enough that a clock reading can still
  // be added.
  const nanoseconds huge = SaturatingMinutes(std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(huge, hours(24 * 365 * 100));
  EXPECT_GT(steady_clock::now() + huge, steady_clock::now());  // no overflow when added
}

}  // namespace
}  // namespace fernwick::base
