#include "pusher/pusher.h"

#include <new>
#include <stdexcept>

#include "base/format.h"
#include "base/json_read.h"
#include "platform/crypto.h"
#include "platform/http_client.h"

namespace fernwick::pusher {
namespace {

// The signature is computed over the part of the body already written each
// time this much has been added, while those bytes are still in cache.
constexpr std::size_t kSignChunk = 1 << 20;

// The body's size before escaping: every name and value in quotes with a
// colon and a comma, the reference member, the braces. Escapes make the
// real body a little larger; the reservation leaves room for that.
std::size_t UnescapedSize(std::span<const tally::Record> records) {
  std::size_t n = 2;
  for (const tally::Record& r : records) {
    n += 3 + sizeof("\"external_ref\":\"\",") + r.ExternalRef().size();
    for (tally::FieldView f : r.Fields()) n += f.name.size() + f.value.size() + 6;
  }
  return n;
}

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

// Keeps the status and the first kMaxReplyBytes of the body.
class ReplySink : public platform::HttpReplySink {
 public:
  bool OnStatus(int status) override {
    status_ = status;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    body_.append(chunk.substr(0, kMaxReplyBytes - body_.size()));
    return body_.size() < kMaxReplyBytes;
  }
  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  int status_ = 0;
  std::string body_;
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

}  // namespace

std::string sign(std::string_view secret, std::string_view body) {
  platform::HmacSha256 mac(secret);
  mac.Update(body);
  return platform::HexLower(mac.Final());
}

base::Result<SignedBody> encodeBody(std::string_view secret,
                                    std::span<const tally::Record> records) {
  SignedBody out;
  try {
    // Reserved pages that are never written cost no memory, so the room
    // for escapes is generous: growing a buffer this large would copy it.
    const std::size_t unescaped = UnescapedSize(records);
    out.body.reserve(unescaped + unescaped / 4 + 4096);
    platform::HmacSha256 mac(secret);
    std::size_t signed_up_to = 0;
    out.body += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) out.body += ',';
      tally::AppendJSON(out.body, records[i]);
      if (out.body.size() - signed_up_to >= kSignChunk) {
        mac.Update(std::string_view(out.body).substr(signed_up_to));
        signed_up_to = out.body.size();
      }
    }
    out.body += ']';
    mac.Update(std::string_view(out.body).substr(signed_up_to));
    out.signature = platform::HexLower(mac.Final());
  } catch (const std::bad_alloc&) {
    return base::Fail(
        base::Error::Wrap(kCannotEncode, "cannot encode records", base::Error("out of memory")));
  } catch (const std::length_error&) {
    return base::Fail(
        base::Error::Wrap(kCannotEncode, "cannot encode records", base::Error("body too large")));
  }
  return out;
}

base::Result<std::int64_t> Push(const std::string& webhook_url, const std::string& secret,
                                std::span<const tally::Record> records) {
  if (records.empty()) return 0;

  auto encoded = encodeBody(secret, records);
  if (!encoded) return base::Fail(encoded.error());

  if (std::string problem = UrlProblem(webhook_url); !problem.empty()) {
    return base::Fail(base::Error::Wrap(kCannotBuildRequest, "cannot build request",
                                        base::Error(base::kInvalidInput, problem)));
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = webhook_url;
  request.headers = {{"Content-Type", "application/json"}, {"X-Signature", encoded->signature}};
  request.body = encoded->body;
  request.timeout = kPushTimeout;

  ReplySink reply;
  auto sent = platform::SendHttp(request, reply);
  if (!sent && !sent.error().Is(platform::kBodyReadFailed)) {
    return base::Fail(base::Error::Wrap(kUnreachable, "cannot reach Veritorn Pro", sent.error()));
  }
  // A body that broke off is used as far as it arrived.
  const int status = sent ? *sent : reply.status();
  const auto count = static_cast<std::int64_t>(records.size());
  if (status >= 200 && status <= 299) return IngestedCount(reply.body(), count);

  std::string message =
      base::Sprintf("webhook rejected the push (HTTP %d): %s", status, reply.body());
  return base::Fail(base::Error::WithDetail(WebhookRejection{status, std::move(reply.body())},
                                            std::move(message)));
}

}  // namespace fernwick::pusher
