// The update manifest comes from the network: decoding never crashes, and a
// manifest that decodes has the three members the updater relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fernwick::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = parseManifest(body);
  (void)checkTransport("installer URL", body);
  if (!manifest) return 0;
  FUZZ_CHECK(!manifest->Version.empty());
  FUZZ_CHECK(!manifest->URL.empty());
  FUZZ_CHECK(!manifest->SHA256.empty());
  (void)checkTransport("installer URL", manifest->URL);
  return 0;
}
