/*
 * Turns a JsonValue tree into text. WriteTo walks the tree depth first and recurses into lists and
 * objects, so nesting depth costs stack; ToJson runs that walk into a fresh string, which the
 * writer fills by reference.
 */
#include "web/json_value.h"

namespace fernwick::web {

void JsonValue::WriteTo(base::JsonWriter& w) const {
  switch (kind_) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kBool:
      w.Bool(bool_);
      break;
    case Kind::kInt:
      w.Int(int_);
      break;
    case Kind::kString:
      w.String(string_);
      break;
    case Kind::kArray:
      w.BeginArray();
      for (const JsonValue& v : array_) v.WriteTo(w);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [k, v] : object_) {
        w.Key(k);
        v.WriteTo(w);
      }
      w.EndObject();
      break;
  }
}

std::string ToJson(const JsonValue& value) {
  std::string out;
  base::JsonWriter w(out);
  value.WriteTo(w);
  return out;
}

}  // namespace fernwick::web
