#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"

namespace fernwick::platform {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

void EnsureCurlInitialised() { static CurlGlobal global; }

// Bigger pieces mean fewer calls into the body source or the reply sink,
// and fewer, larger writes and reads on the socket: a fetch from Tally may
// read hundreds of megabytes (curl's own default is 16 KiB).
constexpr long kUploadPieceBytes = long{512} * 1024;
constexpr long kDownloadPieceBytes = long{256} * 1024;

using Clock = std::chrono::steady_clock;

struct Exchange {
  HttpReplySink* sink = nullptr;
  CURL* curl = nullptr;
  const HttpBodySource* source = nullptr;
  std::uint64_t source_left = 0;  // bytes the source still owes
  bool source_failed = false;     // it ended early or threw
  bool status_seen = false;
  bool stopped_by_sink = false;  // the sink asked to end; not an error
  int status = 0;
  std::uint64_t body_bytes = 0;
  // The time spent inside the sink, which the request's time-out leaves out.
  Clock::duration in_sink{};

  // Called before the first body byte (and for bodiless replies after the
  // transfer): reports the status once.
  bool ReportStatus() {
    if (status_seen) return !stopped_by_sink;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    status_seen = true;
    if (!sink->OnStatus(status)) stopped_by_sink = true;
    return !stopped_by_sink;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // The blank line closes a header block. Interim 1xx replies have one too;
  // only a final status is reported.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !ex->ReportStatus()) return 0;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->ReportStatus()) return 0;
  ex->body_bytes += size * count;
  const Clock::time_point began = Clock::now();
  const bool more = ex->sink->OnBody(std::string_view(data, size * count));
  ex->in_sink += Clock::now() - began;
  if (!more) {
    ex->stopped_by_sink = true;
    return 0;
  }
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t room = static_cast<std::size_t>(
      std::min<std::uint64_t>(ex->source_left, static_cast<std::uint64_t>(size) * count));
  if (room == 0) return 0;
  std::size_t wrote = 0;
  try {
    wrote = (*ex->source)(buffer, room);
  } catch (const std::exception&) {
    wrote = 0;
  }
  if (wrote == 0 || wrote > room) {
    ex->source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  ex->source_left -= wrote;
  return wrote;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer until it ends or `timeout` of its own time has passed:
// the time the sink takes is left out, so a slow consumer never makes the
// exchange itself time out. libcurl's own time-out cannot leave it out, so
// the deadline is kept here. Gives libcurl's result, or nullopt when the
// deadline ran out first.
std::optional<CURLcode> Perform(CURL* c, Exchange& ex, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  const Clock::time_point start = Clock::now();
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (!result) result = CURLE_OK;
      break;
    }
    const Clock::duration remaining = start + timeout + ex.in_sink - Clock::now();
    if (remaining <= Clock::duration::zero()) break;
    // libcurl wakes earlier when it has a timer of its own.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(remaining, std::chrono::seconds(1)));
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

}  // namespace

base::Result<int> SendHttp(const HttpRequest& request, HttpReplySink& sink) {
  EnsureCurlInitialised();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail(base::Error(kNoReply, "cannot start an HTTP client"));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const HttpHeader& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // Keep curl from sending "Expect: 100-continue" and waiting on large bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Exchange ex;
  ex.sink = &sink;
  ex.curl = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body_source) {
    ex.source = &request.body_source;
    ex.source_left = request.body_length;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadPieceBytes);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kDownloadPieceBytes);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // accept and decode compressed replies
  curl_easy_setopt(c, CURLOPT_USERAGENT, "fernwick/1.16.0");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const Clock::time_point start = Clock::now();
  const std::optional<CURLcode> performed = Perform(c, ex, request.timeout);
  const CURLcode rc = performed ? *performed : CURLE_OPERATION_TIMEDOUT;
  if (!performed) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start - ex.in_sink);
    std::snprintf(error_text, sizeof error_text,
                  "Operation timed out after %lld milliseconds with %llu bytes received",
                  static_cast<long long>(took.count()),
                  static_cast<unsigned long long>(ex.body_bytes));
  }
  if (ex.source_failed) {
    const std::uint64_t sent = request.body_length - ex.source_left;
    return base::Fail(base::Error(kNoReply, "the request body ended after " + std::to_string(sent) +
                                                " of " + std::to_string(request.body_length) +
                                                " bytes"));
  }
  if (ex.stopped_by_sink) return ex.status;
  if (rc == CURLE_OK) {
    ex.ReportStatus();  // a reply without body never reached OnBody
    return ex.status;
  }
  std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  if (!ex.status_seen) {
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return base::Fail(
          base::Error::Wrap(kNoReply, "no reply", base::Error(base::kTimedOut, message)));
    }
    return base::Fail(base::Error(kNoReply, message));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Fail(base::Error::Wrap(kBodyReadFailed, "reading the reply",
                                        base::Error(base::kTimedOut, message)));
  }
  return base::Fail(base::Error(kBodyReadFailed, message));
}

}  // namespace fernwick::platform
