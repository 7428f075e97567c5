// A small HTTP/1.1 server (Boost.Beast/Asio) for a local API:
//
//   Options options;                          // 127.0.0.1, a free port
//   options.port = 9300;
//   web::Server srv(options, handler);
//   std::thread t([&] { auto s = srv.ListenAndServe(); ... });
//   ...
//   (void)srv.Shutdown(std::chrono::seconds(20));
//
// Each request's handler runs on a thread of its own, so a handler that
// blocks for minutes holds up nothing else. The header of a request must
// arrive within 10 s (also between requests on a kept-alive connection);
// the reply must be written within 90 s of the end of the header unless the
// handler moves its deadline (ResponseWriter::SetWriteDeadline); a handler
// still silent at its deadline is answered for with a 503 at that moment. A
// client that goes away does not stop its request's work. Headers over 16 KiB get
// 431, bodies over 1 MiB 413, a malformed request 400; each closes the
// connection. At most 64 handlers run at once (Options::max_handlers); a
// request beyond them, or one whose thread cannot start, gets 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/http.h"
#include "web/worker_pool.h"

namespace fernwick::web {

// What Serve and ListenAndServe return after Shutdown: the normal end.
inline constexpr base::ErrorCode kServerClosed{"server closed"};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port chosen at Listen
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds write_timeout{90'000};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  // Handlers running at once. A request beyond them is answered at once with
  // 503 and a JSON error (logged), and its connection closed, unless
  // `always_served` says it must run anyway.
  int max_handlers = 64;
  // Requests that run whatever the number of handlers: cheap ones that keep
  // the server observable. Empty: none.
  std::function<bool(const Request&)> always_served;
  // Starts each handler thread; a request whose thread cannot start gets the
  // same 503. Empty: a detached std::thread. Tests make it fail.
  ThreadStarter start_thread;
};

class Server {
 public:
  Server(Options options, HandlerFunc handler);
  // Stops at once if still serving: closes every connection; handlers still
  // running finish on their own threads and their writes fail.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" as configured, e.g. "127.0.0.1:9300".
  std::string Address() const;

  // Binds and listens. Error: "listen tcp 127.0.0.1:9300: <reason>".
  base::Status Listen();
  // The port bound by Listen (useful with port 0), else the configured one.
  int Port() const;

  // Accepts and serves until Shutdown. REQUIRES: Listen succeeded. Returns
  // an error carrying kServerClosed after Shutdown, any other error when
  // accepting fails for good.
  base::Status Serve();

  // Listen, then Serve. Blocks.
  base::Status ListenAndServe();

  // Stops accepting, closes idle connections, and waits until the requests
  // in progress have been answered or `deadline` has passed (then an error
  // with kTimedOut; those requests go on). Serve returns at once.
  base::Status Shutdown(std::chrono::milliseconds deadline);

  struct Core;  // shared with connections that may outlive the server

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace fernwick::web
