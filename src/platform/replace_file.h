// What every backend's ReplaceFileWith shares: running the producer.
#pragma once

#include "platform/files.h"

namespace fernwick::platform {

// Runs `produce` with a write that passes each piece to `write` until one
// fails and refuses every later piece, so the temporary never holds content
// with a hole in it. Returns the first failure, of a write or of `produce`.
base::Status RunProducer(const FileProducer& produce, const FileWrite& write);

}  // namespace fernwick::platform
