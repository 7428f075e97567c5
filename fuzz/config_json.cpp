// config.json as a user might have edited it: decoding never crashes, and a
// file that decodes saves to bytes that decode to the same settings and save
// to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fernwick::config;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = Decode(bytes);
  if (!cfg) return 0;
  const std::string saved = Encode(*cfg);
  auto again = Decode(saved);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *cfg);
  FUZZ_CHECK(Encode(*again) == saved);
  return 0;
}
