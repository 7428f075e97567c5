// The agent's client of the Veritorn Pro cloud API: sign-in (with two-step
// verification), dataset creation and the data-source read that wire a new
// job to the cloud in one step, the webhook URL of a data source, and the
// classification of its own errors. It keeps no token between calls, never
// retries, writes no log line and stores nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "platform/http_client.h"

namespace fernwick::veritorn {

// The service's API base: https on its own host, path "/api", no trailing slash.
inline constexpr char kDefaultBaseURL[] = "https://veritorn.norvane.com/api";
// The overall time-out of one request sent by the default HTTP client.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Only this much of a reply body is read.
inline constexpr std::size_t kMaxReplyBytes = 1'048'576;

// Recognised by identity through any wrapping (Error::Is).
inline constexpr base::ErrorCode ErrMFACodeRequired{
    "Veritorn Pro requires a two-step verification code for this account"};
inline constexpr base::ErrorCode ErrMFAEnrollmentRequired{
    "Veritorn Pro requires this account to set up two-step verification before it can create "
    "datasets — sign in to Veritorn Pro once and set it up, then retry"};
// "cannot reach Veritorn Pro: %w": no reply came (wraps the HTTP layer's error).
inline constexpr base::ErrorCode kUnreachable{"cannot reach Veritorn Pro"};

// The detail of "Veritorn Pro returned HTTP %d: %s", for a reply whose status
// is outside 200–299: the status and the body as received, at most its
// first kMaxReplyBytes bytes.
struct StatusError {
  int StatusCode = 0;
  std::string Body;
};

struct Dataset {
  std::string ID;
  std::string DataSourceID;
  std::string Name;
  std::string Status;
};

struct DataSourceConfig {
  std::string WebhookSecret;
};

struct DataSource {
  std::string ID;
  std::string Type;
  std::string Status;
  DataSourceConfig Config;
};

// One row of a new dataset's column mapping.
struct ColumnMapping {
  std::string SourceCol;
  std::string CanonicalField;
  std::string Type;
  double Confidence = 0;
};

// The fixed mapping sent with every new dataset, in its order.
const std::vector<ColumnMapping>& defaultColumnMapping();

// What Provision leaves beside its error (see Provision).
struct Provisioned {
  std::string DatasetID;
  std::string DataSourceID;
  std::string WebhookSecret;
};

// Sends one request and streams its reply, as platform::SendHttp does.
using HttpSender =
    std::function<base::Result<int>(const platform::HttpRequest&, platform::HttpReplySink&)>;

// Turns the JSON of a 2xx reply into a reply record.
using ReplyReader = std::function<base::Status(const base::Json&)>;

// A value is never changed after it is made, so any number of calls may run
// on one instance at once. Every call blocks; none is tied to a caller's
// cancellation.
struct Client {
  // Empty means kDefaultBaseURL. Paths are appended as they are: a base
  // ending in "/" gives a double slash.
  std::string BaseURL;
  // Empty means platform::SendHttp with a fresh kRequestTimeout per request.
  HttpSender HTTPClient;

  std::string baseURL() const;
  HttpSender httpClient() const;

  // One exchange: `path` (beginning with "/") is appended to baseURL();
  // `request_json`, when not null, is sent as the body with Content-Type
  // "application/json"; `token`, when not empty, as "Authorization: Bearer".
  // A 2xx reply is handed to `reply` (when given); any other status gives a
  // StatusError. Errors: "cannot build request: %w", "cannot reach Veritorn
  // Pro: %w" (kUnreachable), "cannot parse Veritorn Pro's response: %w",
  // "Veritorn Pro returned HTTP %d: %s".
  base::Status doJSON(std::string_view method, std::string_view path, std::string_view token,
                      const std::string* request_json, const ReplyReader& reply) const;

  // Signs in and gives the access token. The code is used only when the
  // account asks for one, trimmed; a blank code then gives
  // ErrMFACodeRequired without a second request.
  base::Result<std::string> Login(std::string_view email, std::string_view password,
                                  std::string_view code) const;
  // Creates a dataset fed by webhook pushes, with defaultColumnMapping().
  base::Result<Dataset> CreateDataset(std::string_view token, std::string_view name) const;
  // Reads the dataset's data source; its webhook secret is never empty.
  base::Result<veritorn::DataSource> DataSource(std::string_view token,
                                                std::string_view dataset_id) const;

  // Login, CreateDataset and DataSource in turn. Fills `out` as far as the
  // steps got: nothing when sign-in or creation failed; the dataset id (and
  // the dataset's data-source id, possibly empty) when the data-source read
  // failed; the dataset id alone when no data-source id came. A non-empty
  // DatasetID beside an error means that the dataset exists on the service.
  base::Status Provision(std::string_view email, std::string_view password, std::string_view code,
                         std::string_view dataset_name, Provisioned& out) const;
};

// Whether the error, or any error it wraps, is a StatusError with 401 / 429.
bool IsUnauthorized(const base::Error& err);
bool IsTooManyAttempts(const base::Error& err);
// Whether the error, or any error it wraps, is the HTTP layer's error for a
// request that got no reply (bad URL, name resolution, connection, TLS,
// time-out).
bool IsUnreachable(const base::Error& err);

// `api_base` (kDefaultBaseURL when empty), "/webhooks/", then the data-source
// id as it is, unescaped. The agent passes its configured API base, never a
// client's.
std::string WebhookURLFor(std::string_view data_source_id, std::string_view api_base = {});

// The dataset id as one URL path segment: letters, digits and - _ . ~ $ & + :
// = @ stay; every other byte becomes %XX with upper-case hex digits.
std::string escapePathSegment(std::string_view segment);

}  // namespace fernwick::veritorn
