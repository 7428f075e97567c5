// Reading JSON documents of ours and of our peers, with one set of rules:
// member names match without regard to ASCII letter case (an exact match is
// preferred), unknown members are ignored, absent or null members leave the
// caller's default in place, and a value of the wrong type is an error (a
// quoted number or a fraction where an integer is expected, for example).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fernwick::base {

using Json = nlohmann::json;

// Parses one JSON document; trailing non-space text is an error.
Result<Json> ParseJson(std::string_view text);

// Parses the one JSON value at the start of `text` (after white space) and
// ignores whatever follows it, as a request body is read.
Result<Json> ParseJsonPrefix(std::string_view text);

// The member of `object` named `name`, or nullptr. REQUIRES: object is an object.
const Json* FindMember(const Json& object, std::string_view name);

// Each Read* leaves `out` unchanged when the member is absent or null.
Status ReadString(const Json& object, std::string_view name, std::string& out);
Status ReadInt(const Json& object, std::string_view name, std::int64_t& out);
Status ReadInt(const Json& object, std::string_view name, int& out);
Status ReadBool(const Json& object, std::string_view name, bool& out);
// A JSON object of strings; null empties the map.
Status ReadStringMap(const Json& object, std::string_view name,
                     std::map<std::string, std::string>& out);

// The value itself, for array elements and the like.
Result<std::int64_t> AsInt(const Json& value);

}  // namespace fernwick::base
