// A raw request, as any web page or program on the machine could send it,
// through the whole local API: the HTTP parser, the Host and Origin checks,
// the router and every handler, with the agent's data in a folder of its own
// and no way out to the network (the HTTP client below answers every
// outgoing request as unreachable). Whatever the bytes, the server must
// answer in well-formed replies only, at least one when the first request
// is complete or malformed, and then close the connection.
//
// The inputs name the server as 127.0.0.1:9300; the server runs on a free
// port, which replaces ":9300" in each input before it is sent.

// Boost 1.74's Asio uses std::exchange without including <utility>.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
// clang-format on
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "logx/logx.h"
#include "platform/http_client.h"
#include "platform/system.h"
#include "server/guard.h"
#include "server/server.h"
#include "web/server.h"

namespace fernwick::platform {

// Replaces the real client at link time: nothing leaves the machine.
base::Result<int> SendHttp(const HttpRequest&, HttpReplySink&) {
  return base::Fail(base::Error(kNoReply, "the fuzz target has no network"));
}

}  // namespace fernwick::platform

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace fernwick;

struct Agent {
  std::filesystem::path dir;
  std::unique_ptr<web::Server> srv;
  web::HandlerFunc guarded;
  std::thread serving;
};

Agent& TheAgent() {
  static Agent* agent = [] {
    auto* a = new Agent;
    a->dir = std::filesystem::temp_directory_path() /
             ("fernwick-fuzz-api-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(a->dir);
    platform::SetDataDirForTesting(a->dir);
    logx::Init(a->dir / "fernwick.log");
    web::Options options;
    options.port = 0;
    a->srv = std::make_unique<web::Server>(
        options, [a](const web::Request& r, web::ResponseWriter& w) { a->guarded(r, w); });
    FUZZ_CHECK(a->srv->Listen().has_value());
    a->guarded = server::guarded(server::Handler(), a->srv->Port());
    a->serving = std::thread([a] { (void)a->srv->Serve(); });
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(TheAgent().dir, ignored);
    });
    return a;
  }();
  return *agent;
}

// Sends `request`, closes the sending side and reads until the server closes.
std::string Exchange(int port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) std::fprintf(stderr, "cannot connect to the API: %s\n", ec.message().c_str());
  FUZZ_CHECK(!ec);
  asio::write(socket, asio::buffer(request), ec);  // the server may close early
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  std::array<char, 65536> buf;
  bool closed = false;
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
      reply.append(buf.data(), n);
      if (e) {
        closed = true;
        return;
      }
      read();
    });
  };
  read();
  io.run_for(std::chrono::seconds(20));
  FUZZ_CHECK(closed);  // a server that holds a finished connection open hangs clients
  return reply;
}

// The methods of the requests at the start of `bytes`, as the server's own
// parser reads them (with its limits), and whether one is cut short.
struct Requests {
  std::vector<std::string> methods;  // of complete requests, in order
  bool malformed = false;            // a request after these is refused
  std::string refused_method;        // its method, when its request line was read
};

Requests ReadRequests(std::string_view bytes) {
  Requests out;
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec) {
      out.malformed = true;
      // A refusal of HEAD has no body either.
      out.refused_method = std::string(parser.get().method_string());
      break;
    }
    if (!parser.is_done()) break;
    out.methods.emplace_back(parser.get().method_string());
    if (!parser.get().keep_alive()) break;
    bytes.remove_prefix(used);
  }
  return out;
}

// The final (non-1xx) replies in `bytes`; fails the run on anything else.
int CountReplies(std::string_view bytes, const std::vector<std::string>& methods) {
  int finals = 0;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.eager(true);
    if (static_cast<std::size_t>(finals) < methods.size() && methods[finals] == "HEAD") {
      parser.skip(true);
    }
    beast::error_code ec;
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec && !parser.is_done()) parser.put_eof(ec);  // a body that runs to the close
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parser.is_done());
    const int status = parser.get().result_int();
    FUZZ_CHECK(status >= 100 && status <= 599);
    if (status >= 200) ++finals;
    bytes.remove_prefix(used);
  }
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Agent& agent = TheAgent();
  // Each input meets an agent without settings or history.
  for (const char* name : {"config.json", "seen_refs.json", "fernwick.log"}) {
    std::error_code ignored;
    std::filesystem::remove(agent.dir / name, ignored);
  }

  std::string request(reinterpret_cast<const char*>(data), size);
  const std::string port = ":" + std::to_string(agent.srv->Port());
  for (std::size_t at = request.find(":9300"); at != std::string::npos;
       at = request.find(":9300", at + port.size())) {
    request.replace(at, 5, port);
  }

  const std::string reply = Exchange(agent.srv->Port(), request);
  const Requests sent = ReadRequests(request);
  std::vector<std::string> answered = sent.methods;
  if (sent.malformed) answered.push_back(sent.refused_method);
  const int replies = CountReplies(reply, answered);
  if (!sent.methods.empty() || sent.malformed) FUZZ_CHECK(replies >= 1);
  FUZZ_CHECK(static_cast<std::size_t>(replies) <= sent.methods.size() + 1);
  return 0;
}
