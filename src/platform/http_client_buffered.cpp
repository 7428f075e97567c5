/*
 * Buffers a streamed reply through a size-capped sink.
 */
#include "platform/http_client.h"

namespace fernwick::platform {

base::Result<HttpReply> SendHttpBuffered(const HttpRequest& request, std::size_t max_body) {
  CappedReplySink sink(max_body);
  auto status = SendHttp(request, sink);
  // A body that broke off fails too, dropping what arrived.
  if (!status) return base::Fail(status.error());
  return HttpReply{*status, std::move(sink.body())};
}

}  // namespace fernwick::platform
