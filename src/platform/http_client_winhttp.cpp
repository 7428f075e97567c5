#include "platform/http_client.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows_error.h"
#include "platform/windows_text.h"

// WinHTTP runs in asynchronous mode: each step is started here and completes
// on one of WinHTTP's threads, which signals an event that this thread waits
// on with whatever time is left of the request's overall time-out. So the
// deadline is ours and holds whichever step stalls.
//
// Wine runs some steps inline on the calling thread and blocks in them until
// its socket time-outs end them, and a read waits to fill the whole buffer.
// So before each step the per-step time-outs are set to the time left, and
// each read asks only for the bytes already available.

namespace fernwick::platform {
namespace {

using Clock = std::chrono::steady_clock;

// State shared with WinHTTP's callback. It lives until WinHTTP reports that
// the request handle is closing, which may be after SendHttp has returned (a
// time-out abandons a step that is still running), so the request body and
// the read buffer live here too.
struct Exchange {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  HINTERNET request = nullptr;
  std::string body;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  std::vector<char> upload;  // the body source's current piece

  std::mutex mu;
  bool failed = false;
  DWORD error = 0;
  DWORD bytes_read = 0;
  DWORD bytes_available = 0;

  ~Exchange() { CloseHandle(done); }
};

// The callback's own reference, released when the request handle closes.
using ExchangeRef = std::shared_ptr<Exchange>;

void CALLBACK OnCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                         DWORD info_length) {
  auto* ref = reinterpret_cast<ExchangeRef*>(context);
  if (ref == nullptr) return;
  Exchange& ex = **ref;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      SetEvent(ex.done);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      std::lock_guard lock(ex.mu);
      ex.bytes_available = *static_cast<DWORD*>(info);
      SetEvent(ex.done);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      std::lock_guard lock(ex.mu);
      ex.bytes_read = info_length;
      SetEvent(ex.done);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      std::lock_guard lock(ex.mu);
      ex.failed = true;
      ex.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      SetEvent(ex.done);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      if (handle == ex.request) delete ref;
      break;
    default:
      break;
  }
}

class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() { Close(); }
  void Close() {
    if (h_ != nullptr) WinHttpCloseHandle(std::exchange(h_, nullptr));
  }
  void Reset(HINTERNET h) {
    Close();
    h_ = h;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// WinHTTP's texts live in its own module, which Wine does not fill; these
// cover what a user most often meets.
std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's reply could not be understood";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the secure connection failed (certificate or TLS error)";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL is not a valid http or https URL";
    default:
      return WindowsErrorText(code);
  }
}

class Transfer {
 public:
  Transfer(const HttpRequest& request, HttpReplySink& sink)
      : request_(request),
        sink_(sink),
        deadline_(Clock::now() + request.timeout),
        ex_(std::make_shared<Exchange>()) {}

  ~Transfer() {
    // Closing the request cancels a step still running; the exchange stays
    // alive until WinHTTP confirms.
    request_handle_.Close();
    connect_.Close();
    session_.Close();
  }

  base::Result<int> Run() {
    if (auto s = Open(); !s) return base::Fail(s.error());

    const bool streamed = static_cast<bool>(request_.body_source);
    if (!streamed) ex_->body.assign(request_.body);
    const std::uint64_t body_size = streamed ? request_.body_length : ex_->body.size();
    if (body_size > MAXDWORD) return NoReply("the request body is larger than 4 GiB");
    std::wstring headers;
    for (const HttpHeader& h : request_.headers) headers += Widen(h.name + ": " + h.value + "\r\n");
    if (!LimitStepsToTimeLeft()) return NoReply(kOurTimeout);
    if (!WinHttpSendRequest(request_handle_.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            streamed || body_size == 0 ? WINHTTP_NO_REQUEST_DATA : ex_->body.data(),
                            streamed ? 0 : static_cast<DWORD>(body_size),
                            static_cast<DWORD>(body_size), context_)) {
      return NoReply(GetLastError());
    }
    if (auto w = Await(); w != 0) return NoReply(w);
    if (streamed) {
      if (auto s = SendBodyFromSource(); !s) return base::Fail(s.error());
    }
    if (!LimitStepsToTimeLeft()) return NoReply(kOurTimeout);
    if (!WinHttpReceiveResponse(request_handle_.get(), nullptr)) return NoReply(GetLastError());
    if (auto w = Await(); w != 0) return NoReply(w);

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(
            request_handle_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return NoReply(GetLastError());
    }
    const int code = static_cast<int>(status);
    const std::optional<unsigned long long> expected = ExpectedBodySize(code);
    if (!sink_.OnStatus(code)) return code;
    unsigned long long received = 0;

    for (;;) {
      // How much has arrived (waiting for some when nothing has), then read
      // exactly that.
      if (!LimitStepsToTimeLeft()) return BodyFailed(kOurTimeout);
      if (!WinHttpQueryDataAvailable(request_handle_.get(), nullptr))
        return BodyFailed(GetLastError());
      if (auto w = Await(); w != 0) return BodyFailed(w);
      DWORD available = 0;
      {
        std::lock_guard lock(ex_->mu);
        available = ex_->bytes_available;
      }
      if (available == 0) {  // the end of the body
        // WinHTTP (and Wine) report a connection closed early as the end.
        if (expected && received < *expected) {
          return BodyFailed(ERROR_WINHTTP_CONNECTION_ERROR);
        }
        return code;
      }
      const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(ex_->buffer.size()));
      if (!WinHttpReadData(request_handle_.get(), ex_->buffer.data(), want, nullptr)) {
        return BodyFailed(GetLastError());
      }
      if (auto w = Await(); w != 0) return BodyFailed(w);
      DWORD n = 0;
      {
        std::lock_guard lock(ex_->mu);
        n = ex_->bytes_read;
      }
      if (n == 0) return code;
      received += n;
      // The sink's own time does not count against the time-out.
      const Clock::time_point began = Clock::now();
      const bool more = sink_.OnBody(std::string_view(ex_->buffer.data(), n));
      deadline_ += Clock::now() - began;
      if (!more) return code;
    }
  }

 private:
  static constexpr DWORD kOurTimeout = ERROR_WINHTTP_TIMEOUT;

  base::Status Open() {
    URL_COMPONENTS url{};
    url.dwStructSize = sizeof url;
    url.dwSchemeLength = url.dwHostNameLength = url.dwUrlPathLength = url.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    const std::wstring wide_url = Widen(request_.url);
    if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &url) ||
        (url.nScheme != INTERNET_SCHEME_HTTP && url.nScheme != INTERNET_SCHEME_HTTPS) ||
        url.dwHostNameLength == 0) {
      return base::Fail(base::Error(kNoReply, "invalid URL " + request_.url));
    }
    const std::wstring host(url.lpszHostName, url.dwHostNameLength);
    std::wstring target(url.lpszUrlPath, url.dwUrlPathLength + url.dwExtraInfoLength);
    target = target.substr(0, target.find(L'#'));  // the fragment is not sent
    if (target.empty()) target = L"/";

    // The system's proxy settings (Windows 8.1 and later), else WinHTTP's own.
    const wchar_t* agent = L"fernwick/1.16.0";
    session_.Reset(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) {
      session_.Reset(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    if (!session_) return NoReplyStatus(GetLastError());
    if (WinHttpSetStatusCallback(
            session_.get(), OnCallback,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return NoReplyStatus(GetLastError());
    }
    // WinHTTP's step time-outs (30 s for a reply by default) must not cut a
    // request short of its own time-out; ours ends it.
    const int total = static_cast<int>(std::min<long long>(request_.timeout.count(), INT32_MAX));
    WinHttpSetTimeouts(session_.get(), total, total, total, total);
    // No WINHTTP_OPTION_DECOMPRESSION: replies come as sent, so a short body
    // can be told by its Content-Length.

    connect_.Reset(WinHttpConnect(session_.get(), host.c_str(), url.nPort, 0));
    if (!connect_) return NoReplyStatus(GetLastError());
    const std::wstring method = Widen(request_.method);
    request_handle_.Reset(
        WinHttpOpenRequest(connect_.get(), method.c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           url.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request_handle_) return NoReplyStatus(GetLastError());

    // From here on the callback holds its own reference to the exchange.
    context_ = reinterpret_cast<DWORD_PTR>(new ExchangeRef(ex_));
    ex_->request = request_handle_.get();
    WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context_,
                     sizeof context_);

    // Like the Linux client: no redirects followed, no cookies kept, and the
    // connection ends with the exchange (each request has its own session,
    // so a kept connection could never be reused).
    DWORD features =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                     sizeof features);
    // A proxy is never the way to this machine itself.
    if (host == L"127.0.0.1" || host == L"localhost" || host == L"[::1]" || host == L"::1") {
      WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_PROXY, &direct, sizeof direct);
    }
    return {};
  }

  // Writes the body piece by piece as the source gives it; the source is
  // called on this thread only, and never past the declared length.
  base::Status SendBodyFromSource() {
    constexpr std::size_t kPiece = 512 * 1024;
    std::uint64_t sent = 0;
    while (sent < request_.body_length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, request_.body_length - sent));
      ex_->upload.resize(want);
      std::size_t n = 0;
      try {
        n = request_.body_source(ex_->upload.data(), want);
      } catch (...) {
        n = 0;
      }
      if (n == 0 || n > want) {
        return base::Fail(
            base::Error(kNoReply, "the request body ended after " + std::to_string(sent) + " of " +
                                      std::to_string(request_.body_length) + " bytes"));
      }
      if (!LimitStepsToTimeLeft()) return base::Fail(NoReplyError(kOurTimeout));
      if (!WinHttpWriteData(request_handle_.get(), ex_->upload.data(), static_cast<DWORD>(n),
                            nullptr)) {
        return base::Fail(NoReplyError(GetLastError()));
      }
      if (auto w = Await(); w != 0) return base::Fail(NoReplyError(w));
      sent += n;
    }
    return {};
  }

  // The Content-Length of a reply that has a body, when it gives one.
  std::optional<unsigned long long> ExpectedBodySize(int status) const {
    if (request_.method == "HEAD" || status < 200 || status == 204 || status == 304)
      return std::nullopt;
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request_handle_.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    wchar_t* end = nullptr;
    const unsigned long long n = std::wcstoull(text, &end, 10);
    if (end == text) return std::nullopt;
    return n;
  }

  // Sets WinHTTP's per-step time-outs to the time left; false when none is.
  bool LimitStepsToTimeLeft() {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    const int ms = static_cast<int>(std::min<long long>(left, INT32_MAX));
    WinHttpSetTimeouts(request_handle_.get(), ms, ms, ms, ms);
    DWORD response_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                     sizeof response_ms);
    return true;
  }

  // Waits for the step just started. 0 when it completed; else its error,
  // kOurTimeout when the request's time is up.
  DWORD Await() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0 ||
        WaitForSingleObject(ex_->done, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) {
      return kOurTimeout;
    }
    std::lock_guard lock(ex_->mu);
    if (!ex_->failed) return 0;
    ex_->failed = false;
    return IsTimeout(ex_->error) ? kOurTimeout : ex_->error;
  }

  // A step that WinHTTP (or, under Wine, the socket) timed out.
  static bool IsTimeout(DWORD error) {
    return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
  }

  base::Error Timeout(const base::ErrorCode& code, std::string_view context) const {
    return base::Error::Wrap(
        code, context,
        base::Error(base::kTimedOut, "no complete reply within " +
                                         std::to_string(request_.timeout.count()) + " ms"));
  }

  base::Status NoReplyStatus(DWORD error) const { return base::Fail(NoReplyError(error)); }
  base::Error NoReplyError(DWORD error) const {
    if (IsTimeout(error)) return Timeout(kNoReply, "no reply");
    return base::Error(kNoReply, ErrorText(error));
  }
  std::unexpected<base::Error> NoReply(DWORD error) const {
    return base::Fail(NoReplyError(error));
  }
  std::unexpected<base::Error> NoReply(std::string message) const {
    return base::Fail(base::Error(kNoReply, std::move(message)));
  }
  std::unexpected<base::Error> BodyFailed(DWORD error) const {
    if (IsTimeout(error)) return base::Fail(Timeout(kBodyReadFailed, "reading the reply"));
    return base::Fail(base::Error(kBodyReadFailed, ErrorText(error)));
  }

  const HttpRequest& request_;
  HttpReplySink& sink_;
  Clock::time_point deadline_;  // moved on by the time spent in the sink
  std::shared_ptr<Exchange> ex_;
  DWORD_PTR context_ = 0;
  Internet session_;
  Internet connect_;
  Internet request_handle_;
};

}  // namespace

base::Result<int> SendHttp(const HttpRequest& request, HttpReplySink& sink) {
  return Transfer(request, sink).Run();
}

}  // namespace fernwick::platform
