// cloud-sim: a stand-in for the cloud service, on 127.0.0.1 only: its
// webhooks and its API (sign-in, two-step verification, datasets).
//
//   cloud-sim [--source ID=SECRET ...] [--store FILE] [--port N]
//             [--port-file FILE] [--fault MODE] [--slow-ms N] [--bench] [--idle]
//             [--max-bytes-per-second N] [--fail-push N]
//             [--account EMAIL=PASSWORD ...] [--totp EMAIL=BASE32 ...]
//             [--recovery EMAIL=CODE ...] [--enrol EMAIL ...] [--accounts FILE]
//             [--api-fault MODE ...] [--lockout-after N] [--issued FILE]
//
// The API, under /api (its base URL is http://127.0.0.1:PORT/api):
//   POST /api/auth/login, POST /api/auth/mfa/verify, POST /api/datasets,
//   GET /api/datasets/{id}/data-source. Accounts come from --account (plain
//   sign-in; --totp adds two-step verification with a Base32 key, --recovery
//   a single-use recovery code, --enrol makes it one that must set up
//   two-step verification first) or from a JSON FILE (see cloud_api.h).
//   Dataset calls want a bearer token that sign-in issued. After
//   --lockout-after failed sign-ins in a row (default 5) an account gets 429
//   for 15 minutes. A dataset's data source takes pushes at its webhook
//   below, signed with the secret that the data-source read handed out.
//   GET /sim/cloud gives the API's counters as JSON. --issued FILE gets one
//   line "KIND VALUE" for each token and webhook secret handed out, so that
//   tests can search for them afterwards.
//
// API fault modes (--api-fault, repeatable): login-401, data-source-500,
// dataset-no-id, dataset-no-source-id, data-source-no-id,
// data-source-no-secret, slow (every API reply waits --slow-ms).
//
// POST /api/webhooks/{ID} checks X-Signature (HMAC-SHA-256 of the body with
// that source's secret, lower-case hex), keeps the latest version of each
// external_ref in the JSON-lines FILE, and answers {"ingested": n} with n the
// records it had not seen or held with other content (revisions). GET
// /sim/totals gives counters as JSON: records received, revisions, and
// references stored.
//
// A push must be what the agent sends and nothing looser: Content-Type
// application/json, and a body that is exactly the compact, key-sorted,
// HTML-safe JSON text of its records (each record is decoded and encoded
// again, and the two must be equal); anything else gets 400. --bench checks
// only the signature and the array's shape, stores nothing and counts every
// record of an accepted push as ingested, so a benchmark's receiver does
// not take CPU time from the agent it measures. --idle runs the stand-in
// only in processor time nothing else wants: the real service runs on
// another machine and takes none of the agent's (for benchmarks on a
// machine with few processors).
//
// --max-bytes-per-second N reads every request body at most N bytes a
// second, as a slow uplink would deliver it. --fail-push N answers the Nth
// webhook request of the run (counting from 1) with 500 and stores nothing.
//
// MODE, applied to every webhook request of the run:
//   none   normal service (default)
//   500    answer 500 without storing
//   401    answer 401 without storing
//   slow   store, then wait --slow-ms (default 65000) before answering
//   close  store, then close the connection without an answer
//   odd    store, then answer 202 with a body that is not JSON
//   hang   read the body, store nothing and never answer (the connection
//          stays open until the client gives up)
//   close-early  close the connection as soon as the head has arrived,
//          while the body is still coming

// Boost 1.74 uses std::exchange without including <utility>: standard headers first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Boost.Beast after the standard headers.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "cloud_api.h"
#include "platform/files.h"
#include "platform/system.h"
#include "receiver.h"
#include "totp.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using fernwick::cloudsim::CloudApi;
using fernwick::cloudsim::Store;

enum class Fault { kNone, k500, k401, kSlow, kClose, kOdd, kHang, kCloseEarly };

struct Options {
  unsigned short port = 0;
  std::filesystem::path port_file;
  std::filesystem::path store;
  std::map<std::string, std::string> secrets;  // data source id -> secret
  Fault fault = Fault::kNone;
  std::chrono::milliseconds slow{65'000};
  bool bench = false;                      // check the signature only
  bool idle = false;                       // run at idle priority
  std::uint64_t max_bytes_per_second = 0;  // 0: as fast as they come
  std::uint64_t fail_push = 0;             // 0: none
  CloudApi::Options api;
  std::filesystem::path issued;
};

std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

// Whether a Content-Type names JSON: "application/json", in any letter
// case, with or without parameters.
bool IsJson(std::string_view content_type) {
  const std::string_view type = content_type.substr(0, content_type.find(';'));
  std::string_view trimmed = type;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
    trimmed.remove_suffix(1);
  }
  return fernwick::base::EqualFoldAscii(trimmed, "application/json");
}

constexpr std::uint64_t kMaxBody = 4ull << 30;
constexpr std::size_t kReadBuffer = std::size_t{64} * 1024;
constexpr std::string_view kWebhookPrefix = "/api/webhooks/";
constexpr std::size_t kMaxApiBody = std::size_t{1} << 20;

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(
      stderr,
      "cloud-sim: %s\nusage: cloud-sim --source ID=SECRET [--source ...] [--store FILE] "
      "[--port N] [--port-file FILE] [--fault none|500|401|slow|close|odd|hang|close-early] "
      "[--slow-ms N] [--bench] [--idle] [--max-bytes-per-second N] [--fail-push N] [--account "
      "EMAIL=PASSWORD] [--totp EMAIL=BASE32] "
      "[--recovery EMAIL=CODE] [--enrol EMAIL] [--accounts FILE] [--api-fault MODE] "
      "[--lockout-after N] [--issued FILE]\n",
      problem.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      o.port = static_cast<unsigned short>(std::stoi(value()));
    } else if (arg == "--port-file") {
      o.port_file = value();
    } else if (arg == "--store") {
      o.store = value();
    } else if (arg == "--source") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) Usage("--source wants ID=SECRET");
      o.secrets[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (arg == "--fault") {
      static const std::map<std::string, Fault> kFaults = {
          {"none", Fault::kNone},   {"500", Fault::k500},
          {"401", Fault::k401},     {"slow", Fault::kSlow},
          {"close", Fault::kClose}, {"odd", Fault::kOdd},
          {"hang", Fault::kHang},   {"close-early", Fault::kCloseEarly}};
      auto it = kFaults.find(value());
      if (it == kFaults.end()) Usage("unknown fault mode");
      o.fault = it->second;
    } else if (arg == "--max-bytes-per-second") {
      o.max_bytes_per_second = std::stoull(value());
    } else if (arg == "--fail-push") {
      o.fail_push = std::stoull(value());
    } else if (arg == "--bench") {
      o.bench = true;
    } else if (arg == "--idle") {
      o.idle = true;
    } else if (arg == "--slow-ms") {
      o.slow = std::chrono::milliseconds(std::stoll(value()));
    } else if (arg == "--account") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        Usage("--account wants EMAIL=PASSWORD");
      }
      o.api.accounts.push_back({.email = v.substr(0, eq), .password = v.substr(eq + 1)});
    } else if (arg == "--totp" || arg == "--recovery" || arg == "--enrol") {
      const std::string v = value();
      const auto eq = arg == "--enrol" ? v.size() : v.find('=');
      if (eq == std::string::npos || eq == 0) Usage(arg + " wants EMAIL=VALUE");
      const std::string email = v.substr(0, eq);
      auto account = std::find_if(o.api.accounts.begin(), o.api.accounts.end(),
                                  [&](const auto& a) { return a.email == email; });
      if (account == o.api.accounts.end()) Usage(arg + ": give --account " + email + " first");
      if (arg == "--enrol") {
        account->must_enrol = true;
      } else if (arg == "--recovery") {
        account->recovery_codes.insert(v.substr(eq + 1));
      } else {
        auto key = fernwick::cloudsim::DecodeBase32(v.substr(eq + 1));
        if (!key || key->empty()) Usage("--totp wants a Base32 key");
        account->totp_key = *key;
      }
    } else if (arg == "--accounts") {
      auto accounts = fernwick::cloudsim::LoadAccounts(value());
      if (!accounts) Usage(accounts.error().Message());
      o.api.accounts.insert(o.api.accounts.end(), accounts->begin(), accounts->end());
    } else if (arg == "--api-fault") {
      auto fault = fernwick::cloudsim::ParseApiFault(value());
      if (!fault) Usage(fault.error().Message());
      o.api.faults.insert(*fault);
    } else if (arg == "--issued") {
      o.issued = value();
    } else if (arg == "--lockout-after") {
      o.api.lockout_after = std::stoi(value());
    } else {
      Usage("unknown argument " + arg);
    }
  }
  return o;
}

std::string TotalsJson(const fernwick::cloudsim::Totals& t) {
  std::string out;
  fernwick::base::JsonWriter w(out);
  w.BeginObject();
  w.Key("accepted_pushes");
  w.Int(static_cast<std::int64_t>(t.accepted_pushes));
  w.Key("pushes");
  w.Int(static_cast<std::int64_t>(t.pushes));
  w.Key("records_received");
  w.Int(static_cast<std::int64_t>(t.records_received));
  w.Key("records_stored");
  w.Int(static_cast<std::int64_t>(t.records_stored));
  w.Key("rejected_pushes");
  w.Int(static_cast<std::int64_t>(t.rejected_pushes));
  w.Key("revisions");
  w.Int(static_cast<std::int64_t>(t.revisions));
  w.Key("stored_by_source");
  w.BeginObject();
  for (const auto& [source, n] : t.stored_by_source) {
    w.Key(source);
    w.Int(static_cast<std::int64_t>(n));
  }
  w.EndObject();
  w.EndObject();
  return out;
}

// A request body goes, as it arrives, to the push being taken (when there
// is one) and is dropped otherwise: no body is ever held whole.
struct IntakeBody {
  struct value_type {
    fernwick::cloudsim::Intake* intake = nullptr;
    std::string* keep = nullptr;  // an API request's body, up to kMaxApiBody
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::string_view piece(static_cast<const char*>(b.data()), b.size());
        if (body_.intake) body_.intake->Feed(piece);
        if (body_.keep && body_.keep->size() < kMaxApiBody) {
          body_.keep->append(piece.substr(0, kMaxApiBody - body_.keep->size()));
        }
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Pushes are taken one at a time, in the order they arrive; the others wait
// with their bodies unread.
class TurnQueue {
 public:
  using Executor = net::any_io_executor;

  void Wait(Executor executor, std::function<void()> start) {
    if (busy_) {
      waiting_.emplace_back(std::move(executor), std::move(start));
      return;
    }
    busy_ = true;
    net::post(executor, std::move(start));
  }

  void Done() {
    if (closed_) return;
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    auto [executor, start] = std::move(waiting_.front());
    waiting_.pop_front();
    net::post(executor, std::move(start));
  }

  // The server has stopped: sessions still ending start no more turns.
  void Close() {
    closed_ = true;
    waiting_.clear();
  }

 private:
  bool busy_ = false;
  bool closed_ = false;
  std::deque<std::pair<Executor, std::function<void()>>> waiting_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Options& options, Store& store, TurnQueue& turns, CloudApi& api,
          std::uint64_t& webhook_requests)
      : stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        options_(options),
        store_(store),
        turns_(turns),
        api_(api),
        webhook_requests_(webhook_requests) {}

  ~Session() {
    intake_.reset();  // undoes a push that did not finish
    if (has_turn_) turns_.Done();
  }

  void Start() {
    // Bodies are read in pieces as large as the buffer's free room (up to
    // 64 KiB a read): without room, a large push takes many small reads.
    buffer_.reserve(kReadBuffer);
    Read();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(std::chrono::minutes(5));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Route();
                            });
  }

  // Reads the rest of the request body, then calls `then`.
  template <class Then>
  void ReadBody(Then then) {
    if (options_.max_bytes_per_second > 0) {
      body_started_ = std::chrono::steady_clock::now();
      body_read_ = 0;
      return ReadSlowly(std::move(then));
    }
    stream_.expires_after(std::chrono::minutes(5));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this(), then = std::move(then)](beast::error_code ec,
                                                                         std::size_t) mutable {
                       if (ec) return self->Close();
                       then();
                     });
  }

  // ReadBody at --max-bytes-per-second: each read waits until the bytes
  // read so far are due at that rate.
  template <class Then>
  void ReadSlowly(Then then) {
    if (parser_->is_done()) return then();
    const auto due = body_started_ + std::chrono::microseconds(body_read_ * 1'000'000 /
                                                               options_.max_bytes_per_second);
    timer_.expires_at(due);
    timer_.async_wait(
        [self = shared_from_this(), then = std::move(then)](beast::error_code) mutable {
          self->stream_.expires_after(std::chrono::minutes(5));
          http::async_read_some(
              self->stream_, self->buffer_, *self->parser_,
              [self, then = std::move(then)](beast::error_code ec, std::size_t n) mutable {
                if (ec) return self->Close();
                self->body_read_ += n;
                self->ReadSlowly(std::move(then));
              });
        });
  }

  void Route() {
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    target_ = std::string(ToStd(req.target()));
    auto self = shared_from_this();
    if (req.method() == http::verb::get && target_ == "/sim/totals") {
      return ReadBody(
          [self] { self->Reply(http::status::ok, TotalsJson(self->store_.Snapshot())); });
    }
    if (req.method() == http::verb::get && target_ == "/sim/cloud") {
      return ReadBody([self] { self->Reply(http::status::ok, self->api_.CountersJson()); });
    }
    if (!target_.starts_with(kWebhookPrefix) && CloudApi::Serves(target_)) return ServeApi();
    if (req.method() != http::verb::post || !target_.starts_with(kWebhookPrefix)) {
      return ReadBody([self] { self->Reply(http::status::not_found, R"({"error":"not found"})"); });
    }
    const std::string source = target_.substr(kWebhookPrefix.size());
    const std::string* secret = nullptr;
    if (auto given = options_.secrets.find(source); given != options_.secrets.end()) {
      secret = &given->second;
    } else {
      secret = api_.SecretFor(source);
    }
    if (source.empty() || source.find('/') != std::string::npos || secret == nullptr) {
      return ReadBody([self] {
        self->store_.CountPush(false);
        self->Reply(http::status::not_found, R"({"error":"unknown data source"})");
      });
    }
    if (++webhook_requests_ == options_.fail_push) {
      return ReadBody([self] {
        self->store_.CountPush(false);
        self->Log(500, "failing this push as asked");
        self->Reply(http::status::internal_server_error, "internal server error");
      });
    }
    if (options_.fault == Fault::k500) {
      return ReadBody([self] {
        self->store_.CountPush(false);
        self->Reply(http::status::internal_server_error, "internal server error");
      });
    }
    if (options_.fault == Fault::k401) {
      return ReadBody([self] {
        self->store_.CountPush(false);
        self->Reply(http::status::unauthorized, R"({"error":"invalid signature"})");
      });
    }
    if (options_.fault == Fault::kCloseEarly) {
      store_.CountPush(false);
      return Close();
    }
    if (options_.fault == Fault::kHang) {
      return ReadBody([self] {
        self->store_.CountPush(false);
        self->stream_.expires_never();
        self->timer_.expires_after(std::chrono::hours(24));
        self->timer_.async_wait([self](beast::error_code) { self->Close(); });
      });
    }
    if (!options_.bench && !IsJson(ToStd(req[http::field::content_type]))) {
      return ReadBody([self] {
        self->store_.CountPush(false);
        self->Log(400, "content type is not application/json");
        self->Reply(http::status::bad_request,
                    R"({"error":"content type must be application/json"})");
      });
    }
    turns_.Wait(stream_.get_executor(),
                [self, source, secret = *secret] { self->TakePush(source, secret); });
  }

  // An API request: its body is kept (up to kMaxApiBody), then answered.
  void ServeApi() {
    parser_->get().body().keep = &api_body_;
    api_body_.clear();
    ReadBody([self = shared_from_this()] {
      const auto& req = self->parser_->get();
      fernwick::cloudsim::ApiRequest request{
          .method = std::string(ToStd(req.method_string())),
          .target = self->target_,
          .authorization = std::string(ToStd(req[http::field::authorization])),
          .content_type = std::string(ToStd(req[http::field::content_type])),
          .body = std::move(self->api_body_)};
      self->parser_->get().body().keep = nullptr;
      auto reply = self->api_.Handle(request);
      std::fprintf(stderr, "cloud-sim: %s %s -> %d\n", request.method.c_str(),
                   self->target_.c_str(), reply.status);
      const auto status = static_cast<http::status>(reply.status);
      if (!self->api_.Has(fernwick::cloudsim::ApiFault::kSlow)) {
        return self->Reply(status, std::move(reply.body));
      }
      self->timer_.expires_after(self->options_.slow);
      self->stream_.expires_never();
      self->timer_.async_wait([self, status, body = std::move(reply.body)](beast::error_code) {
        self->Reply(status, body);
      });
    });
  }

  void TakePush(const std::string& source, const std::string& secret) {
    has_turn_ = true;
    auto intake = store_.BeginIntake(source, secret, /*check_form=*/!options_.bench,
                                     /*keep=*/!options_.bench);
    if (!intake) {
      const std::string problem = intake.error().Message();
      return ReadBody([self = shared_from_this(), problem] {
        self->ReleaseTurn();
        self->store_.CountPush(false);
        self->Log(500, problem);
        self->Reply(http::status::internal_server_error, "cannot store");
      });
    }
    intake_ = std::move(*intake);
    parser_->get().body().intake = intake_.get();
    ReadBody([self = shared_from_this()] { self->FinishPush(); });
  }

  void ReleaseTurn() {
    intake_.reset();
    if (has_turn_) turns_.Done();
    has_turn_ = false;
  }

  void FinishPush() {
    using Verdict = fernwick::cloudsim::Intake::Verdict;
    parser_->get().body().intake = nullptr;
    const auto outcome = intake_->Finish(ToStd(parser_->get()["X-Signature"]));
    ReleaseTurn();
    switch (outcome.verdict) {
      case Verdict::kBadSignature:
        store_.CountPush(false);
        Log(401, outcome.problem);
        return Reply(http::status::unauthorized, R"({"error":"invalid signature"})");
      case Verdict::kMalformed:
        store_.CountPush(false);
        Log(400, outcome.problem);
        return Reply(http::status::bad_request, R"({"error":"malformed body"})");
      case Verdict::kStoreFailed:
        store_.CountPush(false);
        Log(500, outcome.problem);
        return Reply(http::status::internal_server_error, "cannot store");
      case Verdict::kStored:
        break;
    }
    store_.CountPush(true);
    Log(200, fernwick::base::Sprintf("ingested %d of %d", outcome.ingested(), outcome.records));
    switch (options_.fault) {
      case Fault::kClose:
        return Close();
      case Fault::kOdd:
        return Reply(http::status::accepted, "queued for processing\n", "text/plain");
      case Fault::kSlow: {
        std::string answer = fernwick::base::Sprintf("{\"ingested\":%d}", outcome.ingested());
        timer_.expires_after(options_.slow);
        stream_.expires_never();
        timer_.async_wait([self = shared_from_this(), answer](beast::error_code) {
          self->Reply(http::status::ok, answer);
        });
        return;
      }
      default:
        return Reply(http::status::ok,
                     fernwick::base::Sprintf("{\"ingested\":%d}", outcome.ingested()));
    }
  }

  void Log(int status, const std::string& what) {
    std::fprintf(stderr, "cloud-sim: POST %s -> %d (%s)\n", target_.c_str(), status, what.c_str());
  }

  void Reply(http::status status, std::string body, const char* content_type = "application/json") {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "cloud-sim");
    res->set(http::field::content_type, content_type);
    res->keep_alive(keep_alive_);
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !self->keep_alive_) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<IntakeBody>> parser_;
  net::steady_timer timer_;
  const Options& options_;
  Store& store_;
  TurnQueue& turns_;
  CloudApi& api_;
  std::uint64_t& webhook_requests_;  // of the run, in arrival order
  std::chrono::steady_clock::time_point body_started_;
  std::uint64_t body_read_ = 0;  // bytes of the body read so far
  std::string api_body_;
  std::unique_ptr<fernwick::cloudsim::Intake> intake_;
  bool has_turn_ = false;
  std::string target_;
  bool keep_alive_ = false;
};

void Accept(tcp::acceptor& acceptor, const Options& options, Store& store, TurnQueue& turns,
            CloudApi& api, std::uint64_t& webhook_requests) {
  acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    std::make_shared<Session>(std::move(socket), options, store, turns, api, webhook_requests)
        ->Start();
    Accept(acceptor, options, store, turns, api, webhook_requests);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.secrets.empty() && options.api.accounts.empty()) {
    Usage("at least one --source or account is needed");
  }
  if (options.idle) {
    if (auto idle = fernwick::platform::RunOnlyWhenIdle(); !idle) {
      std::fprintf(stderr, "cloud-sim: %s\n", idle.error().Message().c_str());
      return 1;
    }
  }
  auto store = Store::Open(options.store);
  if (!store) {
    std::fprintf(stderr, "cloud-sim: %s\n", store.error().Message().c_str());
    return 1;
  }

  CloudApi::Options api_options = options.api;
  std::ofstream issued;
  if (!options.issued.empty()) {
    issued.open(options.issued, std::ios::binary | std::ios::app);
    if (!issued) {
      std::fprintf(stderr, "cloud-sim: cannot open %s\n", options.issued.c_str());
      return 1;
    }
    api_options.on_issue = [&issued](std::string_view kind, std::string_view value) {
      issued << kind << ' ' << value << '\n' << std::flush;
    };
  }
  CloudApi api(api_options);
  TurnQueue turns;                     // outlives the sessions that io ends when destroyed
  std::uint64_t webhook_requests = 0;  // the same; io runs on this thread alone
  net::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "cloud-sim: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                 ec.message().c_str());
    return 1;
  }
  const unsigned short port = acceptor.local_endpoint().port();
  if (!options.port_file.empty()) {
    auto written = fernwick::platform::ReplaceFile(options.port_file, std::to_string(port),
                                                   fernwick::platform::FileAccess::kShared);
    if (!written) {
      std::fprintf(stderr, "cloud-sim: %s\n", written.error().Message().c_str());
      return 1;
    }
  }
  std::printf("cloud-sim listening on 127.0.0.1:%u\n", port);
  std::fflush(stdout);

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  Accept(acceptor, options, **store, turns, api, webhook_requests);
  io.run();
  turns.Close();
  return 0;
}
