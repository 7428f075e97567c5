// The one JSON writer of the system. It produces the exact bytes every file
// and body of ours uses:
//  - compact, or indented by two spaces per level with ": " after keys
//    (an empty object or array stays "{}" / "[]");
//  - members in the order the caller writes them (write maps in ascending
//    byte order, which iterating a std::map<std::string, ...> gives);
//  - strings escaped HTML-safe: \" \\ \b \f \n \r \t, other controls as
//    \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029,
//    and each byte that is not valid UTF-8 as \ufffd.
// No trailing line feed is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::base {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };

  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // Inside an object: the next member's name. The value follows with one of
  // the value calls below (or Begin*).
  void Key(std::string_view name);

  void String(std::string_view value);
  void Int(std::int64_t value);
  void Bool(bool value);
  void Null();

  // Copies already-encoded JSON as one value (for example a compact record
  // written by its own MarshalJSON). Only valid in compact style.
  void Raw(std::string_view json);

 private:
  void BeforeValue();
  void Close(char bracket);
  void NewLine();

  struct Level {
    bool empty = true;
  };
  std::string& out_;
  Style style_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace fernwick::base
