/*
 * Sends the replies of the endpoints through a ResponseWriter. The helpers set headers first, then
 * the status, then write the body, because header changes have no effect once the status line is
 * out. JSON replies end in writeJSONText and plain errors in writePlainError; the two logging
 * helpers log before they send.
 */
#include "web/reply.h"

#include <string>

#include "logx/logx.h"

namespace fernwick::web {

void writeJSONText(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", kJsonType);
  w.WriteHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  // The line feed joins the text before the single Write, so the reply is handed over whole.
  body.append(json);
  body.push_back('\n');
  (void)w.Write(body);  // a client that went away is nobody's error
}

void writeJSON(ResponseWriter& w, int status, const JsonValue& value) {
  writeJSONText(w, status, ToJson(value));
}

void writePlain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", kPlainText);
  w.WriteHeader(status);
  (void)w.Write(text);
}

void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", kPlainText);
  // Keeps browsers from guessing another type, such as HTML, from the message text.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeErr(ResponseWriter& w, int status, const base::Error& err) {
  logx::Logf("HTTP %d: %v", status, err);
  writePlainError(w, status, err.Message());
}

void writeJSONErr(ResponseWriter& w, int status, std::string_view message) {
  logx::Logf("HTTP %d: %s", status, message);
  writeJSON(w, status, JsonObject{{"error", message}});
}

void writeNotFound(ResponseWriter& w) { writePlainError(w, 404, "404 page not found"); }

base::Result<base::Json> readJSONBody(const Request& r) { return base::ParseJsonPrefix(r.Body); }

}  // namespace fernwick::web
