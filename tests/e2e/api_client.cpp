// Boost 1.74 uses std::exchange without including <utility>: standard headers first.
#include "e2e/api_client.h"

#include <cstddef>
#include <string>
#include <utility>

// Boost.Beast after the standard headers.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace fernwick::e2e {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Changes only A to Z, whatever the locale, so header names can be looked up in one spelling.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

http::request<http::string_body> Build(int port, const std::string& method,
                                       const std::string& target, const std::string& body) {
  // 11 stands for HTTP/1.1. A method name Beast does not know becomes verb::unknown, and the next
  // line then sends the name as given.
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  // prepare_payload sets Content-Length from the body, so a request without a body carries no such
  // header.
  if (!body.empty()) {
    req.body() = body;
    req.prepare_payload();
  }
  return req;
}

}  // namespace

ApiReply CallApi(int port, const std::string& method, const std::string& target,
                 const std::string& body) {
  ApiReply reply;
  net::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return reply;
  http::write(socket, Build(port, method, target, body), ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raised to 4 GiB, since Beast's default limit for a response body is far smaller than a large
  // export.
  parser.body_limit(1ULL << 32);
  // A reply to HEAD may announce a length but has no body; without this the read would wait for
  // one.
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec) return reply;
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    // When a header is repeated, its last value is kept.
    reply.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  }
  reply.body = res.body();
  return reply;
}

std::size_t ReadPartlyAndHangUp(int port, const std::string& target, std::size_t body_bytes) {
  net::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return 0;
  http::write(socket, Build(port, "GET", target, ""), ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  http::read_header(socket, buffer, parser, ec);
  if (ec) return 0;
  // Reading the header may already have pulled in the start of the body, which counts too.
  std::size_t got = buffer.size();
  char piece[65536];
  // The total can pass body_bytes by less than one piece, and stays below it if the reply ends
  // early.
  while (got < body_bytes) {
    const std::size_t n = socket.read_some(net::buffer(piece), ec);
    if (ec) break;
    got += n;
  }
  // Closing with unread data makes the agent's next writes fail.
  socket.close(ec);
  return got;
}

}  // namespace fernwick::e2e
