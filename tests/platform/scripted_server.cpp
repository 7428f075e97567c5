/*
 * Plays a fixed list of byte strings and pauses to whoever connects, using asynchronous calls on
 * one background thread. A connection goes from Accept to ReadHead to ReadBody, which stores the
 * request through Record, and then Step writes the script and either closes the socket or parks
 * it. Connections live through the shared_ptr captured in their pending callbacks. Only the
 * recorded requests are guarded by the mutex, because the test's own thread reads them.
 */
#include "platform/scripted_server.h"

#include <mutex>
#include <thread>
#include <utility>

// Boost 1.74 uses std::exchange without including <utility>: standard headers first.
// clang-format off
#include <boost/asio.hpp>
// clang-format on

namespace fernwick::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct ScriptedServer::Impl {
  explicit Impl(Script s)
      : script(std::move(s)), acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {}

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& server, tcp::socket s)
        : impl(server), socket(std::move(s)), timer(server.io) {}

    // The read may take in bytes past the blank line, so head_size marks where the head ends and
    // received can already hold part of the body.
    void ReadHead() {
      net::async_read_until(
          socket, net::dynamic_buffer(received), "\r\n\r\n",
          [self = shared_from_this()](boost::system::error_code ec, std::size_t head) {
            if (ec) return;
            self->head_size = head;
            self->ReadBody();
          });
    }

    void ReadBody() {
      // With an 80-byte head, Content-Length 20 and 90 bytes received, want is 100 and the read
      // below asks for exactly 10 more; the next call then finds the request complete.
      const std::size_t want = head_size + ContentLength();
      if (received.size() >= want) {
        impl.Record(received);
        Step(0);
        return;
      }
      net::async_read(socket, net::dynamic_buffer(received),
                      net::transfer_exactly(want - received.size()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return;
                        self->ReadBody();
                      });
    }

    std::size_t ContentLength() const {
      std::string head = received.substr(0, head_size);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Starting the match at a line break keeps it from hitting the end of a longer header name.
      // The pattern is 17 characters long, so at + 17 is just past the colon; stoul skips the
      // space and stops at the line end.
      const auto at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return 0;
      return std::stoul(head.substr(at + 17));
    }

    void Step(std::size_t i) {
      if (i == impl.script.steps.size()) {
        if (impl.script.close_after) {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
        } else {
          // Without this extra owner the last shared_ptr would go when the callback returns, and
          // the socket would close.
          impl.Keep(shared_from_this());
        }
        return;
      }
      const ScriptStep& step = impl.script.steps[i];
      // The buffer only points at step.send, so the script must stay unchanged while the server
      // runs. The pause follows the write, also after the last step, so it delays the close as
      // well.
      net::async_write(socket, net::buffer(step.send),
                       [self = shared_from_this(), i](boost::system::error_code ec, std::size_t) {
                         if (ec) return;
                         self->timer.expires_after(self->impl.script.steps[i].pause);
                         self->timer.async_wait([self, i](boost::system::error_code ec) {
                           if (!ec) self->Step(i + 1);
                         });
                       });
    }

    Impl& impl;
    tcp::socket socket;
    net::steady_timer timer;
    std::string received;
    std::size_t head_size = 0;
  };

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      // shared_from_this in ReadHead needs a shared_ptr to own the connection already, hence
      // make_shared first.
      std::make_shared<Connection>(*this, std::move(socket))->ReadHead();
      Accept();
    });
  }

  void Record(const std::string& request) {
    std::lock_guard lock(mu);
    requests.push_back(request);
  }
  void Keep(std::shared_ptr<Connection> c) { kept.push_back(std::move(c)); }  // io thread only

  Script script;
  net::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<Connection>> kept;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::thread thread;
};

ScriptedServer::ScriptedServer(Script script) : impl_(std::make_unique<Impl>(std::move(script))) {
  // The accept is queued before the thread starts, since run would return at once with nothing to
  // wait for.
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedServer::~ScriptedServer() {
  // The thread must be joined before the members go, as its callbacks use them.
  impl_->io.stop();
  impl_->thread.join();
}

int ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int UnusedPort() {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace fernwick::testing
