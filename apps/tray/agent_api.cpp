/*
 * Talks to the agent over HTTP in two ways. serviceUp looks at the status code alone, while the
 * other two calls go through Exchange, which takes in the whole reply, checks its size and hands
 * the body to a decoder. Errors from Exchange start with the method and URL, so the caller can
 * tell which request failed.
 */
#include "agent_api.h"

#include "platform/http_client.h"

namespace fernwick::tray {
namespace {

// A /status with thousands of jobs stays far below this.
constexpr std::size_t kMaxBody = std::size_t{16} * 1024 * 1024;

constexpr std::string_view kEmptyBody = "";

// Both callbacks return false because serviceUp needs nothing from the body, and the status comes
// back from SendHttp itself.
class StatusOnly : public platform::HttpReplySink {
 public:
  bool OnStatus(int) override { return false; }
  bool OnBody(std::string_view) override { return false; }
};

template <class T>
base::Result<T> Exchange(const platform::HttpRequest& request,
                         base::Result<T> (*decode)(std::string_view)) {
  const std::string what = request.method + " " + request.url;
  // The one extra byte tells a full reply from a cut one: 16777216 bytes pass, while a longer
  // reply shows up as 16777217 and is refused below.
  auto reply = platform::SendHttpBuffered(request, kMaxBody + 1);
  if (!reply) return base::Fail(base::Error::Wrap(what, reply.error()));
  if (reply->body.size() > kMaxBody) {
    return base::Fail(base::Error(base::kInvalidInput, what + ": the reply is larger than 16 MiB"));
  }
  auto decoded = decode(reply->body);
  if (!decoded) return base::Fail(base::Error::Wrap(what + ": read the reply", decoded.error()));
  return decoded;
}

}  // namespace

bool AgentApi::serviceUp() const {
  platform::HttpRequest request{.method = "GET", .url = base_url + "/ping", .timeout = timeout};
  StatusOnly sink;
  auto status = platform::SendHttp(request, sink);
  // A request that fails, for example by time-out, counts as down just like a status other than
  // 200.
  return status && *status == 200;
}

base::Result<statusResponse> AgentApi::fetchStatus() const {
  return Exchange<statusResponse>(
      {.method = "GET", .url = base_url + "/status", .timeout = timeout}, DecodeStatus);
}

base::Result<lastSync> AgentApi::triggerSyncNow() const {
  return Exchange<lastSync>({.method = "POST",
                             .url = base_url + "/sync-now",
                             .headers = {{"Content-Type", "application/json"}},
                             // An empty body that still points somewhere: libcurl
                             // reads a null one as "no body given".
                             .body = kEmptyBody,
                             .timeout = timeout},
                            DecodeLastSync);
}

}  // namespace fernwick::tray
