/*
 * Gathers small appends in one string and passes them to the sink in large writes, keeping the
 * first write error so that later flushes only discard.
 */
#include "server/body_buffer.h"

#include <utility>

namespace fernwick::server {

BodyBuffer::BodyBuffer(BodySink sink) : sink_(std::move(sink)) {
  buffer_.reserve(kFlushBytes + kFlushBytes / 4);
}

void BodyBuffer::Flush() {
  if (!error_ && !buffer_.empty()) {
    if (base::Status s = sink_(buffer_); !s) error_ = s.error();
  }
  buffer_.clear();
}

base::Status BodyBuffer::Finish() {
  Flush();
  if (error_) return base::Fail(*error_);
  return {};
}

}  // namespace fernwick::server
