/*
 * Compares generated JSON with the expected text byte for byte. The string escaper is tested alone
 * first, then the writer, which appends to a string owned by the test as calls arrive in document
 * order: a container is opened, each member's key comes before its value, and the container is
 * closed. The writer places commas and line breaks itself, according to its style.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace fernwick::base {
namespace {

TEST(JsonStringTest, EscapesLikeTheSystemsFiles) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<x>&b", R"("a\u003cx\u003e\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\u00e9 \u20b9 \U0001F600", "\"caf\u00e9 \u20b9 \U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                    // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // Plain text is taken eight bytes at a time: the same anywhere in a word.
    const std::string inner = c.want.substr(1, c.want.size() - 2);
    // Zero to nine letters in front move the input through every offset of an eight-byte word and
    // into the next one; the letters behind vary what shares its last word.
    for (std::size_t before = 0; before < 10; ++before) {
      for (std::size_t after = 0; after < 10; ++after) {
        const std::string a(before, 'a'), z(after, 'z');
        out.clear();
        AppendJsonString(out, a + c.in + z);
        EXPECT_EQ(out, '"' + a + inner + z + '"') << before << " + " << c.in << " + " << after;
      }
    }
  }
}

TEST(JsonWriterTest, IndentedMatchesTheFileLayout) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::kIndented);
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("n");
  w.Int(-3);
  w.Key("empty");
  // An empty object or array closes on the same line, with no line break between its brackets.
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("none");
  w.Null();
  w.Key("ok");
  w.Bool(true);
  w.Key("nothing");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"n\": -3,\n"
            "      \"empty\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"none\": null,\n"
            "  \"ok\": true,\n"
            "  \"nothing\": []\n"
            "}");
}

TEST(JsonWriterTest, CompactHasNoSpaces) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.BeginObject();
  w.Key("a");
  w.String("x");
  w.Key("b");
  w.Int(2);
  w.EndObject();
  // Raw text goes in unchanged as the next array element, and the writer still supplies the comma
  // before it.
  w.Raw(R"({"c":"d"})");
  w.EndArray();
  EXPECT_EQ(out, R"([{"a":"x","b":2},{"c":"d"}])");
}

}  // namespace
}  // namespace fernwick::base
