// A plain HTTP/1.1 client (TLS, the system's proxy and certificate settings)
// with one overall time-out per request. libcurl on Linux, WinHTTP on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fernwick::platform {

// No status line arrived: refused, unreachable, TLS failure, bad URL, or the
// time-out ran out before the reply headers.
inline constexpr base::ErrorCode kNoReply{"no reply"};
// The status arrived but reading the body failed (including the time-out).
inline constexpr base::ErrorCode kBodyReadFailed{"reading the reply body failed"};

struct HttpHeader {
  std::string name;
  std::string value;
};

// Produces a request body piece by piece, for bodies too large to hold.
// Each call writes the next bytes of the body, in order, into `buffer` (at
// most `capacity` bytes, never 0) and gives how many it wrote. It is called
// only on the thread of SendHttp, during that call, until the declared
// length has been produced, and never again from the start: a transport that
// would have to send the body a second time (a redirect or an authentication
// round) fails the exchange instead. Giving 0 (or throwing) before the
// declared length ends the exchange with kNoReply.
using HttpBodySource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string_view body;  // must outlive the call
  // When set, the body comes from here instead of `body`, and is exactly
  // `body_length` bytes long (sent as the Content-Length).
  HttpBodySource body_source;
  std::uint64_t body_length = 0;
  // Covers connecting, sending, waiting and reading the whole body. The time
  // spent inside the sink's OnBody is left out, so a sink may take its time
  // (or wait for room) without making the exchange time out.
  std::chrono::milliseconds timeout{60'000};
};

// Receives a reply as it arrives.
class HttpReplySink {
 public:
  virtual ~HttpReplySink() = default;
  // Called once with the status code, before any body bytes. Return false to
  // end the exchange without reading the body (not an error).
  virtual bool OnStatus(int status) = 0;
  // Called with consecutive pieces of the body. Return false to stop reading
  // (not an error): the rest is discarded.
  virtual bool OnBody(std::string_view chunk) = 0;
};

// A sink that keeps the status and the first `max_body` bytes of the body,
// then stops reading. What arrived stays readable when the body broke off.
class CappedReplySink : public HttpReplySink {
 public:
  explicit CappedReplySink(std::size_t max_body) : max_(max_body) {}
  bool OnStatus(int status) override {
    status_ = status;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    body_.append(chunk.substr(0, max_ - body_.size()));
    return body_.size() < max_;
  }
  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  std::size_t max_;
  int status_ = 0;
  std::string body_;
};

// Sends `request` and streams the reply into `sink`. Gives the status code,
// or an error carrying kNoReply or kBodyReadFailed with the transport's own
// description as message.
base::Result<int> SendHttp(const HttpRequest& request, HttpReplySink& sink);

struct HttpReply {
  int status = 0;
  std::string body;  // at most the requested number of bytes
};

// SendHttp that keeps the first `max_body` bytes of the body and discards the rest.
base::Result<HttpReply> SendHttpBuffered(const HttpRequest& request, std::size_t max_body);

}  // namespace fernwick::platform
