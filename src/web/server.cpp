#include "web/server.h"

// clang-format off
#include <utility>  // first: Asio 1.74 uses std::exchange without including it
// clang-format on
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "logx/logx.h"
#include "web/json_value.h"
#include "web/recorder.h"
#include "web/reply.h"
#include "web/worker_pool.h"

namespace fernwick::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

class Conn;

// Everything a connection needs, kept alive by the server and by every
// connection (a handler may still run after the server is gone).
struct Server::Core {
  Options options;
  HandlerFunc handler;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  std::thread io_thread;
  std::optional<WorkerPool> workers;  // made with the options
  int bound_port = 0;

  // Touched on the I/O thread only.
  std::unordered_set<Conn*> conns;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // the I/O thread is gone or going: no more posts
  // Shutdown was called. Set under `mu`, but read on the I/O thread without
  // it too (before reading the next request), hence atomic.
  std::atomic<bool> shutting_down{false};
  int active = 0;    // requests read and not yet answered
  int handlers = 0;  // handlers running within options.max_handlers
  std::optional<base::Error> accept_error;

  void Accept(std::shared_ptr<Core> self);
  void CloseIdle();

  // A place among the max_handlers running handlers, or false when all are taken.
  bool TakeHandlerSlot() {
    std::lock_guard lock(mu);
    if (handlers >= options.max_handlers) return false;
    ++handlers;
    return true;
  }
  void ReleaseHandlerSlot() {
    std::lock_guard lock(mu);
    --handlers;
  }
};

namespace {

int ClampStatus(int status) { return status < 100 || status > 999 ? 500 : status; }

std::string Reason(int status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r.data(), r.size());
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Whether the request's body framing is one the server knows: no
// Transfer-Encoding, or "chunked" alone. Any other coding leaves the end of
// the body unknown, so the request is refused and the connection closed
// rather than its body read as the next request (RFC 9112, section 6.1).
template <class Message>
bool KnownFraming(const Message& msg) {
  int codings = 0;
  bool chunked = false;
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++codings;
    std::string_view value(f.value().data(), f.value().size());
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    value = first == value.npos ? std::string_view() : value.substr(first, last - first + 1);
    chunked = base::EqualFoldAscii(value, "chunked");
  }
  return codings == 0 || (codings == 1 && chunked);
}

constexpr char kLateReplyMessage[] =
    "the agent took too long to answer this request; its work goes on";

// Who answers the request in progress: its handler, or the server when the
// handler is still silent at its write deadline. Shared by the handler's
// thread and the I/O thread; every field is guarded by `mu`.
struct ReplyGate {
  std::mutex mu;
  bool begun = false;     // the handler has started sending its reply
  bool answered = false;  // the server has answered in the handler's place
  bool head = false;      // a HEAD request: the answer has no body
  std::string late_message = kLateReplyMessage;
};

}  // namespace

// One client connection: reads requests on the I/O thread, hands each to a
// worker thread, and writes the reply the handler produces.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Core> core, tcp::socket socket)
      : core_(std::move(core)),
        stream_(std::move(socket)),
        deadline_timer_(stream_.get_executor()) {}

  void Start() {
    core_->conns.insert(this);
    ReadHeader();
  }

  // Closes a connection that waits for a request (Shutdown).
  void CloseIfIdle() {
    if (!active_) CloseNow();
  }
  void CloseNow() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    deadline_timer_.cancel();
  }

  // --- Called from the handler's thread (ConnWriter) ---

  // Claims the reply for the handler before its first bytes go out: false
  // once the server has answered in its place or the deadline has passed.
  bool BeginReply(ReplyGate& gate) {
    std::lock_guard lock(gate.mu);
    if (gate.answered || SteadyClock::now() >= Deadline()) return false;
    gate.begun = true;
    return true;
  }

  // The handler moved its deadline: the watch on it moves too.
  void MoveDeadline(SteadyClock::time_point t) {
    SetDeadline(t);
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->WatchDeadline(); });
  }

  // Writes `data` on the I/O thread and waits for it. Fails without writing
  // once the deadline has passed or the server is gone.
  base::Status WriteAndWait(std::shared_ptr<const std::string> data) {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      error_code ec;
    };
    auto wait = std::make_shared<Wait>();
    const SteadyClock::time_point deadline = Deadline();
    if (SteadyClock::now() >= deadline) {
      return base::Fail(base::Error(base::kTimedOut, "write deadline passed"));
    }
    {
      std::lock_guard lock(core_->mu);
      if (core_->stopped) return base::Fail(base::Error("server closed"));
      asio::post(stream_.get_executor(), [self = shared_from_this(), data, wait, deadline] {
        self->stream_.expires_at(deadline);
        asio::async_write(self->stream_, asio::buffer(*data),
                          [self, data, wait](error_code ec, std::size_t) {
                            std::lock_guard lock(wait->mu);
                            wait->done = true;
                            wait->ec = ec;
                            wait->cv.notify_all();
                          });
      });
    }
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->done; });
    if (wait->ec == beast::error::timeout) {
      return base::Fail(base::Error(base::kTimedOut, "write deadline passed"));
    }
    if (wait->ec) return base::Fail(base::Error("client went away: " + wait->ec.message()));
    return {};
  }

  SteadyClock::time_point Deadline() {
    std::lock_guard lock(deadline_mu_);
    return deadline_;
  }
  void SetDeadline(SteadyClock::time_point t) {
    std::lock_guard lock(deadline_mu_);
    deadline_ = t;
  }

  // The handler of the request behind `gate` is done; `keep_alive` when the
  // connection may carry another request.
  void Finished(bool keep_alive, std::shared_ptr<ReplyGate> gate) {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    asio::post(stream_.get_executor(), [self = shared_from_this(), keep_alive, gate] {
      if (gate != self->gate_) return;  // the server has answered in its place
      bool begun = false;
      {
        std::lock_guard gate_lock(gate->mu);
        begun = gate->begun;
      }
      // Too late to send a byte, and the timer has not fired yet.
      if (!begun) return self->AnswerLate();
      self->gate_.reset();
      self->deadline_timer_.cancel();
      self->EndRequest();
      if (keep_alive && !self->core_->shutting_down) {
        self->ReadHeader();
      } else {
        self->LingerClose();
      }
    });
  }

 private:
  using Parser = http::request_parser<http::string_body>;

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->options.max_header_bytes));
    parser_->body_limit(core_->options.max_body_bytes);
    stream_.expires_after(core_->options.read_header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  // Whether `ec` says the request itself is bad (rather than the link).
  static bool IsParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  bool RefuseFor(const error_code& ec) {
    if (ec == http::error::header_limit) {
      Refuse(431, "431 request header fields too large");
    } else if (ec == http::error::body_limit) {
      Refuse(413, "413 request body too large");
    } else if (IsParseError(ec)) {
      Refuse(400, "400 bad request");
    } else {
      return false;
    }
    return true;
  }

  void OnHeader(error_code ec) {
    if (ec) {
      if (!RefuseFor(ec)) Close();
      return;
    }
    if (core_->shutting_down) {
      Close();
      return;
    }
    SetDeadline(SteadyClock::now() + core_->options.write_timeout);
    BeginRequest();

    const auto& msg = parser_->get();
    std::string_view target(msg.target().data(), msg.target().size());
    if (!target.starts_with('/') || msg.count(http::field::host) > 1 || !KnownFraming(msg)) {
      Refuse(400, "400 bad request");
      return;
    }
    const std::size_t q = target.find('?');
    request_ = Request{};
    request_.Method = std::string(msg.method_string());
    request_.Target = std::string(target);
    request_.RawPath = std::string(target.substr(0, q));
    if (q != target.npos) request_.RawQuery = std::string(target.substr(q + 1));
    auto path = PercentDecode(request_.RawPath);
    if (!path) {
      Refuse(400, "400 bad request");
      return;
    }
    request_.Path = std::move(*path);
    for (const auto& f : msg) {
      request_.Header.Add(std::string(f.name_string()), std::string(f.value()));
    }

    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    stream_.expires_at(Deadline());
    auto expect = msg[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      auto line = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream_, asio::buffer(*line),
                        [self = shared_from_this(), line](error_code ec, std::size_t) {
                          if (ec) {
                            self->EndRequest();
                            self->Close();
                            return;
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) {
                         if (!self->RefuseFor(ec)) {
                           self->EndRequest();
                           self->Close();
                         }
                         return;
                       }
                       self->request_.Body = std::move(self->parser_->get().body());
                       self->Dispatch();
                     });
  }

  void Dispatch();
  // Answers 503 with a JSON error (logged) on the I/O thread, then closes:
  // the request could not be given a handler thread.
  void Unavailable(bool head, std::string_view message);

  // Arms the timer for the deadline of the request in progress.
  void WatchDeadline() {
    if (!gate_) return;
    deadline_timer_.expires_at(Deadline());
    deadline_timer_.async_wait([self = shared_from_this(), gate = gate_](error_code ec) {
      if (ec || gate != self->gate_) return;
      if (SteadyClock::now() < self->Deadline()) return self->WatchDeadline();  // moved later
      self->AnswerLate();
    });
  }

  // Answers in the handler's place, unless it has begun its reply: 503 with
  // the handler's late message, then the connection closes.
  void AnswerLate() {
    std::string message;
    bool head = false;
    {
      std::lock_guard lock(gate_->mu);
      if (gate_->begun) return;
      gate_->answered = true;
      message = gate_->late_message;
      head = gate_->head;
    }
    gate_.reset();
    logx::Logf("HTTP %d: %s", 503, message);
    const std::string body = ToJson(JsonObject{{"error", message}}) + "\n";
    auto reply = std::make_shared<std::string>(
        base::Sprintf("HTTP/1.1 503 %s\r\nContent-Type: application/json\r\n"
                      "Content-Length: %d\r\nConnection: close\r\n\r\n",
                      Reason(503), body.size()));
    if (!head) reply->append(body);
    SendAndClose(std::move(reply));
  }

  void BeginRequest() {
    active_ = true;
    std::lock_guard lock(core_->mu);
    ++core_->active;
  }
  void EndRequest() {
    if (!active_) return;
    active_ = false;
    std::lock_guard lock(core_->mu);
    --core_->active;
    core_->cv.notify_all();
  }

  // Answers a request the server refuses by itself, then closes.
  void Refuse(int status, std::string_view message) {
    std::string body = std::string(message) + "\n";
    auto reply = std::make_shared<std::string>(base::Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
        status, Reason(status), body.size()));
    // A reply to HEAD has no body, even a refusal: the client reads none.
    if (!RequestIsHead()) reply->append(body);
    SendAndClose(std::move(reply));
  }

  // Whether the request being read asked for HEAD, as far as it was read.
  bool RequestIsHead() const { return parser_ && parser_->get().method() == http::verb::head; }

  // Writes a whole reply the server makes by itself, then closes.
  void SendAndClose(std::shared_ptr<std::string> reply) {
    stream_.expires_after(core_->options.read_header_timeout);
    asio::async_write(stream_, asio::buffer(*reply),
                      [self = shared_from_this(), reply](error_code, std::size_t) {
                        self->EndRequest();
                        self->LingerClose();
                      });
  }

  // Sends FIN, then reads and drops what the client still sends for a
  // moment, so a reply is not lost to a reset caused by unread input.
  void LingerClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(1));
    Drain();
  }
  void Drain() {
    auto sink = std::make_shared<std::array<char, 4096>>();
    stream_.async_read_some(asio::buffer(*sink),
                            [self = shared_from_this(), sink](error_code ec, std::size_t) {
                              if (ec) {
                                self->Close();
                              } else {
                                self->Drain();
                              }
                            });
  }

  void Close() {
    CloseNow();
    core_->conns.erase(this);
  }

  std::shared_ptr<Server::Core> core_;
  beast::tcp_stream stream_;
  asio::steady_timer deadline_timer_;  // I/O thread only
  std::shared_ptr<ReplyGate> gate_;    // the request in progress; I/O thread only
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  bool active_ = false;  // I/O thread only

  std::mutex deadline_mu_;
  SteadyClock::time_point deadline_;
};

namespace {

constexpr std::size_t kPiece = 64 * 1024;

// The reply side of one request, used on the handler's thread.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> conn, std::shared_ptr<ReplyGate> gate, bool head,
             bool keep_alive, bool http11)
      : conn_(std::move(conn)),
        gate_(std::move(gate)),
        head_(head),
        keep_alive_(keep_alive),
        http11_(http11) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = ClampStatus(status);
  }

  base::Status Write(std::string_view bytes) override {
    if (failed_) return base::Fail(*failed_);
    if (status_ == 0) status_ = 200;
    written_ += bytes.size();
    if (head_ || !BodyAllowed(status_)) return {};
    buffer_.append(bytes);
    if (buffer_.size() >= kPiece) return Send(false);
    return {};
  }

  base::Status Flush() override {
    if (failed_) return base::Fail(*failed_);
    if (status_ == 0) status_ = 200;
    return Send(false);
  }

  void SetWriteDeadline(SteadyClock::time_point deadline) override {
    conn_->MoveDeadline(deadline);
  }

  void SetLateReplyMessage(std::string message) override {
    std::lock_guard lock(gate_->mu);
    gate_->late_message = std::move(message);
  }

  // After the handler: sends the rest and tells the connection.
  void Finish() {
    if (status_ == 0) status_ = 200;
    if (!failed_) (void)Send(true);
    conn_->Finished(keep_alive_ && !failed_, gate_);
  }

 private:
  // Sends the status line and headers (first time) and the buffered body.
  base::Status Send(bool last) {
    std::string out;
    if (!head_sent_) {
      if (!conn_->BeginReply(*gate_)) {
        failed_ = base::Error(base::kTimedOut, "write deadline passed");
        return base::Fail(*failed_);
      }
      out = HeadFor(last);
      head_sent_ = true;
    }
    if (chunked_) {
      if (!buffer_.empty()) {
        out += base::Sprintf("%s\r\n", ToHex(buffer_.size()));
        out += buffer_;
        out += "\r\n";
      }
      if (last) out += "0\r\n\r\n";
    } else {
      out += buffer_;
    }
    buffer_.clear();
    if (out.empty()) return {};
    auto s = conn_->WriteAndWait(std::make_shared<const std::string>(std::move(out)));
    if (!s) failed_ = s.error();
    if (last && declared_length_ && *declared_length_ != written_) keep_alive_ = false;
    return s;
  }

  static std::string ToHex(std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    do {
      s.insert(s.begin(), kDigits[n % 16]);
      n /= 16;
    } while (n != 0);
    return s;
  }

  std::string HeadFor(bool last) {
    headers_.Remove("Transfer-Encoding");
    if (auto cl = headers_.Get("Content-Length")) {
      std::size_t n = 0;
      bool ok = !cl->empty();
      for (char c : *cl) ok = ok && c >= '0' && c <= '9' && (n = n * 10 + (c - '0'), true);
      if (ok) {
        declared_length_ = n;
      } else {
        headers_.Remove("Content-Length");
      }
    }
    if (!BodyAllowed(status_)) {
      headers_.Remove("Content-Length");
    } else if (!declared_length_) {
      if (last) {
        headers_.Set("Content-Length", std::to_string(written_));
      } else if (http11_ && !head_) {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      } else if (!head_) {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (auto c = headers_.Get("Connection"); c && base::EqualFoldAscii(*c, "close"))
      keep_alive_ = false;
    headers_.Remove("Connection");
    if (!keep_alive_) headers_.Set("Connection", "close");

    std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", status_, Reason(status_));
    for (const auto& [name, value] : headers_.Fields()) {
      // A handler's header never splits the reply.
      if (name.find_first_of("\r\n:") != name.npos || value.find_first_of("\r\n") != value.npos)
        continue;
      head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    return head;
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ReplyGate> gate_;
  const bool head_;
  bool keep_alive_;
  const bool http11_;
  Headers headers_;
  int status_ = 0;
  std::string buffer_;
  std::size_t written_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  std::optional<std::size_t> declared_length_;
  std::optional<base::Error> failed_;
};

}  // namespace

void Conn::Dispatch() {
  const auto& msg = parser_->get();
  const bool head = msg.method() == http::verb::head;
  const bool bounded = !core_->options.always_served || !core_->options.always_served(request_);
  if (bounded && !core_->TakeHandlerSlot()) {
    Unavailable(head, base::Sprintf("the agent is busy: %d requests are running already — try "
                                    "again when some have finished",
                                    core_->options.max_handlers));
    return;
  }
  auto gate = std::make_shared<ReplyGate>();
  gate->head = head;
  auto writer = std::make_shared<ConnWriter>(shared_from_this(), gate, head, msg.keep_alive(),
                                             msg.version() >= 11);
  auto request = std::make_shared<Request>(std::move(request_));
  request_ = Request{};
  auto run = core_->workers->Run([core = core_, writer, request, bounded] {
    core->handler(*request, *writer);
    writer->Finish();
    if (bounded) core->ReleaseHandlerSlot();
  });
  if (!run) {
    if (bounded) core_->ReleaseHandlerSlot();
    Unavailable(head, "the agent could not take this request: " + run.error().Message());
    return;
  }
  // What the handler's writer asks of the connection runs on this thread
  // after this function, so the gate can be put in place last.
  gate_ = std::move(gate);
  WatchDeadline();
}

void Conn::Unavailable(bool head, std::string_view message) {
  Recorder reply;
  writeJSONErr(reply, 503, message);
  auto bytes = std::make_shared<std::string>(base::Sprintf("HTTP/1.1 503 %s\r\n", Reason(503)));
  for (const auto& [name, value] : reply.headers.Fields()) *bytes += name + ": " + value + "\r\n";
  *bytes += base::Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", reply.body.size());
  if (!head) *bytes += reply.body;
  stream_.expires_after(core_->options.read_header_timeout);
  asio::async_write(stream_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes](error_code, std::size_t) {
                      self->EndRequest();
                      self->LingerClose();
                    });
}

// --- Core -------------------------------------------------------------------

void Server::Core::Accept(std::shared_ptr<Core> self) {
  acceptor.async_accept([self](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly, as servers do.
      auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(50));
      timer->async_wait([self, timer](error_code) {
        if (self->acceptor.is_open()) self->Accept(self);
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Conn>(self, std::move(socket))->Start();
    self->Accept(self);
  });
}

void Server::Core::CloseIdle() {
  // Closing removes a connection from the set; work on a copy.
  std::vector<Conn*> all(conns.begin(), conns.end());
  for (Conn* c : all) c->CloseIfIdle();
}

// --- Server -----------------------------------------------------------------

Server::Server(Options options, HandlerFunc handler) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  core_->handler = std::move(handler);
  core_->workers.emplace(std::chrono::seconds(10), core_->options.start_thread
                                                       ? core_->options.start_thread
                                                       : ThreadStarter(StartDetachedThread));
  core_->bound_port = core_->options.port;
}

Server::~Server() {
  if (!core_->io_thread.joinable()) return;
  {
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
    core_->shutting_down = true;
    core_->cv.notify_all();
  }
  asio::post(core_->io, [core = core_] {
    error_code ignored;
    core->acceptor.close(ignored);
    std::vector<Conn*> all(core->conns.begin(), core->conns.end());
    for (Conn* c : all) c->CloseNow();
  });
  core_->work.reset();
  core_->io_thread.join();
}

std::string Server::Address() const {
  return core_->options.host + ":" + std::to_string(core_->options.port);
}

int Server::Port() const { return core_->bound_port; }

base::Status Server::Listen() {
  error_code ec;
  const auto address = asio::ip::make_address(core_->options.host, ec);
  auto fail = [&](std::string_view step) {
    return base::Fail(
        base::Error(base::Sprintf("listen tcp %s: %s: %s", Address(), step, ec.message())));
  };
  if (ec) return fail("address");
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(core_->options.port));
  core_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
#if !defined(BOOST_ASIO_WINDOWS)
  // Lets a restarted agent bind while old connections linger in TIME_WAIT.
  // (On Windows this option would let two programs share the port.)
  core_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  core_->acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    core_->acceptor.close(ignored);
    return fail("bind");
  }
  core_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    core_->acceptor.close(ignored);
    return fail("listen");
  }
  core_->bound_port = core_->acceptor.local_endpoint(ec).port();
  core_->work.emplace(core_->io.get_executor());
  core_->io_thread = std::thread([core = core_.get()] { core->io.run(); });
  return {};
}

base::Status Server::Serve() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->shutting_down) return base::Fail(base::Error(kServerClosed, "server closed"));
  }
  asio::post(core_->io, [core = core_] { core->Accept(core); });
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->shutting_down || core_->accept_error.has_value(); });
  if (core_->accept_error) return base::Fail(*core_->accept_error);
  return base::Fail(base::Error(kServerClosed, "server closed"));
}

base::Status Server::ListenAndServe() {
  if (auto s = Listen(); !s) return s;
  return Serve();
}

base::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  {
    std::lock_guard lock(core_->mu);
    core_->shutting_down = true;
    core_->cv.notify_all();
    if (core_->stopped || !core_->io_thread.joinable()) return {};
  }
  asio::post(core_->io, [core = core_] {
    error_code ignored;
    core->acceptor.close(ignored);
    core->CloseIdle();
  });
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_until(lock, until, [&] { return core_->active == 0; })) {
    return base::Fail(base::Error(
        base::kTimedOut, base::Sprintf("shutdown: %d requests still running", core_->active)));
  }
  return {};
}

}  // namespace fernwick::web
