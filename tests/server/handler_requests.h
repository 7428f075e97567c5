// Requests and error texts for the handler tests that run in process.
#pragma once

#include <string>
#include <utility>

#include "base/json_read.h"
#include "web/http.h"
#include "web/recorder.h"

namespace fernwick::server {

inline web::Request Make(std::string method, std::string body = "", std::string query = "",
                         std::string id = "") {
  web::Request r;
  r.Method = std::move(method);
  r.Body = std::move(body);
  r.RawQuery = std::move(query);
  if (!id.empty()) r.PathValues["id"] = std::move(id);
  return r;
}

// The "error" of a JSON error reply, or "<not an error: BODY".
inline std::string Error(const web::Recorder& rec) {
  auto json = base::ParseJson(rec.body);
  if (!json || !json->is_object() || !json->contains("error")) return "<not an error: " + rec.body;
  return (*json)["error"].get<std::string>();
}

}  // namespace fernwick::server
