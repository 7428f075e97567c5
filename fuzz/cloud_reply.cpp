// Every reply of the cloud API is decoded from bytes that the network gave:
// a sign-in, dataset creation and data-source read against a stand-in that
// answers each request with the input's status and body must end in a result
// or an error, never a crash, and a success must hold what the caller uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "veritorn/client.h"

namespace {

constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 429, 500, 302};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fernwick;
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const veritorn::Client client{
      .BaseURL = "https://cloud.invalid/api",
      .HTTPClient = [&](const platform::HttpRequest&,
                        platform::HttpReplySink& sink) -> base::Result<int> {
        if (sink.OnStatus(status)) {
          // In pieces, as a transfer would hand them over.
          for (std::size_t pos = 0; pos < body.size(); pos += 7) {
            if (!sink.OnBody(body.substr(pos, 7))) break;
          }
        }
        return status;
      }};

  veritorn::Provisioned out;
  if (client.Provision("user@example.com", "password", data[0] & 0x80 ? "123456" : "", "Books",
                       out)) {
    FUZZ_CHECK(!out.DatasetID.empty());
    FUZZ_CHECK(!out.WebhookSecret.empty());
    (void)veritorn::WebhookURLFor(out.DataSourceID);
  } else if (auto source = client.DataSource("token", "dataset")) {
    FUZZ_CHECK(!source->Config.WebhookSecret.empty());
  }
  return 0;
}
