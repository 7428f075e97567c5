// The tray decodes what the agent's /status and /sync-now answer; a damaged
// or foreign reply must give an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fernwick::tray;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto status = DecodeStatus(body)) (void)webhookGap(*status);
  (void)DecodeLastSync(body);
  return 0;
}
