/*
 * Wraps a backend's write so that its first error sticks, and replaces a file from a single buffer
 * by way of a producer that writes once.
 */
#include "platform/replace_file.h"

#include <optional>
#include <utility>

namespace fernwick::platform {

base::Status RunProducer(const FileProducer& produce, const FileWrite& write) {
  std::optional<base::Error> write_failure;
  const FileWrite guarded = [&](std::string_view bytes) -> base::Status {
    if (write_failure) return base::Fail(*write_failure);
    if (bytes.empty()) return {};
    auto s = write(bytes);
    if (!s) write_failure = s.error();
    return s;
  };
  auto produced = produce(guarded);
  // The write error wins even when the producer ignored it and returned success.
  if (write_failure) return base::Fail(std::move(*write_failure));
  return produced;
}

base::Status ReplaceFile(const fs::path& path, std::string_view bytes, FileAccess access) {
  return ReplaceFileWith(path, access, [bytes](const FileWrite& write) { return write(bytes); });
}

}  // namespace fernwick::platform
