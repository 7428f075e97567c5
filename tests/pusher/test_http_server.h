// A scripted HTTP server on 127.0.0.1 for tests: every request is recorded
// and answered by a handler the test supplies. Serves one connection at a
// time on a thread of its own; stops when destroyed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::testing {

struct TestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TestReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hang_up = false;  // close the connection without answering
};

class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port><path>"
  std::string Url(std::string_view path) const;
  // Every request received so far, in order.
  std::vector<TestRequest> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernwick::testing
