#include "tally/client.h"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/http_client.h"
#include "tally/sanitize.h"
#include "tally/xml_reader.h"

namespace fernwick::tally {
namespace {

constexpr std::string_view kListCompaniesEnvelope =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>EXPORT</TALLYREQUEST>"
    "<TYPE>COLLECTION</TYPE><ID>List of Companies</ID></HEADER>"
    "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
    "</STATICVARIABLES>"
    "<TDL><TDLMESSAGE><COLLECTION NAME=\"List of Companies\" ISMODIFY=\"No\"><TYPE>Company</TYPE>"
    "<FETCH>NAME</FETCH></COLLECTION></TDLMESSAGE></TDL>"
    "</DESC></BODY></ENVELOPE>";
static_assert(kListCompaniesEnvelope.size() == 388);

constexpr std::chrono::milliseconds kCompanyListTimeout{30'000};

// Record elements handed from the parser to the assembly thread at a time,
// and how many such batches may wait. A batch also goes once its elements
// take kBatchBytes in flat form: large vouchers (tens of kilobytes, most of
// it in flat events) would otherwise make every batch, waiting or spare,
// several megabytes. Eight waiting keep the parser going while the assembly
// thread is held up, as it is when a sync pass encodes and pushes on the
// same two cores (a first pass ran 10% faster than with two).
constexpr std::size_t kSubtreesPerBatch = 32;
constexpr std::size_t kBatchBytes = std::size_t{1024} * 1024;
constexpr std::size_t kBatchesInFlight = 8;

// How a reply body moves between the threads that read it: pieces of about
// kPieceBytes, at most kPiecesInFlight of them waiting to be parsed.
constexpr std::size_t kPieceBytes = std::size_t{256} * 1024;
constexpr std::size_t kPiecesInFlight = 4;

std::thread StartStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

// Runs `body` on a thread from `start_thread`, or says why there is none.
base::Result<std::thread> StartThread(const ThreadStarter& start_thread,
                                      std::function<void()> body) {
  try {
    return start_thread(std::move(body));
  } catch (const std::system_error& e) {
    return base::Fail(
        base::Error(kThreadUnavailable, base::Sprintf("cannot start a thread: %s", e.what())));
  }
}

// Streams a reply through the cleaner into the XML reader, reading at most
// maxReplyBytes(). The transfer only cuts the body into pieces; cleaning and
// XML parsing run on a thread of their own, so the two overlap and the
// transfer's time-out (which leaves out the time OnBody waits for room)
// counts the exchange alone. Once the document failed or its root closed,
// the rest of the body is still read (and dropped), so that a failing
// connection is reported as such, as it would be if the body were read
// whole first.
class ReplyReader : public platform::HttpReplySink {
 public:
  // `stop`, when given, ends the exchange once it is set.
  ReplyReader(XmlReader& xml, const std::atomic<bool>* stop) : xml_(xml), stop_(stop) {
    piece_.reserve(kPieceBytes);
  }

  ~ReplyReader() override { StopParsing(); }

  // Starts the parse thread; the reader takes no body before.
  base::Status Start(const ThreadStarter& start_thread) {
    base::Result<std::thread> parser = StartThread(start_thread, [this] { Parse(); });
    if (!parser) return base::Fail(parser.error());
    parser_ = std::move(*parser);
    return {};
  }

  bool OnStatus(int status) override {
    status_ = status;
    return status >= 200 && status <= 299;
  }

  bool OnBody(std::string_view chunk) override {
    if (Stopped()) return false;
    const std::size_t room = cap_ - received_;
    if (chunk.size() > room) {
      // A reply of exactly the cap is whole; one byte more and it is cut.
      cut_ = true;
      chunk = chunk.substr(0, room);
    }
    received_ += chunk.size();
    if (!parse_ended_.load(std::memory_order_relaxed)) {
      piece_.append(chunk);
      if (piece_.size() >= kPieceBytes) SendPiece();
    }
    return !cut_;
  }

  // After the body ended: the document's verdict. A document left open by
  // the cut says so, rather than only that the XML ended early.
  base::Status Finish() {
    if (!piece_.empty()) SendPiece();
    StopParsing();
    if (parse_error_) return base::Fail(*parse_error_);
    if (xml_.RootClosed()) return {};
    cleaned_.clear();
    sanitizer_.Finish(cleaned_);
    base::Status st = xml_.Feed(cleaned_);
    if (st) st = xml_.Finish();
    if (!st && cut_) {
      return base::Fail(base::Error::Wrap(
          kTallyReplyCut,
          base::Sprintf("the reply is larger than %s and was cut there", describeReplyCap(cap_)),
          st.error()));
    }
    return st;
  }

  int status() const { return status_; }

 private:
  bool Stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  void SendPiece() {
    pieces_.Send(std::move(piece_));
    // A piece the parser is done with, when there is one: large buffers
    // made afresh for every piece would cost a page fault per page.
    piece_ = spare_.TryReceive().value_or(std::string());
    piece_.clear();
    piece_.reserve(kPieceBytes);
  }

  // Ends the parse thread once it has read every piece sent.
  void StopParsing() {
    pieces_.Close();
    if (parser_.joinable()) parser_.join();
  }

  // The parse thread: everything below touches the cleaner and the reader
  // only here until StopParsing has joined it.
  void Parse() {
    for (;;) {
      std::optional<std::string> piece = pieces_.Receive();
      if (!piece) return;
      if (!parse_error_ && !xml_.RootClosed() && !Stopped()) {
        cleaned_.clear();
        sanitizer_.Feed(*piece, cleaned_);
        if (auto st = xml_.Feed(cleaned_); !st) parse_error_ = st.error();
        if (parse_error_ || xml_.RootClosed()) parse_ended_.store(true, std::memory_order_relaxed);
      }
      spare_.Send(std::move(*piece));  // never waits: see spare_
    }
  }

  XmlReader& xml_;
  const std::atomic<bool>* stop_;
  const std::size_t cap_ = maxReplyBytes();
  bool cut_ = false;
  std::size_t received_ = 0;
  int status_ = 0;
  std::string piece_;
  base::Channel<std::string> pieces_{kPiecesInFlight};
  // Parsed pieces on their way back for reuse. It has room for every piece
  // that can exist at once (queued, being parsed, being filled), so giving
  // one back never waits.
  base::Channel<std::string> spare_{kPiecesInFlight + 2};
  std::atomic<bool> parse_ended_{false};  // later pieces need not be sent
  StreamingSanitizer sanitizer_;
  std::string cleaned_;
  std::optional<base::Error> parse_error_;
  std::thread parser_;
};

// Posts `envelope` and runs the reply through `xml`. The parse failure
// message is `parse_context`.
base::Status Exchange(const std::string& host, std::int64_t port, std::string_view envelope,
                      std::chrono::milliseconds timeout, std::string_view parse_context,
                      XmlReader& xml, const ThreadStarter& start_thread,
                      const std::atomic<bool>* stop = nullptr) {
  platform::HttpRequest http;
  http.method = "POST";
  http.url = base::Sprintf("http://%s:%d", host, port);
  http.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
  http.body = envelope;
  http.timeout = timeout;

  ReplyReader reply(xml, stop);
  if (auto st = reply.Start(start_thread); !st) return st;
  base::Result<int> sent = platform::SendHttp(http, reply);
  if (!sent) {
    if (sent.error().Is(platform::kBodyReadFailed)) {
      return base::Fail(
          base::Error::Wrap(kTallyReadFailed, "cannot read Tally's response", sent.error()));
    }
    return base::Fail(base::Error::Wrap(
        kTallyUnreachable, base::Sprintf("cannot reach Tally at %s", http.url), sent.error()));
  }
  if (*sent < 200 || *sent > 299) {
    return base::Fail(base::Error::WithDetail(TallyHttpStatus{*sent},
                                              base::Sprintf("Tally returned HTTP %d", *sent)));
  }
  if (auto st = reply.Finish(); !st) {
    return base::Fail(base::Error::Wrap(kTallyParseFailed, parse_context, st.error()));
  }
  return {};
}

}  // namespace

std::string escapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, i);
    switch (d.rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (!d.valid || !isValidXMLChar(d.rune)) {
          base::AppendRune(out, base::kReplacementChar);
        } else {
          out.append(text.substr(i, d.size));
        }
    }
    i += d.size;
  }
  return out;
}

std::string buildRequestXML(const FetchRequest& request) {
  std::string xml =
      "<ENVELOPE><HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER><BODY><EXPORTDATA>"
      "<REQUESTDESC><REPORTNAME>";
  xml += escapeXMLText(request.ReportName);
  xml += "</REPORTNAME><STATICVARIABLES><SVFROMDATE>";
  xml += request.FromDate;
  xml += "</SVFROMDATE><SVTODATE>";
  xml += request.ToDate;
  xml += "</SVTODATE><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
  if (!request.CompanyName.empty()) {
    xml += "<SVCURRENTCOMPANY>";
    xml += escapeXMLText(request.CompanyName);
    xml += "</SVCURRENTCOMPANY>";
  }
  xml += "</STATICVARIABLES></REQUESTDESC></EXPORTDATA></BODY></ENVELOPE>";
  return xml;
}

std::string_view listCompaniesRequestXML() { return kListCompaniesEnvelope; }

std::chrono::milliseconds effectiveTimeout(const FetchRequest& request) {
  return request.Timeout > std::chrono::milliseconds::zero() ? request.Timeout
                                                             : defaultFetchTimeout();
}

base::Status StreamRecords(FetchRequest request, const RecordSink& sink,
                           const std::atomic<bool>& stop) {
  return StreamRecords(std::move(request), sink, stop, StartStdThread);
}

base::Status StreamRecords(FetchRequest request, const RecordSink& sink,
                           const std::atomic<bool>& stop, const ThreadStarter& start_thread) {
  const std::string envelope = buildRequestXML(request);
  RecordAssembler assembler(request.RecordTag.empty() ? "VOUCHER" : request.RecordTag,
                            request.FieldTags,
                            request.ExternalRefTag.empty() ? "VOUCHERKEY" : request.ExternalRefTag);
  // The parser writes record elements in flat form; reading the records out
  // of them and handing them on happen on a third thread, so the work is
  // shared between both cores. The subtrees travel in batches to keep the
  // hand-over cheap, and only a few wait at a time.
  base::Channel<FlatSubtrees> batches(kBatchesInFlight);
  // Read batches go back to the parser to be filled again, buffers and all.
  // There is room for every batch that can exist at once (queued, being
  // read, being filled), so giving one back never waits.
  base::Channel<FlatSubtrees> spare(kBatchesInFlight + 2);
  base::Result<std::thread> assembling = StartThread(start_thread, [&] {
    std::vector<Record> records;
    while (std::optional<FlatSubtrees> batch = batches.Receive()) {
      // Once stopped, batches are only given back, so the parser never waits.
      if (!stop.load(std::memory_order_relaxed)) {
        assembler.AddFlat(*batch, records);
        if (!records.empty()) sink(records);
        records.clear();
      }
      batch->Clear();
      spare.Send(std::move(*batch));
    }
  });
  if (!assembling) return base::Fail(assembling.error());
  XmlReader xml(assembler.record_tag(), [&](FlatSubtrees& flat) {
    if (flat.subtrees < kSubtreesPerBatch && flat.bytes() < kBatchBytes) return;
    batches.Send(std::move(flat));
    flat = spare.TryReceive().value_or(FlatSubtrees());
  });
  base::Status st = Exchange(request.Host, request.Port, envelope, effectiveTimeout(request),
                             "cannot parse Tally's XML response", xml, start_thread, &stop);
  // The exchange has ended the parse thread: what it left is the caller's.
  if (st && xml.Flat().subtrees > 0) batches.Send(std::move(xml.Flat()));
  batches.Close();
  assembling->join();
  if (stop.load()) return base::Fail(base::Error(kFetchStopped, "the fetch was stopped"));
  return st;
}

base::Result<std::vector<Record>> FetchRecords(FetchRequest request) {
  return FetchRecords(std::move(request), StartStdThread);
}

base::Result<std::vector<Record>> FetchRecords(FetchRequest request,
                                               const ThreadStarter& start_thread) {
  std::vector<Record> records;
  const std::atomic<bool> never{false};
  auto st = StreamRecords(
      std::move(request),
      [&](std::vector<Record>& some) {
        if (records.empty()) {
          records.swap(some);
        } else {
          records.insert(records.end(), std::make_move_iterator(some.begin()),
                         std::make_move_iterator(some.end()));
        }
      },
      never, start_thread);
  if (!st) return base::Fail(st.error());
  records.shrink_to_fit();
  return records;
}

base::Result<std::vector<std::string>> ListCompanies(const std::string& host, std::int64_t port) {
  return ListCompanies(host, port, StartStdThread);
}

base::Result<std::vector<std::string>> ListCompanies(const std::string& host, std::int64_t port,
                                                     const ThreadStarter& start_thread) {
  XmlReader xml("", XmlReader::SubtreeHandler());
  if (auto st = Exchange(host, port, kListCompaniesEnvelope, kCompanyListTimeout,
                         "cannot parse Tally's company list response", xml, start_thread);
      !st) {
    return base::Fail(st.error());
  }
  return extractCompanyNames(xml.TakeRoot());
}

}  // namespace fernwick::tally
