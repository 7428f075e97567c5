#include "base/json_read.h"

#include <limits>
#include <sstream>

#include "base/ascii.h"

namespace fernwick::base {
namespace {

Error TypeError(std::string_view name, std::string_view want, const Json& got) {
  return Error(kInvalidInput, "json: cannot read " + std::string(got.type_name()) +
                                  " into field \"" + std::string(name) + "\" of type " +
                                  std::string(want));
}

Error ParseError(const Json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
    what.remove_prefix(close + 2);
  }
  return Error(kInvalidInput, "invalid JSON: " + std::string(what));
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // The parser reports its position only through an exception; it stays in here.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(ParseError(e));
  }
}

Result<Json> ParseJsonPrefix(std::string_view text) {
  try {
    // A stream read takes one value and stops after it.
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;
    return value;
  } catch (const Json::exception& e) {
    return Fail(ParseError(e));
  }
}

const Json* FindMember(const Json& object, std::string_view name) {
  auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

Status ReadString(const Json& object, std::string_view name, std::string& out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(name, "string", *v));
  out = v->get_ref<const std::string&>();
  return {};
}

Result<std::int64_t> AsInt(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return Fail(TypeError("value", "integer", value));
}

Status ReadInt(const Json& object, std::string_view name, std::int64_t& out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  auto i = AsInt(*v);
  if (!i) return Fail(TypeError(name, "integer", *v));
  out = *i;
  return {};
}

Status ReadInt(const Json& object, std::string_view name, int& out) {
  std::int64_t wide = out;
  if (auto s = ReadInt(object, name, wide); !s) return s;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail(
        Error(kInvalidInput, "json: number out of range for field \"" + std::string(name) + "\""));
  }
  out = static_cast<int>(wide);
  return {};
}

Status ReadBool(const Json& object, std::string_view name, bool& out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(TypeError(name, "boolean", *v));
  out = v->get<bool>();
  return {};
}

Status ReadStringMap(const Json& object, std::string_view name,
                     std::map<std::string, std::string>& out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return Fail(TypeError(name, "object", *v));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return Fail(TypeError(it.key(), "string", *it));
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

}  // namespace fernwick::base
