/*
 * Answers real HTTP requests on loopback with blocking reads and writes on one background thread.
 * Accept hands a connection to Serve, which loops over its requests: parse, copy into a
 * TestRequest, record under the mutex, call the handler, write the reply. The handler runs on that
 * thread, so whatever it shares with the test needs its own synchronisation.
 */
#include "pusher/test_http_server.h"

// Boost 1.74 uses std::exchange without including <utility>: standard headers first.
#include <thread>
#include <utility>

// Boost.Beast after the standard headers.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace fernwick::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TestHttpServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(io) {}

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      // Serve returns only when the connection is over, so other clients wait in the listen queue
      // until Accept runs again.
      Serve(std::move(socket));
      Accept();
    });
  }

  void Serve(tcp::socket socket) {
    beast::error_code ec;
    // Kept outside the loop because a read may already take in the start of the next request; the
    // parser, by contrast, serves for one message only.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the limit to 4 GiB, as Beast's default of 1 MiB for requests would refuse the large
      // push bodies.
      parser.body_limit(std::uint64_t{1} << 32);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      TestRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(field.value());
      }
      r.body = req.body();
      {
        // Recorded before the reply goes out, so a client that has its answer will find the
        // request in Requests. The lock is released before the handler runs.
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      TestReply reply = handler(r);
      if (reply.hang_up) break;
      http::response<http::string_body> res(static_cast<http::status>(reply.status), 11);
      res.set(http::field::content_type, reply.content_type);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must come after the body is assigned.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Handler handler;
  net::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<TestRequest> requests;
  int port = 0;
};

TestHttpServer::TestHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // stop does not interrupt a Serve in progress, so join waits for the current connection to end.
  impl_->io.stop();
  impl_->thread.join();
}

int TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<TestRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace fernwick::testing
