// A reply body written in pieces: many small appends are gathered in one
// buffer and handed to the reply as large writes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fernwick::server {

// Takes the next piece of a body; an error means the rest cannot be sent
// (the client went away, the write deadline passed).
using BodySink = std::function<base::Status(std::string_view)>;

class BodyBuffer {
 public:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  explicit BodyBuffer(BodySink sink);

  // The buffer to append to directly; call MaybeFlush after appending.
  std::string& out() { return buffer_; }
  void Append(std::string_view bytes) {
    buffer_.append(bytes);
    MaybeFlush();
  }
  // Hands the buffer to the sink once it holds kFlushBytes or more.
  void MaybeFlush() {
    if (buffer_.size() >= kFlushBytes) Flush();
  }
  // Hands whatever is buffered to the sink. After the first failed write the
  // buffer is dropped and nothing more reaches the sink.
  void Flush();
  // Whether a write has failed, so the caller can stop producing.
  bool failed() const { return error_.has_value(); }
  // Flushes and gives the first write error.
  base::Status Finish();

 private:
  BodySink sink_;
  std::string buffer_;
  std::optional<base::Error> error_;
};

}  // namespace fernwick::server
