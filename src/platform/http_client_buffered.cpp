#include "platform/http_client.h"

namespace fernwick::platform {
namespace {

class BufferSink : public HttpReplySink {
 public:
  explicit BufferSink(std::size_t max) : max_(max) {}
  bool OnStatus(int) override { return true; }
  bool OnBody(std::string_view chunk) override {
    const std::size_t room = max_ - body.size();
    body.append(chunk.substr(0, room));
    return body.size() < max_;
  }
  std::string body;

 private:
  std::size_t max_;
};

}  // namespace

base::Result<HttpReply> SendHttpBuffered(const HttpRequest& request, std::size_t max_body) {
  BufferSink sink(max_body);
  auto status = SendHttp(request, sink);
  if (!status) return base::Fail(status.error());
  return HttpReply{*status, std::move(sink.body)};
}

}  // namespace fernwick::platform
