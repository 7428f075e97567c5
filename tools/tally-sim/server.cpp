/*
 * Serves HTTP with blocking calls: one thread accepts connections and gives each to a worker
 * thread, which reads a single request, writes the reply and ends. A request passes through the
 * book changes, then the faults that need no real reply, then the choice of reply, which is sent
 * whole, in part or as chunks while it is generated. The mutex guards the table of workers and the
 * list of ended ones, and also serves the condition variable on which pauses and Wait sleep until
 * the stop flag is set. Stopping joins the acceptor first and the workers after it.
 */
#include "server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>

#include "base/format.h"

namespace fernwick::tallysim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The acceptor is built from `io`, so `io` must stay declared first. Nothing runs the context,
// since the blocking calls do not need it.
struct SimServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// Names match exactly, case included; an unknown one leaves `fault` as it was.
bool ParseFault(std::string_view name, Fault& fault) {
  static constexpr std::pair<std::string_view, Fault> kNames[] = {
      {"none", Fault::kNone},       {"http-status", Fault::kHttpStatus},
      {"slow", Fault::kSlowReply},  {"hang", Fault::kHang},
      {"cut", Fault::kCutBody},     {"stall", Fault::kStallBody},
      {"not-xml", Fault::kNotXml},  {"ignore-range", Fault::kIgnoreRange},
      {"deep", Fault::kDeepNesting}};
  for (const auto& [n, f] : kNames) {
    if (n == name) {
      fault = f;
      return true;
    }
  }
  return false;
}

SimServer::SimServer(SimOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // Replaces any changes the caller passed, so exports read the same object that /sim/change
  // writes to.
  options_.generator.changes = changes_;
}

// Threads must be joined before the members they use go away; destroying a joinable std::thread
// would also end the process.
SimServer::~SimServer() { Stop(); }

// `port` must lie in 0 to 65535, as the cast keeps only the low 16 bits. The first step that fails
// skips the rest, and no thread is started.
base::Result<int> SimServer::Start(int port) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Sprintf("cannot listen on 127.0.0.1:%d: %s", port, ec.message()));
  // For port 0 the system picks one, so the real number is read back; Stop needs it to connect.
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

void SimServer::Stop() {
  // Only the first call does the work, so the destructor is harmless after an explicit Stop.
  if (stopping_.exchange(true)) return;
  cv_.notify_all();
  if (acceptor_thread_.joinable()) {
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket wake(impl_->io);
    wake.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    // Once the acceptor has ended, no worker can be added behind the swap below.
    acceptor_thread_.join();
  }
  // Joined outside the lock, because a worker takes `mu_` to report its end and would otherwise
  // deadlock with this thread.
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& [id, t] : workers) t.join();
}

std::size_t SimServer::threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void SimServer::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_.load(); });
}

// wait_for gives the predicate's value, hence the negation: true means the full time passed. The
// mutex is released while waiting.
bool SimServer::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void SimServer::AcceptLoop() {
  while (!stopping_) {
    auto socket = std::make_shared<tcp::socket>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(*socket, ec);
    // The connection Stop makes to wake this thread ends here and gets no worker.
    if (stopping_) break;
    if (ec) continue;
    // Held until the new worker is in the table, so even a very quick one cannot report its number
    // before `find` could see it. Joining under the lock is fine: a listed worker has already
    // released it.
    std::lock_guard lock(mu_);
    // Join the threads of connections that have ended: a long run serves
    // hundreds of thousands of requests.
    for (std::uint64_t id : finished_) {
      auto it = workers_.find(id);
      it->second.join();
      workers_.erase(it);
    }
    finished_.clear();
    const std::uint64_t id = next_worker_++;
    workers_.emplace(id, std::thread([this, socket, id] {
                       Serve(socket);
                       std::lock_guard done(mu_);
                       finished_.push_back(id);
                     }));
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

namespace {

std::string Head(int status, std::string_view reason, std::string_view content_type,
                 std::string_view length_or_chunked) {
  return base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\n%s\r\nConnection: close\r\n\r\n",
                       status, reason, content_type, length_or_chunked);
}

std::string Length(std::size_t n) { return base::Sprintf("Content-Length: %d", n); }

// A well-formed reply whose one record element holds elements nested
// 200,000 levels deep (1.4 MB).
std::string DeepReply(std::string_view record_tag) {
  constexpr int kLevels = 200'000;
  std::string out = base::Sprintf("<ENVELOPE><BODY><DATA><%s>", record_tag);
  for (int i = 0; i < kLevels; ++i) out += "<A>";
  for (int i = 0; i < kLevels; ++i) out += "</A>";
  out += base::Sprintf("</%s></DATA></BODY></ENVELOPE>\r\n", record_tag);
  return out;
}

// One chunk of a chunked body: size in hex, the bytes, CRLF.
void AppendChunk(std::string& out, std::string_view piece) {
  // Room for 16 hex digits, CRLF and the terminating null. A piece of 300 bytes gets the size line
  // "12c".
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  out += size;
  out += piece;
  out += "\r\n";
}

}  // namespace

// The untyped handle keeps Asio out of the header; it must hold the tcp::socket that AcceptLoop
// made.
void SimServer::Serve(std::shared_ptr<void> handle) {
  auto& socket = *std::static_pointer_cast<tcp::socket>(handle);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A body over 1,048,576 bytes makes the read fail, and the connection closes without a reply.
  parser.body_limit(1 << 20);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return;
  ++requests_;
  const std::string body = parser.get().body();
  auto send = [&](std::string_view bytes) {
    boost::system::error_code wec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), wec);
    return !wec;
  };
  constexpr std::string_view kXml = "text/xml; charset=utf-8";

  // Comes before the faults, so the books can be changed whichever fault is chosen.
  if (parser.get().target() == "/sim/change" && parser.get().method() == http::verb::post) {
    auto applied = changes_->Apply(body);
    const std::string text = applied ? *applied : applied.error().Message() + "\n";
    send(Head(applied ? 200 : 400, applied ? "OK" : "Bad Request",
              applied ? "application/json" : "text/plain", Length(text.size())) +
         text);
    return;
  }

  // Faults that depend on the real reply fall to the default and are applied further down.
  switch (options_.fault) {
    case Fault::kHttpStatus: {
      const std::string text = "Internal error\r\n";
      send(Head(options_.status, "Error", "text/plain", Length(text.size())) + text);
      return;
    }
    case Fault::kSlowReply:
      if (!Pause(options_.delay)) return;
      break;
    case Fault::kHang:
      Pause(std::chrono::hours(24));
      return;
    case Fault::kNotXml: {
      const std::string text = "TallyPrime Server is Running\r\n";
      send(Head(200, "OK", kXml, Length(text.size())) + text);
      return;
    }
    case Fault::kDeepNesting: {
      const std::string text = DeepReply(IsCompanyListRequest(body) ? "COMPANY" : "VOUCHER");
      send(Head(200, "OK", kXml, Length(text.size())) + text);
      return;
    }
    default:
      break;
  }

  ExportQuery query;
  std::string reply;
  bool streamed_export = false;
  if (IsCompanyListRequest(body)) {
    reply = CompanyListReply(options_.companies);
  } else if (ParseExportRequest(body, query)) {
    if (!options_.export_reply.empty()) {
      reply = options_.export_reply;
    } else if (!IsVoucherReport(query.report)) {
      reply = UnknownReportReply(query.report);
    } else {
      // Only noted here, since the export may be built as text or streamed.
      streamed_export = true;
    }
  } else {
    const std::string text = "Unknown Request, cannot be processed\r\n";
    send(Head(200, "OK", kXml, Length(text.size())) + "<RESPONSE>" + text + "</RESPONSE>");
    return;
  }

  // A copy for this request, as other workers read `options_` at the same time.
  GeneratorOptions gen = options_.generator;
  if (options_.fault == Fault::kIgnoreRange) gen.ignore_range = true;

  // The head announces the full length, so an export is built in memory first. A reply of 1001
  // bytes announces 1001 and sends 500.
  if (options_.fault == Fault::kCutBody || options_.fault == Fault::kStallBody) {
    if (streamed_export) reply = GenerateExportText(query, gen);
    if (!send(Head(200, "OK", kXml, Length(reply.size())))) return;
    if (!send(std::string_view(reply).substr(0, reply.size() / 2))) return;
    if (options_.fault == Fault::kStallBody) Pause(std::chrono::hours(24));
    return;  // closing the socket cuts the body short
  }

  if (!streamed_export) {
    send(Head(200, "OK", kXml, Length(reply.size())) + reply);
    return;
  }
  if (options_.build_bytes_per_second > 0) {
    // Measure the reply, then wait out the rest of the time Tally would
    // spend building it.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t size = 0;
    GenerateExport(query, gen, [&](std::string_view piece) { size += piece.size(); });
    // Computed in floating point to keep fractions: 1500 bytes at 1000 per second take 1500 ms,
    // and if measuring took 200, the pause is 1300.
    const auto build =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(
            static_cast<double>(size) / static_cast<double>(options_.build_bytes_per_second)));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (build > spent && !Pause(build - spent)) return;
  }
  // Chunked, so that replies of any size are generated as they are sent.
  if (!send(Head(200, "OK", kXml, "Transfer-Encoding: chunked"))) return;
  bool ok = true;
  std::string frame;
  GenerateExport(query, gen, [&](std::string_view piece) {
    // An empty piece would be framed as "0", which ends a chunked body. The sink cannot halt the
    // generator, so after a failed send the remaining pieces are dropped.
    if (!ok || piece.empty() || stopping_) return;
    frame.clear();
    AppendChunk(frame, piece);
    ok = send(frame);
  });
  if (ok) send("0\r\n\r\n");
}

}  // namespace fernwick::tallysim
