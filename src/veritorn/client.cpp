/*
 * Signs in to the service's web API, creates a dataset and fetches the webhook secret that belongs
 * to it. Provision chains the three calls, passing on the access token from Login and the dataset
 * id from CreateDataset. Each call goes through doJSON, which builds and sends the request, checks
 * the status and gives the parsed reply to a lambda that fills the caller's local variables. The
 * client keeps neither token nor reply between calls. The Is... functions sort the resulting
 * errors for callers.
 */
#include "veritorn/client.h"

#include <charconv>

#include "base/format.h"
#include "base/json_writer.h"

namespace fernwick::veritorn {
namespace {

using base::Json;

// The result is a view into `s` and must not outlive its text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A URL the HTTP layer would send altered, or not at all: control characters.
bool HasControlCharacter(std::string_view url) {
  for (char ch : url) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
    // character without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A reply record is read from a JSON object; null reads as all empty.
base::Status ExpectObject(const Json& json) {
  // null passes too, so a caller has to test for it and return before it reads members.
  if (json.is_object() || json.is_null()) return {};
  return base::Fail(
      base::Error(base::kInvalidInput,
                  "json: cannot read " + std::string(json.type_name()) + " into an object"));
}

// Writes 1 as "1" and 0.95, whose whole part 0 differs from it, as "0.95". The value must lie
// within the range of a signed 64-bit integer, or the cast has no defined result.
void WriteNumber(base::JsonWriter& w, double value) {
  const auto whole = static_cast<std::int64_t>(value);
  if (static_cast<double>(whole) == value) {
    w.Int(whole);
  } else {
    char text[32];
    // to_chars writes no terminating NUL, so the length comes from the end pointer. The shortest
    // form of a double needs at most 24 characters, so the buffer suffices.
    auto end = std::to_chars(text, text + sizeof text, value).ptr;  // shortest exact form
    w.Raw(std::string_view(text, static_cast<std::size_t>(end - text)));
  }
}

std::string LoginBody(std::string_view email, std::string_view password) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("email");
  w.String(email);
  w.Key("password");
  w.String(password);
  w.EndObject();
  return out;
}

std::string VerifyBody(std::string_view code, std::string_view mfa_token) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("mfa_token");
  w.String(mfa_token);
  w.EndObject();
  return out;
}

std::string DatasetBody(std::string_view name) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("column_mapping");
  w.BeginArray();
  // The mapping is sent in table order, one object for each column.
  for (const ColumnMapping& m : defaultColumnMapping()) {
    w.BeginObject();
    w.Key("source_col");
    w.String(m.SourceCol);
    w.Key("canonical_field");
    w.String(m.CanonicalField);
    w.Key("type");
    w.String(m.Type);
    w.Key("confidence");
    WriteNumber(w, m.Confidence);
    w.EndObject();
  }
  w.EndArray();
  w.Key("name");
  w.String(name);
  w.Key("source_type");
  w.String("webhook_push");
  w.EndObject();
  return out;
}

// Null when the error carries no HTTP status, for example because no reply arrived.
const StatusError* FindStatus(const base::Error& err) { return err.Find<StatusError>(); }

}  // namespace

// Pairs each source column with the field it fills. Four are renamed: vouchernumber,
// vouchertypename, partyname and narration; the rest keep their names. The table is built at first
// use and lives until the process ends, so the reference may be kept.
const std::vector<ColumnMapping>& defaultColumnMapping() {
  static const std::vector<ColumnMapping> kMapping = {
      {"date", "date", "string", 1},
      {"vouchernumber", "transaction_id", "string", 1},
      {"vouchertypename", "category", "string", 1},
      {"ledgername", "ledgername", "string", 1},
      {"partyname", "vendor", "string", 1},
      {"narration", "description", "string", 1},
      {"amount", "amount", "number", 1},
      {"debitamount", "debitamount", "number", 1},
      {"creditamount", "creditamount", "number", 1},
  };
  return kMapping;
}

// Paths are appended with their own leading slash, so a BaseURL that ends in one would give a
// double slash.
std::string Client::baseURL() const { return BaseURL.empty() ? kDefaultBaseURL : BaseURL; }

// A sender set in HTTPClient replaces the network entirely. The default one copies the request,
// which it gets as const, to set the timeout.
HttpSender Client::httpClient() const {
  if (HTTPClient) return HTTPClient;
  return [](const platform::HttpRequest& request, platform::HttpReplySink& sink) {
    platform::HttpRequest timed = request;
    timed.timeout = kRequestTimeout;
    return platform::SendHttp(timed, sink);
  };
}

// A null `request_json` sends neither body nor Content-Type, an empty `token` sends no
// Authorization header, and an empty `reply` accepts any 2xx status without looking at the body.
base::Status Client::doJSON(std::string_view method, std::string_view path, std::string_view token,
                            const std::string* request_json, const ReplyReader& reply) const {
  // The body is written by our own JSON writer, which cannot fail: there is
  // no "cannot encode request" case.
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = baseURL() + std::string(path);
  // Checked on the joined address, since both the base and the path can bring in such a character,
  // and before anything is sent.
  if (HasControlCharacter(request.url)) {
    return base::Fail(base::Error::Wrap(
        "cannot build request",
        base::Error(base::kInvalidInput,
                    base::Sprintf("%q contains a control character", request.url))));
  }
  if (request_json != nullptr) {
    request.body = *request_json;
    request.headers.push_back({"Content-Type", "application/json"});
  }
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  request.timeout = kRequestTimeout;

  platform::CappedReplySink sink(kMaxReplyBytes);
  auto sent = httpClient()(request, sink);
  // A body that broke off is used as far as it arrived.
  if (!sent && !sent.error().Is(platform::kBodyReadFailed)) {
    return base::Fail(base::Error::Wrap(kUnreachable, "cannot reach Veritorn Pro", sent.error()));
  }
  // When the body broke off there is no status in `sent`; the sink recorded it when the reply
  // began.
  const int status = sent ? *sent : sink.status();
  if (status >= 200 && status <= 299) {
    if (!reply) return {};
    // An object cut short by the size cap or a lost connection lacks its closing brace, so it
    // fails here as a parse error and is not half read.
    auto json = base::ParseJson(sink.body());
    base::Status read = json ? reply(*json) : base::Status(base::Fail(json.error()));
    if (!read)
      return base::Fail(base::Error::Wrap("cannot parse Veritorn Pro's response", read.error()));
    return {};
  }
  // Built in a statement of its own because the next one moves the body away; within one call the
  // order of the two arguments would not be fixed.
  std::string message = base::Sprintf("Veritorn Pro returned HTTP %d: %s", status, sink.body());
  return base::Fail(
      base::Error::WithDetail(StatusError{status, std::move(sink.body())}, std::move(message)));
}

// Sends the password first and, if the reply asks for it, trades the code and the mfa_token for an
// access token in a second request. The order of the checks matters: mfa_required is looked at
// before enrolment, and both before the access token, so a token that came along with either flag
// is not used.
base::Result<std::string> Client::Login(std::string_view email, std::string_view password,
                                        std::string_view code) const {
  // The members start out empty or false, which is also what a null reply leaves behind.
  struct {
    std::string AccessToken;
    bool MFARequired = false;
    std::string MFAToken;
    bool MFAEnrollmentRequired = false;
  } login;
  const std::string body = LoginBody(email, password);
  auto s = doJSON("POST", "/auth/login", {}, &body, [&](const Json& j) -> base::Status {
    if (auto o = ExpectObject(j); !o || j.is_null()) return o;
    // The list is built before the loop starts, so all four members are read even if an early one
    // fails; the first failure in list order is returned.
    for (auto r : {base::ReadString(j, "access_token", login.AccessToken),
                   base::ReadBool(j, "mfa_required", login.MFARequired),
                   base::ReadString(j, "mfa_token", login.MFAToken),
                   base::ReadBool(j, "mfa_enrollment_required", login.MFAEnrollmentRequired)}) {
      if (!r) return r;
    }
    return {};
  });
  if (!s) return base::Fail(s.error());

  if (login.MFARequired) {
    if (login.MFAToken.empty()) {
      return base::Fail("Veritorn Pro asked for two-step verification but returned no mfa_token");
    }
    const std::string_view trimmed = TrimSpace(code);
    // This is found out only after the password was accepted. The mfa_token is not kept, so a
    // caller that then asks for the code has to call Login again, and both requests are sent.
    if (trimmed.empty()) {
      return base::Fail(base::Error(ErrMFACodeRequired, std::string(ErrMFACodeRequired.name)));
    }
    std::string access_token;
    const std::string verify = VerifyBody(trimmed, login.MFAToken);
    auto v = doJSON("POST", "/auth/mfa/verify", {}, &verify, [&](const Json& j) -> base::Status {
      if (auto o = ExpectObject(j); !o || j.is_null()) return o;
      return base::ReadString(j, "access_token", access_token);
    });
    if (!v) return base::Fail(v.error());
    // A 2xx status alone does not prove success: a null reply leaves the token empty as well.
    if (access_token.empty()) {
      return base::Fail(
          "Veritorn Pro two-step verification succeeded but returned no access_token");
    }
    return access_token;
  }
  if (login.MFAEnrollmentRequired) {
    return base::Fail(
        base::Error(ErrMFAEnrollmentRequired, std::string(ErrMFAEnrollmentRequired.name)));
  }
  if (login.AccessToken.empty()) {
    return base::Fail("Veritorn Pro login succeeded but returned no access_token");
  }
  // The move is written out because a member of a local struct, unlike a local variable, is not
  // moved from by itself on return.
  return std::move(login.AccessToken);
}

// Only the id is required of the reply. A missing data_source_id is let through, because Provision
// can still take it from the data source.
base::Result<Dataset> Client::CreateDataset(std::string_view token, std::string_view name) const {
  Dataset dataset;
  const std::string body = DatasetBody(name);
  auto s = doJSON("POST", "/datasets", token, &body, [&](const Json& j) -> base::Status {
    if (auto o = ExpectObject(j); !o || j.is_null()) return o;
    for (auto r : {base::ReadString(j, "id", dataset.ID),
                   base::ReadString(j, "data_source_id", dataset.DataSourceID),
                   base::ReadString(j, "name", dataset.Name),
                   base::ReadString(j, "status", dataset.Status)}) {
      if (!r) return r;
    }
    return {};
  });
  if (!s) return base::Fail(s.error());
  if (dataset.ID.empty()) return base::Fail("Veritorn Pro created the dataset but returned no id");
  return dataset;
}

// The return type is qualified because inside the class DataSource names this method, not the
// type.
base::Result<veritorn::DataSource> Client::DataSource(std::string_view token,
                                                      std::string_view dataset_id) const {
  veritorn::DataSource source;
  // Escaped so that a "/" or "?" in the id cannot change which path is requested.
  const std::string path = "/datasets/" + escapePathSegment(dataset_id) + "/data-source";
  auto s = doJSON("GET", path, token, nullptr, [&](const Json& j) -> base::Status {
    if (auto o = ExpectObject(j); !o || j.is_null()) return o;
    for (auto r : {base::ReadString(j, "id", source.ID), base::ReadString(j, "type", source.Type),
                   base::ReadString(j, "status", source.Status)}) {
      if (!r) return r;
    }
    const Json* config = base::FindMember(j, "config");
    // A missing or null config is no read error; the check for an empty secret after the call
    // reports it in clearer words.
    if (config == nullptr || config->is_null()) return {};
    if (!config->is_object()) {
      return base::Fail(
          base::Error(base::kInvalidInput, "json: cannot read " + std::string(config->type_name()) +
                                               " into field \"config\" of type object"));
    }
    return base::ReadString(*config, "webhook_secret", source.Config.WebhookSecret);
  });
  if (!s) return base::Fail(s.error());
  if (source.Config.WebhookSecret.empty()) {
    return base::Fail("Veritorn Pro's data-source response had no config.webhook_secret");
  }
  return source;
}

// `out` is meaningful on failure too. It stays empty when the login or the creation failed; once
// the dataset exists, it carries the ids known so far, so that the caller can tell what was left
// on the service. The secret is set only on success.
base::Status Client::Provision(std::string_view email, std::string_view password,
                               std::string_view code, std::string_view dataset_name,
                               Provisioned& out) const {
  out = {};
  auto token = Login(email, password, code);
  if (!token) return base::Fail(base::Error::Wrap("login", token.error()));
  auto dataset = CreateDataset(*token, dataset_name);
  if (!dataset) return base::Fail(base::Error::Wrap("create dataset", dataset.error()));
  auto source = DataSource(*token, dataset->ID);
  // The creation is not undone here, so the dataset's ids are handed out along with the error.
  if (!source) {
    out.DatasetID = dataset->ID;
    out.DataSourceID = dataset->DataSourceID;
    return base::Fail(base::Error::Wrap(
        base::Sprintf("dataset %s was created but fetching its webhook secret failed", dataset->ID),
        source.error()));
  }
  // The data source's own id wins and the one from the creation reply is the fallback: with an
  // empty source id and "ds7" from the creation, "ds7" is used. The reference points into `source`
  // or `dataset`, which both outlive it.
  const std::string& source_id = source->ID.empty() ? dataset->DataSourceID : source->ID;
  if (source_id.empty()) {
    out.DatasetID = dataset->ID;
    return base::Fail(base::Sprintf(
        "dataset %s was created but Veritorn Pro returned no data_source_id", dataset->ID));
  }
  out.DatasetID = dataset->ID;
  out.DataSourceID = source_id;
  out.WebhookSecret = source->Config.WebhookSecret;
  return {};
}

// The status may come from any of the client's requests, so the answer does not tell a refused
// password from a refused token.
bool IsUnauthorized(const base::Error& err) {
  const StatusError* s = FindStatus(err);
  return s != nullptr && s->StatusCode == 401;
}

bool IsTooManyAttempts(const base::Error& err) {
  const StatusError* s = FindStatus(err);
  return s != nullptr && s->StatusCode == 429;
}

// Tests for the HTTP layer's own kNoReply, not for the kUnreachable that doJSON puts around a
// failed send.
bool IsUnreachable(const base::Error& err) { return err.Is(platform::kNoReply); }

// Falls back to the same default as Client::baseURL, so a client with an empty BaseURL and this
// function given an empty `api_base` agree. The id "ds7" gives the base followed by
// "/webhooks/ds7".
std::string WebhookURLFor(std::string_view data_source_id, std::string_view api_base) {
  std::string url(api_base.empty() ? std::string_view(kDefaultBaseURL) : api_base);
  url += "/webhooks/";
  url += data_source_id;
  return url;
}

// Works byte by byte: "a/b c" becomes "a%2Fb%20c", and a two-byte UTF-8 character becomes two
// escapes. A "%" is escaped as well, so a segment must be passed in unescaped or it is encoded
// twice.
std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace fernwick::veritorn
