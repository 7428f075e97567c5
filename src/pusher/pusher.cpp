#include "pusher/pusher.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "base/format.h"
#include "base/json_read.h"
#include "platform/http_client.h"

namespace fernwick::pusher {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why `url` cannot be sent as it is, or empty when it can: it needs an
// http or https scheme and a host, and no spaces, control characters or
// broken percent escapes (which the HTTP client would send altered).
std::string UrlProblem(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return base::Sprintf("%q is not an absolute URL", url);
  }
  for (char c : url.substr(0, colon)) {
    if (!IsSchemeChar(c)) return base::Sprintf("%q has an invalid scheme", url);
  }
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c | 0x20);
  if (scheme != "http" && scheme != "https") {
    return base::Sprintf("unsupported protocol scheme %q", scheme);
  }
  const std::string_view rest = url.substr(colon + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return base::Sprintf("%q has no host", url);
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F)
      return base::Sprintf("%q contains a space or control character", url);
    if (c == '%' && (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2]))) {
      return base::Sprintf("%q contains an invalid percent escape", url);
    }
  }
  return {};
}

// Hands the body to the HTTP client as it asks for it, encoding the next
// piece whenever the last one has been taken.
class BodySource {
 public:
  explicit BodySource(BodyEncoder& encoder) : encoder_(encoder) {}

  std::size_t operator()(char* buffer, std::size_t capacity) {
    try {
      if (pending_.empty()) pending_ = encoder_.Next();
    } catch (const std::bad_alloc&) {
      failure_ =
          base::Error::Wrap(kCannotEncode, "cannot encode records", base::Error("out of memory"));
      return 0;
    }
    const std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.remove_prefix(n);
    return n;
  }

  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  BodyEncoder& encoder_;
  std::string_view pending_;
  std::optional<base::Error> failure_;
};

// The count a 2xx reply reports: "ingested" of a JSON object, 0 when the
// member is absent or null, or `sent` when the body is no such object.
std::int64_t IngestedCount(std::string_view body, std::int64_t sent) {
  auto json = base::ParseJson(body);
  if (!json || !json->is_object()) return sent;
  std::int64_t ingested = 0;
  if (!base::ReadInt(*json, "ingested", ingested)) return sent;
  return ingested;
}

// Sends `request` (its body and X-Signature set) and reads the reply.
// `source` is the streamed body's producer, when there is one.
base::Result<std::int64_t> Send(platform::HttpRequest& request, std::int64_t count,
                                const BodySource* source) {
  request.method = "POST";
  request.timeout = kPushTimeout;
  platform::CappedReplySink reply(kMaxReplyBytes);
  auto sent = platform::SendHttp(request, reply);
  if (source != nullptr && source->failure()) return base::Fail(*source->failure());
  if (!sent && !sent.error().Is(platform::kBodyReadFailed)) {
    return base::Fail(base::Error::Wrap(kUnreachable, "cannot reach Veritorn Pro", sent.error()));
  }
  // A body that broke off is used as far as it arrived.
  const int status = sent ? *sent : reply.status();
  if (status >= 200 && status <= 299) return IngestedCount(reply.body(), count);

  std::string message =
      base::Sprintf("webhook rejected the push (HTTP %d): %s", status, reply.body());
  return base::Fail(base::Error::WithDetail(WebhookRejection{status, std::move(reply.body())},
                                            std::move(message)));
}

// "cannot build request: %w" when `url` cannot be sent as it is.
base::Status CheckUrl(const std::string& url) {
  if (std::string problem = UrlProblem(url); !problem.empty()) {
    return base::Fail(base::Error::Wrap(kCannotBuildRequest, "cannot build request",
                                        base::Error(base::kInvalidInput, problem)));
  }
  return {};
}

}  // namespace

base::Result<std::int64_t> Push(const std::string& webhook_url, const std::string& secret,
                                std::span<const tally::Record> records) {
  if (records.empty()) return 0;

  BodyEncoder encoder(records);
  auto digest = digestBody(secret, encoder);
  if (!digest) return base::Fail(digest.error());
  if (auto ok = CheckUrl(webhook_url); !ok) return base::Fail(ok.error());

  platform::HttpRequest request;
  request.url = webhook_url;
  request.headers = {{"Content-Type", "application/json"}, {"X-Signature", digest->signature}};
  // The second run gives the same bytes as the one just signed.
  encoder.Rewind();
  BodySource source(encoder);
  request.body_source = std::ref(source);
  request.body_length = digest->length;
  return Send(request, static_cast<std::int64_t>(records.size()), &source);
}

base::Result<std::int64_t> PushBatch(const std::string& webhook_url, const std::string& secret,
                                     const Batch& batch) {
  if (batch.refs.empty()) return 0;
  if (auto ok = CheckUrl(webhook_url); !ok) return base::Fail(ok.error());
  platform::HttpRequest request;
  request.url = webhook_url;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Signature", sign(secret, batch.body)}};
  request.body = batch.body;
  return Send(request, static_cast<std::int64_t>(batch.refs.size()), nullptr);
}

}  // namespace fernwick::pusher
