// The one JSON reading layer: lenient about broken text, strict about types.
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace fernwick::base {
namespace {

// U+FFFD in UTF-8. The cases below count how many of these each kind of damage yields.
constexpr char kFffd[] = "\xef\xbf\xbd";

TEST(JsonReadTest, BrokenTextInsideStringsReadsAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;  // the inside of a JSON string, as written in the file
    std::string want;
  };
  const std::string f = kFffd;
  // An unpaired surrogate escape yields one replacement, while invalid UTF-8 yields one for each
  // byte: the three bytes of an encoded surrogate give three, the two of a cut sequence give two.
  // With two highs before a low, only the first high is replaced; the second pairs with the low to
  // give U+1F600. An escaped backslash followed by ud800 is plain text and must not be taken for a
  // surrogate.
  const Case cases[] = {
      {"Latin-1 byte", "Caf\xe9", "Caf" + f},
      {"lone high surrogate", R"(a\ud800b)", "a" + f + "b"},
      {"lone low surrogate", R"(\udc00)", f},
      {"high surrogate before a non-surrogate escape", R"(\ud800\u0041)", f + "A"},
      {"two highs before a low", R"(\ud800\ud83d\ude00)", f + "\xf0\x9f\x98\x80"},
      {"proper pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {"surrogate escape at the end", R"(x\udBFF)", "x" + f},
      {"encoded surrogate", "\xed\xa0\x80", f + f + f},
      {"cut sequence", "\xe2\x82", f + f},
      {"escaped backslash before u", R"(\\ud800)", "\\ud800"},
      {"valid text", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text serves as name and as value, so the repair has to reach both.
    auto doc = ParseJson("{\"" + c.text + "\":\"" + c.text + "\"}");
    ASSERT_TRUE(doc) << doc.error().Message();
    ASSERT_EQ(doc->size(), 1u);
    EXPECT_EQ(doc->begin().key(), c.want);
    EXPECT_EQ(doc->begin()->get<std::string>(), c.want);
  }
}

TEST(JsonReadTest, RepairLeavesCleanTextAloneAndMalformedTextMalformed) {
  std::string storage;
  const std::string clean = R"({"a":"\u00e9\ud83d\ude00","b":[1,null]})";
  // Equal data pointers show that the result is a view of the input itself and that storage was
  // not needed.
  EXPECT_EQ(RepairJsonText(clean, storage).data(), clean.data());  // no copy
  // Repair covers broken characters inside strings only. A stray 0xff between tokens, a raw
  // control character in a string and an unknown escape all remain parse errors.
  for (const char* bad : {"{\"a\":\xff}", "\xff", "{\"a\":\"x\x01\"}", "{\"a\":\"\\x\"}"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
}

TEST(JsonReadTest, NullsRepeatsAndSixtyFourBitIntegers) {
  auto doc = ParseJson(R"({"n":1,"n":2,"big":4294976296,"neg":-9223372036854775808,
    "max":9223372036854775807,"tags":{"a":null,"b":"B","b":"C"},"s":null})");
  ASSERT_TRUE(doc) << doc.error().Message();
  std::int64_t n = 0, big = 0, neg = 0, max = 0;
  ASSERT_TRUE(ReadInt(*doc, "n", n));
  ASSERT_TRUE(ReadInt(*doc, "big", big));
  ASSERT_TRUE(ReadInt(*doc, "neg", neg));
  ASSERT_TRUE(ReadInt(*doc, "max", max));
  EXPECT_EQ(n, 2);  // the later of two equal keys
  EXPECT_EQ(big, 4294976296);
  EXPECT_EQ(neg, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(max, std::numeric_limits<std::int64_t>::max());
  // A null inside the map overwrites "old" with an empty string, whereas the null member "s" below
  // leaves its target as it was.
  std::map<std::string, std::string> tags{{"a", "old"}};
  ASSERT_TRUE(ReadStringMap(*doc, "tags", tags));
  EXPECT_EQ(tags, (std::map<std::string, std::string>{{"a", ""}, {"b", "C"}}));
  std::string s = "kept";
  ASSERT_TRUE(ReadString(*doc, "s", s));
  EXPECT_EQ(s, "kept");

  // Types stay strict: these are errors the caller sees.
  for (const char* text : {R"({"v":9223372036854775808})", R"({"v":1.0})", R"({"v":"1"})",
                           R"({"v":true})", R"({"v":1e3})"}) {
    // Parsing succeeds for each of these; it is the typed read that refuses. The first value is
    // one above the 64-bit maximum, and 1.0 and 1e3 are refused for their form although they are
    // whole numbers.
    auto d = ParseJson(text);
    ASSERT_TRUE(d) << text;
    std::int64_t v = 7;
    EXPECT_FALSE(ReadInt(*d, "v", v)) << text;
  }
  // 4294976296 is 2^32 + 9000, so cutting it to 32 bits would silently give 9000. The read has to
  // fail instead.
  int narrow = 0;
  EXPECT_FALSE(ReadInt(*doc, "big", narrow));
}

// One number beyond a double must not make the whole file unreadable: it
// costs its own member and nothing else.
TEST(JsonReadTest, NumbersBeyondADoubleCostOnlyTheirOwnMember) {
  // Four hundred digits are far beyond the largest double, about 1.8e308, without any exponent
  // being written.
  const std::string nines(400, '9');
  struct Case {
    std::string number;
    std::optional<std::int64_t> lenient;  // what ReadLenientInt gives; nullopt: an error
  };
  // Whatever is too large for a signed 64-bit integer reads leniently as 0, even when a double can
  // hold it, as with 1e308, or an unsigned integer can, as with 18446744073709551615. Size depends
  // on digits and exponent together: 0.001e312 is 1e309 and too large. A fraction such as 1.5, the
  // tiny 1e-400 and 0e99999 are not oversized, so they stay errors.
  const Case cases[] = {
      {"1e400", 0},
      {"-1e400", 0},
      {"1.8e308", 0},
      {"0.001e312", 0},
      {nines, 0},
      {"-" + nines + ".5e10", 0},
      {"99999999999999999999", 0},
      {"18446744073709551615", 0},
      {"1e20", 0},
      {"1E+999999999999999999999", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"42", 42},
      {"1.5", std::nullopt},
      {"1e308", 0},
      {"1e-400", std::nullopt},
      {"0e99999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The number stands as a member, inside an array and as "v", so each position is covered. The
    // string "1e400" must come through untouched, and "after" shows that reading went on past the
    // numbers.
    const std::string text = R"({"note":)" + c.number + R"(,"list":[)" + c.number + R"(],"v":)" +
                             c.number + R"(,"s":"1e400","after":"kept"})";
    auto doc = ParseJson(text);
    ASSERT_TRUE(doc) << doc.error().Message();
    std::string after;
    ASSERT_TRUE(ReadString(*doc, "after", after));
    EXPECT_EQ(after, "kept");
    EXPECT_EQ((*doc)["s"], "1e400");
    EXPECT_TRUE(std::isfinite((*doc)["v"].get<double>()));
    std::int64_t v = 7;
    const Status s = ReadLenientInt(*doc, "v", v);
    EXPECT_EQ(s.has_value(), c.lenient.has_value()) << (s ? "" : s.error().Message());
    if (c.lenient) {
      EXPECT_EQ(v, *c.lenient);
    }
    std::int64_t strict = 7;
    // Cases whose lenient result is 0 all hold numbers out of range, so the strict read must
    // refuse them too. Only 42 and the two 64-bit limits skip this check.
    if (!c.lenient || *c.lenient == 0) {
      EXPECT_FALSE(ReadInt(*doc, "v", strict));  // requests still get an error
    }
  }
  // The prefix parser stops after the first value and ignores the rest. An oversized negative
  // number becomes the lowest finite double, so its sign survives.
  auto prefix = ParseJsonPrefix(R"({"v":-1e400} and then anything)");
  ASSERT_TRUE(prefix) << prefix.error().Message();
  EXPECT_EQ((*prefix)["v"].get<double>(), -std::numeric_limits<double>::max());
  // Malformed numbers stay malformed.
  for (const char* bad : {"{\"v\":1e}", "{\"v\":-}", "{\"v\":1.e400}", "{\"v\":--1e400}"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
}

TEST(JsonReadTest, OfNamesThatDifferOnlyInCaseTheLastInTheDocumentWins) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An exact match gets no preference: with "label" first and "LABEL" second, reading "label"
  // gives "second". Position decides even when one spelling occurs twice, as in a, b, c, where the
  // third member wins.
  const Case cases[] = {
      {R"({"LABEL":"first","Label":"second"})", "second"},
      {R"({"Label":"first","LABEL":"second"})", "second"},
      {R"({"label":"first","LABEL":"second"})", "second"},
      {R"({"LABEL":"first","label":"second"})", "second"},
      {R"({"label":"a","LABEL":"b","label":"c"})", "c"},
      {R"({"LABEL":"a","label":"b","LABEL":"c","x":1})", "c"},
      {R"({"label":"only"})", "only"},
  };
  for (const Case& c : cases) {
    // Both entry points must settle the names alike.
    for (auto parse : {ParseJson, ParseJsonPrefix}) {
      auto doc = parse(c.text);
      ASSERT_TRUE(doc) << c.text;
      std::string label;
      ASSERT_TRUE(ReadString(*doc, "label", label));
      EXPECT_EQ(label, c.want) << c.text;
    }
  }
  // Names inside a map are data: their case variants are all kept.
  auto doc = ParseJson(R"({"tags":{"b":"1","Amount":"A","amount":"a","b":"2"}})");
  ASSERT_TRUE(doc);
  std::map<std::string, std::string> tags;
  ASSERT_TRUE(ReadStringMap(*doc, "tags", tags));
  EXPECT_EQ(tags,
            (std::map<std::string, std::string>{{"Amount", "A"}, {"amount", "a"}, {"b", "2"}}));
}

}  // namespace
}  // namespace fernwick::base
