/*
 * Sends one request on a fresh loopback connection and collects the raw answer until the server
 * hangs up or the time limit ends. Connecting and writing block; reading runs asynchronously so
 * that run_for can bound it. The two parsers then search the collected bytes as plain text, so a
 * reply cut short is read as far as it goes.
 */
#include "web/raw_client.h"

// Boost 1.74's Asio uses std::exchange without including <utility>, so the
// standard headers go first.
// clang-format off
#include <cstdlib>
#include <utility>
#include <boost/asio.hpp>
// clang-format on

namespace fernwick::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

RawReply RawExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  RawReply reply;
  const auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return reply;
  asio::write(socket, asio::buffer(request), ec);
  std::array<char, 65536> buf;
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
      reply.bytes.append(buf.data(), n);
      if (e) {
        reply.closed = true;
        return;
      }
      read();
    });
  };
  read();
  // Returns early once the read handler sees an error, because it then starts no further read.
  io.run_for(limit);
  reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return reply;
}

int StatusOf(const std::string& bytes) {
  // The prefix takes nine characters, so 12 bytes are the least that hold a three-digit code.
  if (!bytes.starts_with("HTTP/1.1 ") || bytes.size() < 12) return 0;
  return std::atoi(bytes.substr(9, 3).c_str());
}

std::string BodyOf(const std::string& bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  std::string body = bytes.substr(end + 4);
  if (bytes.substr(0, end).find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line = body.find("\r\n", at);
    if (line == std::string::npos) break;
    // With "2\r\nab\r\n0\r\n\r\n" the first line break is at 1 and n is 2, so "ab" is taken and
    // `at` moves to 7, the final "0".
    const std::size_t n = std::strtoul(body.substr(at, line - at).c_str(), nullptr, 16);
    if (n == 0) break;
    out += body.substr(line + 2, n);
    at = line + 2 + n + 2;
  }
  return out;
}

}  // namespace fernwick::web
