// The account and dataset side of the cloud stand-in: sign-in with two-step
// verification (TOTP or single-use recovery codes), accounts that must enrol
// first, bearer tokens, dataset creation and the data-source read, with
// fault modes for tests. Requests are handled one at a time by the caller's
// single thread; the class itself is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fernwick::cloudsim {

struct Account {
  std::string email;
  std::string password;
  std::string totp_key;                  // raw key bytes; empty: no two-step verification
  std::set<std::string> recovery_codes;  // each works once
  bool must_enrol = false;               // signs in, but may not create datasets
};

// Reads accounts from a JSON array of objects with "email", "password" and
// optionally "totp_secret" (Base32), "recovery_codes" (texts), "must_enrol".
base::Result<std::vector<Account>> LoadAccounts(const std::filesystem::path& file);

enum class ApiFault {
  kLogin401,            // every sign-in answers 401
  kDataSource500,       // the data-source read answers 500
  kDatasetNoId,         // the dataset reply lacks "id"
  kDatasetNoSourceId,   // the dataset reply lacks "data_source_id"
  kDataSourceNoId,      // the data-source reply lacks "id"
  kDataSourceNoSecret,  // the data-source reply lacks the webhook secret
  kSlow,                // every API reply comes late (the caller delays it)
};
// The fault named `name` ("login-401", "data-source-500", "dataset-no-id",
// "dataset-no-source-id", "data-source-no-id", "data-source-no-secret",
// "slow"), or an error.
base::Result<ApiFault> ParseApiFault(std::string_view name);

struct ApiRequest {
  std::string method;
  std::string target;
  std::string authorization;  // the header's value, or empty
  std::string content_type;   // the header's value, or empty
  std::string body;
};

struct ApiReply {
  int status = 200;
  std::string body;  // JSON
};

class CloudApi {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::vector<Account> accounts;
    std::set<ApiFault> faults;
    int lockout_after = 5;  // failed sign-ins in a row before 429
    std::chrono::minutes lockout{15};
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // Called with each token and secret handed out ("access_token", "mfa_token"
    // or "webhook_secret", then the value), so tests can look for them later.
    std::function<void(std::string_view kind, std::string_view value)> on_issue;
  };

  explicit CloudApi(Options options);

  // Whether `target` is one of the API's paths (under /api, webhooks aside).
  static bool Serves(std::string_view target);
  ApiReply Handle(const ApiRequest& request);

  // The webhook secret of a data source this API created, or nullptr.
  const std::string* SecretFor(std::string_view data_source_id) const;
  bool Has(ApiFault fault) const { return options_.faults.contains(fault); }

  // {"datasets":n,"failed_sign_ins":n,"sign_ins":n}
  std::string CountersJson() const;

 private:
  struct Lock {
    int failures = 0;
    std::chrono::system_clock::time_point until{};
  };
  struct Pending {
    std::string email;
    std::chrono::system_clock::time_point expires;
  };
  struct Token {
    std::string email;
    std::chrono::system_clock::time_point expires;
  };
  struct Dataset {
    std::string owner;
    std::string name;
    std::string source_id;
  };

  ApiReply Login(const ApiRequest& request);
  ApiReply Verify(const ApiRequest& request);
  ApiReply CreateDataset(const ApiRequest& request);
  ApiReply ReadDataSource(const ApiRequest& request, std::string_view dataset_id);

  Account* Find(std::string_view email);
  bool Locked(const std::string& email);
  ApiReply Failed(const std::string& email, ApiReply reply);
  std::string IssueToken(const std::string& email);
  void Issued(std::string_view kind, std::string_view value) const;
  // The signed-in account of a bearer token, or nullptr.
  Account* Bearer(const ApiRequest& request);
  std::string RandomHex(int bytes);

  Options options_;
  std::mt19937_64 random_;
  std::map<std::string, Lock> locks_;              // by lower-case email
  std::map<std::string, Pending> pending_;         // mfa_token -> sign-in waiting for a code
  std::map<std::string, Token> tokens_;            // access tokens
  std::map<std::string, std::int64_t> last_step_;  // last TOTP step accepted, by email
  std::map<std::string, Dataset, std::less<>> datasets_;
  std::map<std::string, std::string, std::less<>> secrets_;  // data source -> secret
  std::uint64_t sign_ins_ = 0;
  std::uint64_t failed_sign_ins_ = 0;
};

}  // namespace fernwick::cloudsim
