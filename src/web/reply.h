// How every endpoint answers. JSON replies are one compact value and a line
// feed; errors are either JSON ({"error": message}) or plain text, and each
// error reply writes one log line.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_read.h"
#include "web/http.h"
#include "web/json_value.h"

namespace fernwick::web {

inline constexpr char kPlainText[] = "text/plain; charset=utf-8";
inline constexpr char kJsonType[] = "application/json";

// Status, content type application/json, `value` compact and a line feed.
void writeJSON(ResponseWriter& w, int status, const JsonValue& value);
// The same with an already encoded JSON text (our JSON writer's output).
void writeJSONText(ResponseWriter& w, int status, std::string_view json);

// Status, content type text/plain; charset=utf-8, and `text` as is.
void writePlain(ResponseWriter& w, int status, std::string_view text);

// Plain error reply: logs "HTTP %d: %v", then sends the error's message and
// a line feed as text/plain with X-Content-Type-Options: nosniff.
void writeErr(ResponseWriter& w, int status, const base::Error& err);

// JSON error reply: logs "HTTP %d: %s", then sends {"error":message}.
void writeJSONErr(ResponseWriter& w, int status, std::string_view message);

// The plain 404 "404 page not found" (no log line): unknown paths and
// methods a route does not serve.
void writeNotFound(ResponseWriter& w);

// The plain error reply without a log line, for the server's own refusals
// (431, 413, 400) and the not-found answer.
void writePlainError(ResponseWriter& w, int status, std::string_view message);

// The request body as one JSON value; whatever follows the value is not read.
// The error is the JSON reader's message. Read members with base::Read* (see
// base/json_read.h), which match names without regard to letter case.
base::Result<base::Json> readJSONBody(const Request& r);

}  // namespace fernwick::web
