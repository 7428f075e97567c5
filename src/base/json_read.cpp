#include "base/json_read.h"

#include <limits>
#include <sstream>

#include "base/ascii.h"
#include "base/utf8.h"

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at text[pos], or -1 when there is none.
long EscapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) return -1;
    unit = unit << 4 | v;
  }
  return unit;
}

// Walks `text` and reports each stretch of a string that must be replaced:
// `fix(begin, length, replacement)`. Stops early when `fix` returns false.
template <class Fix>
void ScanStrings(std::string_view text, Fix fix) {
  static constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool in_string = false;
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      const long unit = EscapedUnit(text, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i += unit < 0 ? 2 : 6;  // another escape: the parser judges it
        continue;
      }
      const long low = EscapedUnit(text, i + 6);
      if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a proper pair
        continue;
      }
      if (!fix(i, 6, std::string_view("\\ufffd"))) return;
      i += 6;
    } else if (c < 0x80) {
      ++i;
    } else {
      const DecodedRune d = DecodeRune(text, i);
      if (!d.valid && !fix(i, 1, kReplacementUtf8)) return;
      i += d.size;
    }
  }
}

}  // namespace

std::string_view RepairJsonText(std::string_view text, std::string& storage) {
  bool clean = true;
  ScanStrings(text, [&](std::size_t, std::size_t, std::string_view) { return clean = false; });
  if (clean) return text;
  storage.clear();
  storage.reserve(text.size() + text.size() / 8);
  std::size_t copied = 0;
  ScanStrings(text, [&](std::size_t at, std::size_t length, std::string_view replacement) {
    storage.append(text, copied, at - copied);
    storage.append(replacement);
    copied = at + length;
    return true;
  });
  storage.append(text, copied);
  return storage;
}

Result<Json> ParseJson(std::string_view text) {
  std::string repaired;
  text = RepairJsonText(text, repaired);
  // The parser reports its position only through an exception; it stays in here.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(ParseError(e));
  }
}

Result<Json> ParseJsonPrefix(std::string_view text) {
  std::string repaired;
  text = RepairJsonText(text, repaired);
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
    if (it->is_null()) {
      out[it.key()].clear();
      continue;
    }
    if (!it->is_string()) return Fail(TypeError(it.key(), "string", *it));
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

}  // namespace fernwick::base
