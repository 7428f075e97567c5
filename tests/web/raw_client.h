// A bare HTTP client for the server tests: sends bytes exactly as given and
// reads what comes back, so malformed and oversized requests can be sent.
#pragma once

#include <chrono>
#include <string>

namespace fernwick::web {

struct RawReply {
  std::string bytes;    // everything read until the server closed or the time ran out
  bool closed = false;  // the server closed the connection
  std::chrono::milliseconds elapsed{0};
};

// Connects to 127.0.0.1:`port`, sends `request`, and reads until the server
// closes the connection or `limit` passes.
RawReply RawExchange(int port, const std::string& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The status code of the first reply in `bytes`, or 0.
int StatusOf(const std::string& bytes);
// The body of a reply with Content-Length (or of a chunked one, decoded).
std::string BodyOf(const std::string& bytes);

}  // namespace fernwick::web
