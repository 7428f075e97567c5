// Reading JSON documents of ours and of our peers, with one set of rules:
// member names match without regard to ASCII letter case, and of several
// members that match, the last in the document wins ("LABEL" then "Label"
// gives the second); unknown members are ignored, absent or null members
// leave the caller's default in place, and a value of the wrong type is an
// error (a quoted number or a fraction where an integer is expected).
//
// Texts are taken as leniently as a file typed in a plain editor needs:
// inside strings, a byte that is not valid UTF-8 reads as U+FFFD and so does
// a \u escape of a lone surrogate; a number too large for a double (1e400)
// reads as the largest double of its sign, so it costs at most its own
// member; integers are 64-bit; a null inside a map of strings reads as "".
// Objects keep their members in document order; a name repeated exactly
// keeps only its last member, in the last one's place.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fernwick::base {

using Json = nlohmann::ordered_json;

// Parses one JSON document; trailing non-space text is an error.
Result<Json> ParseJson(std::string_view text);

// Parses the one JSON value at the start of `text` (after white space) and
// ignores whatever follows it, as a request body is read.
Result<Json> ParseJsonPrefix(std::string_view text);

// `text` made readable as described above: inside strings, each byte that
// is not valid UTF-8 becomes U+FFFD and each \u escape of a surrogate that
// is not part of a pair becomes \ufffd; outside them, each well-formed
// number beyond the range of a double becomes the largest double of its
// sign. Nothing else changes, so malformed text stays malformed. Gives
// `text` itself when nothing needs changing, else a view of `storage`. For
// readers that parse on their own.
std::string_view RepairJsonText(std::string_view text, std::string& storage);

// The member of `object` whose name equals `name` without regard to ASCII
// letter case, the last such in the document; nullptr when there is none.
// REQUIRES: object is an object.
const Json* FindMember(const Json& object, std::string_view name);

// Each Read* leaves `out` unchanged when the member is absent or null.
Status ReadString(const Json& object, std::string_view name, std::string& out);
Status ReadInt(const Json& object, std::string_view name, std::int64_t& out);
// As ReadInt, for the files we keep: a number beyond the 64-bit range
// (1e400, twenty nines) sets `out` to 0, the field's zero value, instead of
// failing, so one odd number costs only its own field.
Status ReadLenientInt(const Json& object, std::string_view name, std::int64_t& out);
// For a field narrower than 64 bits; a value outside its range is an error.
Status ReadInt(const Json& object, std::string_view name, int& out);
Status ReadBool(const Json& object, std::string_view name, bool& out);
// A JSON object of strings; null empties the map, a null value reads as "".
Status ReadStringMap(const Json& object, std::string_view name,
                     std::map<std::string, std::string>& out);

// The value itself, for array elements and the like.
Result<std::int64_t> AsInt(const Json& value);

}  // namespace fernwick::base
