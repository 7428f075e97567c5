/*
 * Reads JSON text into documents and takes typed fields out of them. The text first goes through
 * RepairJsonText, then the parser's events drive DocumentBuilder, which holds a stack of the
 * containers still open. The Read functions look members up through FindMember, ignoring ASCII
 * case. Apart from ReadStringMap, which clears its map on null, they succeed and keep `out` as it
 * was when the member is absent or null, so a caller puts its default there first.
 */
#include "base/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace fernwick::base {
namespace {

Error TypeError(std::string_view name, std::string_view want, const Json& got) {
  return Error(kInvalidInput, "json: cannot read " + std::string(got.type_name()) +
                                  " into field \"" + std::string(name) + "\" of type " +
                                  std::string(want));
}

// Drops the library's own prefix, such as "[json.exception.parse_error.101] ", so that people see
// only the description.
Error ParseError(std::string_view what) {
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
  // ScanText also asks about the position just after an escape, which may be the end of the text;
  // the length test answers that with -1 before any character is read.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) return -1;
    unit = unit << 4 | v;
  }
  return unit;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed number token at text[pos] and whether its
// value lies beyond the range of a double; length 0 when the token is
// malformed (the parser then reports it).
struct NumberToken {
  std::size_t length = 0;
  bool overflows = false;
};

// Judges the size from the place of the first nonzero digit, mostly without converting. 250e307
// has that digit at 10^2, and 2 + 307 = 309 is above 308, so it overflows. 0.0025e310 gives -3 +
// 310 = 307 and fits. Only a result of exactly 308 needs the real conversion.
NumberToken ScanNumber(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = pos;
  if (p[i] == '-') ++i;
  const std::size_t int_begin = i;
  while (i < n && IsDigit(p[i])) ++i;
  const std::size_t int_end = i;
  if (int_end == int_begin) return {};
  std::size_t frac_begin = i, frac_end = i;
  if (i < n && p[i] == '.') {
    frac_begin = frac_end = ++i;
    while (frac_end < n && IsDigit(p[frac_end])) ++frac_end;
    if (frac_end == frac_begin) return {};
    i = frac_end;
  }
  long exponent = 0;
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    const std::size_t exp_begin = i;
    for (; i < n && IsDigit(p[i]); ++i) {
      // The cap keeps a long run of exponent digits from overflowing long; a million is already
      // far beyond what a double can hold.
      exponent = std::min(exponent * 10 + (p[i] - '0'), 1'000'000L);
    }
    if (i == exp_begin) return {};
    if (negative) exponent = -exponent;
  }
  // The power of ten of the first significant digit, exponent included.
  long magnitude = 0;
  bool zero = true;
  for (std::size_t k = int_begin; k < int_end && zero; ++k) {
    if (p[k] != '0') {
      zero = false;
      magnitude = static_cast<long>(int_end - k) - 1;
    }
  }
  for (std::size_t k = frac_begin; k < frac_end && zero; ++k) {
    if (p[k] != '0') {
      zero = false;
      magnitude = -static_cast<long>(k - frac_begin + 1);
    }
  }
  NumberToken token{i - pos, false};
  // Zero has no significant digit, so 0e999 is in range whatever its exponent.
  if (zero) return token;
  magnitude += exponent;
  if (magnitude > std::numeric_limits<double>::max_exponent10) {
    token.overflows = true;
  } else if (magnitude == std::numeric_limits<double>::max_exponent10) {
    double value = 0;  // around 1.8e308: let the conversion decide
    token.overflows = std::from_chars(text.data() + pos, text.data() + i, value).ec ==
                      std::errc::result_out_of_range;
  }
  return token;
}

// Walks `text` and reports each stretch that must be replaced:
// `fix(begin, length, replacement)`. Stops early when `fix` returns false.
template <class Fix>
void ScanText(std::string_view text, Fix fix) {
  static constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
  // The largest finite doubles: a number out of range becomes the nearest value that the parser
  // accepts, with its sign kept.
  static constexpr std::string_view kLargest = "1.7976931348623157e308";
  static constexpr std::string_view kLargestNegative = "-1.7976931348623157e308";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool in_string = false;
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (!in_string) {
      if (c == '-' || IsDigit(c)) {
        const NumberToken number = ScanNumber(text, i);
        if (number.overflows && !fix(i, number.length, c == '-' ? kLargestNegative : kLargest)) {
          return;
        }
        // A malformed number has length 0; stepping over at least one byte keeps the loop moving.
        i += std::max<std::size_t>(number.length, 1);
        continue;
      }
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

// Builds the document from the parser's events. Members keep their
// document order, which decides between names that differ only in case; a
// name repeated exactly keeps its last value, in the last one's place.
class DocumentBuilder {
 public:
  bool null() { return Add(Json(nullptr)); }
  bool boolean(bool b) { return Add(Json(b)); }
  bool number_integer(Json::number_integer_t i) { return Add(Json(i)); }
  bool number_unsigned(Json::number_unsigned_t u) { return Add(Json(u)); }
  bool number_float(Json::number_float_t f, const Json::string_t&) { return Add(Json(f)); }
  bool string(Json::string_t& s) { return Add(Json(std::move(s))); }
  bool binary(Json::binary_t& b) { return Add(Json::binary(std::move(b))); }

  bool start_object(std::size_t) {
    open_.emplace_back().object = true;
    return true;
  }
  bool key(Json::string_t& name) {
    // Kept in the object's own entry on the stack, so a nested container opened for this name
    // cannot disturb it before its end calls Add.
    open_.back().key = std::move(name);
    return true;
  }
  bool end_object() {
    // Popped before Add runs, because Add attaches the value to whatever is on top, which must now
    // be the parent.
    Open done = std::move(open_.back());
    open_.pop_back();
    return Add(done.FinishObject());
  }
  bool start_array(std::size_t) {
    open_.emplace_back().array = Json::array();
    return true;
  }
  bool end_array() {
    Json done = std::move(open_.back().array);
    open_.pop_back();
    return Add(std::move(done));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Copied because Parse builds its error after the parser has returned. The false result is
    // what stops the parse.
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Member {
    std::string name;
    Json value;
    // Becomes false once the same name comes again. The member is marked rather than erased, so
    // the positions held in index stay right.
    bool live = true;
  };
  // An array or object whose end has not been read yet.
  struct Open {
    bool object = false;
    Json array;
    std::vector<Member> members;
    std::unordered_map<std::string, std::size_t> index;  // name -> its live member
    std::string key;                                     // of the value to come

    void Put(Json value) {
      // For {"a":1,"b":2,"a":3} the second "a" finds position 0, marks that member dead and points
      // the index at 2, so the object ends up as b, a with a = 3. try_emplace copies key, which is
      // why it can still be moved into the member below.
      auto [it, added] = index.try_emplace(key, members.size());
      if (!added) {
        members[it->second].live = false;
        it->second = members.size();
      }
      members.push_back({std::move(key), std::move(value)});
    }
    Json FinishObject() {
      Json out(Json::value_t::object);
      // Straight into the map's list: its own insertion would search it
      // first, and each name here is known to be unique.
      auto& list = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      // index has one entry for each distinct name, which is exactly the number of live members.
      list.reserve(index.size());
      for (Member& m : members) {
        if (m.live) list.emplace_back(std::move(m.name), std::move(m.value));
      }
      return out;
    }
  };

  // Puts a finished value where it belongs: at the root when nothing is open, under the pending
  // key in an object, or at the end of an array. The constant true tells the parser to go on.
  bool Add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().object) {
      open_.back().Put(std::move(value));
    } else {
      open_.back().array.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Open> open_;
  Json root_;
  std::string error_;
};

Result<Json> Parse(std::string_view text, bool whole) {
  // Must live until the parse ends, since text may be a view into it after the next line.
  std::string repaired;
  text = RepairJsonText(text, repaired);
  DocumentBuilder builder;
  // Not strict: the parser stops after the first value, and the check for
  // trailing text is ours.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/whole, /*ignore_comments=*/false);
  if (!ok) return Fail(ParseError(builder.error()));
  return std::move(builder.root());
}

}  // namespace

// The first pass only looks, and its callback returns false to stop at the first stretch to
// replace, so text that needs no repair is returned without a copy. The result views either `text`
// or `storage`, and whichever it is must outlive it.
std::string_view RepairJsonText(std::string_view text, std::string& storage) {
  bool clean = true;
  ScanText(text, [&](std::size_t, std::size_t, std::string_view) { return clean = false; });
  if (clean) return text;
  storage.clear();
  storage.reserve(text.size() + text.size() / 8);
  // The end of the input dealt with so far. In [1e400] the fix is at 1 with length 5: "[" is
  // copied, the replacement follows, copied becomes 6, and the final append adds "]".
  std::size_t copied = 0;
  ScanText(text, [&](std::size_t at, std::size_t length, std::string_view replacement) {
    storage.append(text, copied, at - copied);
    storage.append(replacement);
    copied = at + length;
    return true;
  });
  storage.append(text, copied);
  return storage;
}

// With `whole` set, anything but white space after the value is an error.
Result<Json> ParseJson(std::string_view text) { return Parse(text, /*whole=*/true); }

// Reading stops after the first value, so "{} x" gives the empty object.
Result<Json> ParseJsonPrefix(std::string_view text) { return Parse(text, /*whole=*/false); }

const Json* FindMember(const Json& object, std::string_view name) {
  // `object` must be a JSON object; get_ref throws for any other type.
  const auto& members = object.get_ref<const Json::object_t&>();
  // Searches from the back so that the last of several names differing only in case wins:
  // {"Name":1,"name":2} gives 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (EqualFoldAscii(it->first, name)) return &it->second;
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
  // The library counts unsigned numbers as integers too, hence the second test; they need the
  // range check below. A float is refused even when whole, such as 1.0.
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

Status ReadLenientInt(const Json& object, std::string_view name, std::int64_t& out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (auto i = AsInt(*v)) {
    out = *i;
    return {};
  }
  // Beyond the range of int64 (what is not an integer stays an error).
  const bool unsigned_over = v->is_number_unsigned();
  // An integer too long for 64 bits is parsed as a float, so it arrives here. 1e30 is taken as out
  // of range and gives 0, while 1.5 remains a type error. The negated comparison also holds for
  // NaN.
  const bool float_over = v->is_number_float() && !(std::abs(v->get<double>()) < 0x1p63);
  if (!unsigned_over && !float_over) return Fail(TypeError(name, "integer", *v));
  out = 0;
  return {};
}

Status ReadInt(const Json& object, std::string_view name, int& out) {
  // Starts from the current value, so that an absent or null member passes the range check and
  // writes back what was there.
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
    // An explicit null empties the map, whereas an absent member leaves it alone.
    out.clear();
    return {};
  }
  if (!v->is_object()) return Fail(TypeError(name, "object", *v));
  // Entries are merged into `out`: the same key is overwritten and other keys stay. When a value
  // has the wrong type, those read before it have already been stored.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // A null value still creates its key, with an empty string.
      out[it.key()].clear();
      continue;
    }
    if (!it->is_string()) return Fail(TypeError(it.key(), "string", *it));
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

}  // namespace fernwick::base
