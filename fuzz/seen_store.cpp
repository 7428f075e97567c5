// seen_refs.json as a user or an older release might have left it: decoding
// either layout never crashes, and a store that decodes saves to bytes that
// decode to the same store and save to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "syncer/seen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fernwick::syncer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)decodeLegacySeen(bytes);
  auto store = decodeSeen(bytes);
  if (!store) return 0;
  const std::string saved = encodeSeen(*store);
  auto again = decodeSeen(saved);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *store);
  FUZZ_CHECK(encodeSeen(*again) == saved);
  return 0;
}
