// The request and reply types of the local API, shared by the server, the
// router and every endpoint. A handler is a plain function:
//
//   void handleThing(const Request& r, ResponseWriter& w);
//
// It reads the request (method, path, query, headers, a body of at most
// 1 MiB already read in full) and answers through `w`, which streams: set
// headers, optionally WriteHeader(status), then Write the body in pieces as
// it is produced. See README.md in this folder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fernwick::web {

// Header fields in the order they were set; names compare without regard to
// ASCII letter case.
class Headers {
 public:
  // The value of the first field called `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // How many fields are called `name`.
  int Count(std::string_view name) const;
  // Replaces every field called `name` with one holding `value`.
  void Set(std::string_view name, std::string value);
  // Adds a field, keeping those already there.
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;    // as sent: "GET", "POST", ...
  std::string Target;    // the request target as sent, e.g. "/jobs/abc/export?from=..."
  std::string Path;      // the path, percent-decoded
  std::string RawPath;   // the path as sent
  std::string RawQuery;  // after "?", as sent; empty when none
  Headers Header;
  std::string Body;  // the whole body (the server refuses bodies over 1 MiB)
  std::map<std::string, std::string> PathValues;  // wildcard name -> decoded segment

  // The value matched by `{name}` in the route pattern, or "".
  std::string PathValue(std::string_view name) const;
  // The first value of query parameter `name`, decoded ("+" is a space), or
  // nullopt when the parameter is absent.
  std::optional<std::string> Query(std::string_view name) const;
};

// The reply of one request. Not thread-safe: only the handler's own thread
// uses it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes after the status line has been sent
  // (at the first Flush or once 64 KiB of body are buffered) have no effect.
  virtual Headers& Header() = 0;

  // Sets the status. Only the first call counts; without a call the status
  // is 200. Nothing is sent yet.
  virtual void WriteHeader(int status) = 0;

  // Adds body bytes. They are buffered and sent in pieces of about 64 KiB;
  // the first piece goes with the status line and headers. Without a
  // Content-Length header a reply larger than one piece is sent chunked.
  // Fails once the client has gone away or the write deadline has passed;
  // every later call fails too. The handler's work is never cancelled: it
  // decides itself whether to go on.
  virtual base::Status Write(std::string_view bytes) = 0;

  // Sends what is buffered now (with the status line and headers first).
  virtual base::Status Flush() = 0;

  // Moves this request's write deadline (at first 90 s after its header was
  // read) to `deadline`; later writes are checked against the new one.
  //
  // A handler still running at its deadline that has not begun its reply
  // (nothing sent yet) is answered for at that moment: 503, application/json,
  // {"error": message}, and the connection closes. Its work goes on, but
  // every later Write and Flush fails. A reply already begun is cut off.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;

  // The message of that 503, saying what becomes of the request's work;
  // without a call a general one. Writers that never answer late ignore it.
  virtual void SetLateReplyMessage(std::string message) { (void)message; }
};

using HandlerFunc = std::function<void(const Request&, ResponseWriter&)>;

// Decodes %XX escapes; nullopt on a malformed escape. `plus_is_space` for
// query strings.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace fernwick::web
