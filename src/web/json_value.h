// The objects the API assembles: a JSON value whose objects are maps, so
// their keys always come out in ascending byte order, and whose lists are
// vectors, so an empty list is written [] and never null. Written through
// base::JsonWriter (compact, HTML-safe escapes).
//
//   JsonObject o{{"error", "no such job"}, {"jobs", JsonArray{}}};
//   writeJSON(w, 200, o);   // {"error":"no such job","jobs":[]}\n
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace fernwick::web {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

class JsonValue {
 public:
  JsonValue() = default;  // null
  JsonValue(bool b) : kind_(Kind::kBool), bool_(b) {}
  JsonValue(int i) : kind_(Kind::kInt), int_(i) {}
  JsonValue(std::int64_t i) : kind_(Kind::kInt), int_(i) {}
  JsonValue(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}
  JsonValue(std::string_view s) : kind_(Kind::kString), string_(s) {}
  JsonValue(const char* s) : kind_(Kind::kString), string_(s) {}
  JsonValue(JsonArray a) : kind_(Kind::kArray), array_(std::move(a)) {}
  JsonValue(JsonObject o) : kind_(Kind::kObject), object_(std::move(o)) {}

  void WriteTo(base::JsonWriter& w) const;

  // nullptr unless the value is an object / a list.
  const JsonObject* AsObject() const { return kind_ == Kind::kObject ? &object_ : nullptr; }
  const JsonArray* AsArray() const { return kind_ == Kind::kArray ? &array_ : nullptr; }

 private:
  enum class Kind { kNull, kBool, kInt, kString, kArray, kObject };
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::string string_;
  JsonArray array_;
  JsonObject object_;
};

// The compact JSON text of `value`, without a line feed.
std::string ToJson(const JsonValue& value);

}  // namespace fernwick::web
