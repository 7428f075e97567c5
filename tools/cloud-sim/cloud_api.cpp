/*
 * Simulates a cloud service's sign-in and dataset API, keeping its state in memory. Handle routes
 * a request by path and method; Login checks a password and issues either an access token or, for
 * an account with a second factor, a short-lived token that Verify exchanges for one against a
 * valid code. CreateDataset and ReadDataSource accept only that access token, and the webhook
 * secret made by the first is read through the second. Sign-in failures at both steps feed one
 * lock per email, and expiries follow options_.clock(). Configured faults can make replies fail or
 * lack a member.
 */
#include "cloud_api.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/files.h"
#include "totp.h"

namespace fernwick::cloudsim {
namespace {

using base::Json;
using Clock = std::chrono::system_clock;

constexpr std::chrono::minutes kMfaTokenLife{5};
constexpr std::chrono::hours kAccessTokenLife{1};

// Folds ASCII letters only and ignores the locale. Emails are compared in this form and key the
// locks with it, so Ann@x and ann@x share one account and one lock.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ApiReply ErrorReply(int status, std::string_view message) {
  std::string body;
  base::JsonWriter w(body);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return {status, body};
}

// The path of a request target, without its query.
std::string_view PathOf(std::string_view target) {
  // Without a "?" find returns npos, which min cuts to the full length; "/a?b" gives 2 and so
  // "/a".
  return target.substr(0, std::min(target.find('?'), target.size()));
}

std::optional<std::string> PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // "%2F" passes and becomes 2 * 16 + 15 = 47, a slash. A "%" with fewer than two characters
    // after it is refused before either is read.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

bool IsJsonContentType(std::string_view value) {
  const std::string v = Lower(value);
  return v == "application/json" || v.starts_with("application/json;");
}

// The JSON object body of a POST, or the reply that refuses it.
std::variant<Json, ApiReply> JsonBody(const ApiRequest& request) {
  // Checked before parsing, so a wrong content type gives 415 even when the body is broken too.
  if (!IsJsonContentType(request.content_type)) {
    return ErrorReply(415, "the body must be sent as application/json");
  }
  auto json = base::ParseJson(request.body);
  if (!json || !json->is_object()) return ErrorReply(400, "the body must be a JSON object");
  return std::move(*json);
}

// A string member that must be present and non-empty.
std::optional<std::string> RequiredString(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool ValidColumnMapping(const Json& mapping) {
  if (!mapping.is_array() || mapping.empty()) return false;
  for (const Json& row : mapping) {
    // Exactly four members, with the four names looked up below, leaves no room for an unknown
    // one.
    if (!row.is_object() || row.size() != 4) return false;
    for (const char* key : {"source_col", "canonical_field", "type"}) {
      auto it = row.find(key);
      if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return false;
      }
    }
    auto conf = row.find("confidence");
    if (conf == row.end() || !conf->is_number() || conf->get<double>() < 0 ||
        conf->get<double>() > 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

// All or nothing: the first bad account ends the load with an error naming the file, and no
// partial list is returned.
base::Result<std::vector<Account>> LoadAccounts(const std::filesystem::path& file) {
  auto bytes = platform::ReadFile(file);
  if (!bytes) return base::Fail(bytes.error());
  auto json = base::ParseJson(*bytes);
  if (!json) return base::Fail(base::Error::Wrap(file.string(), json.error()));
  if (!json->is_array()) return base::Fail(file.string() + ": want a JSON array of accounts");
  std::vector<Account> accounts;
  for (const Json& item : *json) {
    if (!item.is_object()) return base::Fail(file.string() + ": an account must be an object");
    Account a;
    std::string totp;
    bool enrol = false;
    for (auto s :
         {base::ReadString(item, "email", a.email), base::ReadString(item, "password", a.password),
          base::ReadString(item, "totp_secret", totp), base::ReadBool(item, "must_enrol", enrol)}) {
      if (!s) return base::Fail(base::Error::Wrap(file.string(), s.error()));
    }
    if (a.email.empty() || a.password.empty()) {
      return base::Fail(file.string() + ": every account needs an email and a password");
    }
    // An empty text leaves totp_key empty, which Login and Verify take as no TOTP; a text that
    // decodes to nothing is an error instead, so it cannot pass for that.
    if (!totp.empty()) {
      auto key = DecodeBase32(totp);
      if (!key || key->empty()) return base::Fail(file.string() + ": totp_secret is not Base32");
      a.totp_key = std::move(*key);
    }
    a.must_enrol = enrol;
    if (const Json* codes = base::FindMember(item, "recovery_codes"); codes && codes->is_array()) {
      for (const Json& c : *codes) {
        if (!c.is_string()) return base::Fail(file.string() + ": recovery codes are texts");
        a.recovery_codes.insert(c.get<std::string>());
      }
    }
    accounts.push_back(std::move(a));
  }
  return accounts;
}

base::Result<ApiFault> ParseApiFault(std::string_view name) {
  static const std::map<std::string_view, ApiFault> kFaults = {
      {"login-401", ApiFault::kLogin401},
      {"data-source-500", ApiFault::kDataSource500},
      {"dataset-no-id", ApiFault::kDatasetNoId},
      {"dataset-no-source-id", ApiFault::kDatasetNoSourceId},
      {"data-source-no-id", ApiFault::kDataSourceNoId},
      {"data-source-no-secret", ApiFault::kDataSourceNoSecret},
      {"slow", ApiFault::kSlow}};
  auto it = kFaults.find(name);
  if (it == kFaults.end()) return base::Fail("unknown API fault mode " + std::string(name));
  return it->second;
}

CloudApi::CloudApi(Options options)
    : options_(std::move(options)), random_(std::random_device{}()) {}

// Wider than what Handle can answer: "/api/datasets/x" is claimed here and then gets the 404 at
// the end of Handle.
bool CloudApi::Serves(std::string_view target) {
  const std::string_view path = PathOf(target);
  return path.starts_with("/api/auth/") || path == "/api/datasets" ||
         path.starts_with("/api/datasets/");
}

ApiReply CloudApi::Handle(const ApiRequest& request) {
  const std::string_view path = PathOf(request.target);
  const bool post = request.method == "POST";
  if (path == "/api/auth/login") {
    return post ? Login(request) : ErrorReply(405, "method not allowed");
  }
  if (path == "/api/auth/mfa/verify") {
    return post ? Verify(request) : ErrorReply(405, "method not allowed");
  }
  if (path == "/api/datasets") {
    return post ? CreateDataset(request) : ErrorReply(405, "method not allowed");
  }
  constexpr std::string_view kPrefix = "/api/datasets/", kSuffix = "/data-source";
  // The length test keeps the id from being empty and the subtraction below from wrapping:
  // "/api/datasets/data-source" has 25 characters and matches both ends by sharing a slash, but 14
  // + 12 is 26.
  if (path.starts_with(kPrefix) && path.ends_with(kSuffix) &&
      path.size() > kPrefix.size() + kSuffix.size()) {
    const std::string_view segment =
        path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    auto id = PercentDecode(segment);
    // The slash is looked for in the undecoded segment, so "a/b" is another path and gets 404,
    // while "a%2Fb" is one id containing a slash.
    if (segment.find('/') != std::string_view::npos || !id) return ErrorReply(404, "not found");
    if (request.method != "GET") return ErrorReply(405, "method not allowed");
    return ReadDataSource(request, *id);
  }
  return ErrorReply(404, "not found");
}

// The result points into options_.accounts, so Verify can use up a recovery code through it. With
// equal emails the first account wins; null means unknown.
Account* CloudApi::Find(std::string_view email) {
  const std::string want = Lower(email);
  for (Account& a : options_.accounts) {
    if (Lower(a.email) == want) return &a;
  }
  return nullptr;
}

bool CloudApi::Locked(const std::string& email) {
  auto it = locks_.find(Lower(email));
  return it != locks_.end() && options_.clock() < it->second.until;
}

// Counts under the email in lower case, whether or not such an account exists. The reply passes
// through unchanged, so the failure that sets the lock still gets its 401, and attempts during the
// lock get the 429.
ApiReply CloudApi::Failed(const std::string& email, ApiReply reply) {
  ++failed_sign_ins_;
  Lock& lock = locks_[Lower(email)];
  if (++lock.failures >= options_.lockout_after) {
    // The count starts over, so after the lock ends it takes lockout_after new failures to set it
    // again.
    lock.failures = 0;
    lock.until = options_.clock() + options_.lockout;
  }
  return reply;
}

std::string CloudApi::RandomHex(int bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(random_() & 0xFF);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string CloudApi::IssueToken(const std::string& email) {
  std::string token = "at_" + RandomHex(24);
  tokens_[token] = {email, options_.clock() + kAccessTokenLife};
  Issued("access_token", token);
  return token;
}

void CloudApi::Issued(std::string_view kind, std::string_view value) const {
  if (options_.on_issue) options_.on_issue(kind, value);
}

ApiReply CloudApi::Login(const ApiRequest& request) {
  auto body = JsonBody(request);
  if (auto* refused = std::get_if<ApiReply>(&body)) return *refused;
  const Json& json = std::get<Json>(body);
  auto email = RequiredString(json, "email");
  auto password = RequiredString(json, "password");
  if (!email || !password) return ErrorReply(400, "email and password are required");
  // Comes before the password check, so even the right password is refused while the lock lasts.
  if (Locked(*email)) {
    return ErrorReply(429, "too many failed sign-in attempts; try again in 15 minutes");
  }
  Account* account = Find(*email);
  // An unknown email, a wrong password and the fault share one reply, so the client cannot tell
  // them apart. The null test must stand before the password is read.
  if (options_.faults.contains(ApiFault::kLogin401) || account == nullptr ||
      account->password != *password) {
    return Failed(*email, ErrorReply(401, "invalid email or password"));
  }
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  // The password alone does not finish this sign-in: the failures are not cleared and sign_ins_
  // does not rise until Verify accepts a code. Recovery codes by themselves are enough to require
  // the step.
  if (!account->totp_key.empty() || !account->recovery_codes.empty()) {
    const std::string mfa_token = "mfa_" + RandomHex(24);
    pending_[mfa_token] = {account->email, options_.clock() + kMfaTokenLife};
    Issued("mfa_token", mfa_token);
    w.Key("mfa_required");
    w.Bool(true);
    w.Key("mfa_token");
    w.String(mfa_token);
  } else {
    locks_.erase(Lower(account->email));
    ++sign_ins_;
    w.Key("access_token");
    w.String(IssueToken(account->email));
    w.Key("mfa_enrollment_required");
    w.Bool(account->must_enrol);
    w.Key("mfa_required");
    w.Bool(false);
  }
  w.EndObject();
  return {200, out};
}

ApiReply CloudApi::Verify(const ApiRequest& request) {
  auto body = JsonBody(request);
  if (auto* refused = std::get_if<ApiReply>(&body)) return *refused;
  const Json& json = std::get<Json>(body);
  auto mfa_token = RequiredString(json, "mfa_token");
  auto code = RequiredString(json, "code");
  if (!mfa_token || !code) return ErrorReply(400, "mfa_token and code are required");
  auto pending = pending_.find(*mfa_token);
  if (pending == pending_.end() || options_.clock() >= pending->second.expires) {
    return ErrorReply(401, "the sign-in has expired; sign in again");
  }
  // Copied, because the pending entry is erased before the email is last used.
  const std::string email = pending->second.email;
  if (Locked(email)) {
    return ErrorReply(429, "too many failed sign-in attempts; try again in 15 minutes");
  }
  Account* account = Find(email);
  bool accepted = false;
  // Decides only whether the code is tried as a TOTP; a code not accepted that way goes on to the
  // recovery codes.
  const bool six_digits = code->size() == 6 && std::all_of(code->begin(), code->end(), [](char c) {
                            return c >= '0' && c <= '9';
                          });
  if (account != nullptr && six_digits && !account->totp_key.empty()) {
    const std::int64_t now = TotpStep(
        std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
            .count());
    auto last = last_step_.find(Lower(email));
    // Allows one step of clock difference either way. If step 100 was the last accepted and now is
    // 101, step 100 is skipped and 101 and 102 are tried.
    for (std::int64_t step = now - 1; step <= now + 1 && !accepted; ++step) {
      // A code is good once: none at or before the last step accepted.
      if (last != last_step_.end() && step <= last->second) continue;
      if (TotpCode(account->totp_key, step) == *code) {
        accepted = true;
        last_step_[Lower(email)] = step;
      }
    }
  }
  // erase both checks the code and uses it up, so it works once. It is not reached after a TOTP
  // match, which therefore costs no recovery code.
  if (!accepted && account != nullptr && account->recovery_codes.erase(*code) == 1) {
    accepted = true;
  }
  // The pending entry stays after a wrong code, so the client can try again with the same
  // mfa_token until it expires or the lock sets in.
  if (!accepted) return Failed(email, ErrorReply(401, "invalid two-step verification code"));
  pending_.erase(pending);
  locks_.erase(Lower(email));
  ++sign_ins_;
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("access_token");
  w.String(IssueToken(email));
  w.EndObject();
  return {200, out};
}

// Null covers a missing or other scheme, an unknown token and an expired one alike; the scheme is
// matched with its exact case.
Account* CloudApi::Bearer(const ApiRequest& request) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!request.authorization.starts_with(kScheme)) return nullptr;
  auto it = tokens_.find(request.authorization.substr(kScheme.size()));
  if (it == tokens_.end() || options_.clock() >= it->second.expires) return nullptr;
  return Find(it->second.email);
}

ApiReply CloudApi::CreateDataset(const ApiRequest& request) {
  Account* account = Bearer(request);
  if (account == nullptr) return ErrorReply(401, "a valid access token is required");
  if (account->must_enrol) {
    return ErrorReply(403, "set up two-step verification before creating datasets");
  }
  auto body = JsonBody(request);
  if (auto* refused = std::get_if<ApiReply>(&body)) return *refused;
  const Json& json = std::get<Json>(body);
  auto name = RequiredString(json, "name");
  auto source_type = RequiredString(json, "source_type");
  if (!name) return ErrorReply(400, "name is required");
  if (source_type != "webhook_push") return ErrorReply(400, "source_type must be webhook_push");
  auto mapping = json.find("column_mapping");
  if (mapping == json.end() || !ValidColumnMapping(*mapping)) {
    return ErrorReply(400,
                      "column_mapping must be a list of source_col, canonical_field, type and "
                      "confidence");
  }
  const std::string id = "ds_" + RandomHex(8);
  const std::string source = "src_" + RandomHex(8);
  // datasets_ leads from the id to the source and secrets_ from the source to the secret. Both are
  // filled together, which the at() in ReadDataSource relies on.
  datasets_[id] = {account->email, *name, source};
  secrets_[source] = "whsec_" + RandomHex(24);
  Issued("webhook_secret", secrets_[source]);

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  // The fault only leaves the member out of the reply; the dataset has been stored with both ids
  // already.
  if (!options_.faults.contains(ApiFault::kDatasetNoSourceId)) {
    w.Key("data_source_id");
    w.String(source);
  }
  if (!options_.faults.contains(ApiFault::kDatasetNoId)) {
    w.Key("id");
    w.String(id);
  }
  w.Key("name");
  w.String(*name);
  w.Key("source_type");
  w.String("webhook_push");
  w.Key("status");
  w.String("active");
  w.EndObject();
  return {201, out};
}

ApiReply CloudApi::ReadDataSource(const ApiRequest& request, std::string_view dataset_id) {
  Account* account = Bearer(request);
  if (account == nullptr) return ErrorReply(401, "a valid access token is required");
  if (!request.content_type.empty() || !request.body.empty()) {
    return ErrorReply(400, "a GET carries no body");
  }
  auto it = datasets_.find(dataset_id);
  // Someone else's dataset gets the same 404 as one that does not exist.
  if (it == datasets_.end() || Lower(it->second.owner) != Lower(account->email)) {
    return ErrorReply(404, "no such dataset");
  }
  if (options_.faults.contains(ApiFault::kDataSource500)) {
    return ErrorReply(500, "internal error while reading the data source");
  }
  const std::string& source = it->second.source_id;
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("config");
  w.BeginObject();
  if (!options_.faults.contains(ApiFault::kDataSourceNoSecret)) {
    w.Key("webhook_secret");
    w.String(secrets_.at(source));
  }
  w.EndObject();
  if (!options_.faults.contains(ApiFault::kDataSourceNoId)) {
    w.Key("id");
    w.String(source);
  }
  w.Key("status");
  w.String("active");
  w.Key("type");
  w.String("webhook_push");
  w.EndObject();
  return {200, out};
}

const std::string* CloudApi::SecretFor(std::string_view data_source_id) const {
  auto it = secrets_.find(data_source_id);
  return it == secrets_.end() ? nullptr : &it->second;
}

// sign_ins counts access tokens handed out, so a login waiting for its second step is not in it
// yet.
std::string CloudApi::CountersJson() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("datasets");
  w.Int(static_cast<std::int64_t>(datasets_.size()));
  w.Key("failed_sign_ins");
  w.Int(static_cast<std::int64_t>(failed_sign_ins_));
  w.Key("sign_ins");
  w.Int(static_cast<std::int64_t>(sign_ins_));
  w.EndObject();
  return out;
}

}  // namespace fernwick::cloudsim
