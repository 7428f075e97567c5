// A ResponseWriter that keeps the reply in memory, for handler tests:
//
//   Recorder rec;
//   handleStatus(Request{.Method = "GET"}, rec);
//   EXPECT_EQ(rec.status, 200);
//   EXPECT_EQ(rec.Header().Get("Content-Type"), "application/json");
#pragma once

#include <string>
#include <utility>

#include "web/http.h"

namespace fernwick::web {

class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    return {};
  }
  base::Status Flush() override { return {}; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point d) override { deadline = d; }
  void SetLateReplyMessage(std::string m) override { late_message = std::move(m); }

  int status = 0;  // 0 until the handler wrote anything
  Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point deadline{};
  std::string late_message;  // empty unless the handler set one
};

}  // namespace fernwick::web
