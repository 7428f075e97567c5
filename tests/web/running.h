// A web server on a free loopback port for tests, with the requests and
// checks its tests share (raw_client.h sends the bytes).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "web/raw_client.h"
#include "web/server.h"

namespace fernwick::web {

// A server on a free port, serving on a thread of its own.
class Running {
 public:
  explicit Running(HandlerFunc handler, Options options = {}) {
    options.port = 0;
    server_ = std::make_unique<Server>(options, std::move(handler));
    auto s = server_->Listen();
    EXPECT_TRUE(s) << s.error().Message();
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Running() {
    (void)server_->Shutdown(std::chrono::seconds(2));
    if (served_.valid()) served_.wait();
  }
  int port() const { return server_->Port(); }
  Server& server() { return *server_; }
  base::Status Served() { return served_.get(); }

 private:
  std::unique_ptr<Server> server_;
  std::future<base::Status> served_;
};

inline std::string Get(std::string path, std::string extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

// What a client sees when the server cannot give its request a handler.
inline void ExpectUnavailable(const RawReply& reply, std::string_view message) {
  EXPECT_EQ(StatusOf(reply.bytes), 503);
  EXPECT_NE(reply.bytes.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(BodyOf(reply.bytes).starts_with("{\"error\":\"" + std::string(message)))
      << reply.bytes;
  EXPECT_TRUE(reply.closed);
}

}  // namespace fernwick::web
