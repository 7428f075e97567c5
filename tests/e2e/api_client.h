// A small HTTP/1.1 client for the end-to-end tests of the local API: one
// request per connection, on 127.0.0.1 only, with the reply's headers.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace fernwick::e2e {

struct ApiReply {
  int status = 0;                              // 0 when no reply came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `method target` to 127.0.0.1:`port` with a correct Host header and
// `body` (with a Content-Length when not empty), and reads the whole reply.
ApiReply CallApi(int port, const std::string& method, const std::string& target,
                 const std::string& body = "");

// Sends GET `target`, reads the reply's header and then `body_bytes` of its
// body, and closes the connection without reading the rest. Gives the
// number of body bytes read (counting chunk framing).
std::size_t ReadPartlyAndHangUp(int port, const std::string& target, std::size_t body_bytes);

}  // namespace fernwick::e2e
