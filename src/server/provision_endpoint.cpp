#include "server/provision_endpoint.h"

#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/json_read.h"
#include "base/space.h"
#include "config/config.h"
#include "logx/logx.h"
#include "server/cloud_base.h"
#include "server/long_work.h"
#include "server/token.h"
#include "veritorn/client.h"
#include "web/json_value.h"
#include "web/reply.h"

namespace fernwick::server {
namespace {

constexpr char kRoute[] = "/webhooks/provision";
constexpr char kCodeRequired[] =
    "This Veritorn Pro account uses two-step verification — enter the 6-digit code from your "
    "authenticator app (or a recovery code) and submit again.";
constexpr char kLockedOut[] =
    "Veritorn Pro has temporarily locked sign-in after repeated failed attempts — wait about 15 "
    "minutes and try again";
constexpr char kRejectedWithCode[] =
    "Veritorn Pro rejected the sign-in — check the email, password and that the two-step "
    "verification code is current";
constexpr char kRejected[] =
    "Veritorn Pro rejected those credentials — check the email and password";
constexpr char kStillProvisioning[] =
    "Veritorn Pro is taking longer than the agent waits to answer; provisioning goes on, and the "
    "new job will be listed on the page at the next refresh if it was created — check the list "
    "before trying again, so that no second dataset is made";

// The request body. The email, password and code only pass through to the
// cloud sign-in: they are never stored, logged or echoed.
struct provisionRequest {
  std::string Email;
  std::string Password;
  std::string MFACode;
  std::string DatasetName;
  std::string ConnectionLabel;
  std::string Host;
  std::int64_t Port = 0;
  std::string CompanyName;
  std::string ReportName;
  std::string RecordTag;
  std::string ExternalRefTag;
};

// Trimmed as /connections trims what people type: Unicode white space.
std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

base::Result<provisionRequest> Decode(const web::Request& r) {
  auto doc = web::readJSONBody(r);
  if (!doc) return base::Fail(doc.error());
  provisionRequest p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) {
    return base::Fail(base::Error(
        base::kInvalidInput,
        "json: cannot read " + std::string(doc->type_name()) + " into the provisioning request"));
  }
  for (auto s :
       {base::ReadString(*doc, "email", p.Email), base::ReadString(*doc, "password", p.Password),
        base::ReadString(*doc, "mfa_code", p.MFACode),
        base::ReadString(*doc, "dataset_name", p.DatasetName),
        base::ReadString(*doc, "connection_label", p.ConnectionLabel),
        base::ReadString(*doc, "host", p.Host), base::ReadInt(*doc, "port", p.Port),
        base::ReadString(*doc, "company_name", p.CompanyName),
        base::ReadString(*doc, "report_name", p.ReportName),
        base::ReadString(*doc, "record_tag", p.RecordTag),
        base::ReadString(*doc, "external_ref_tag", p.ExternalRefTag)}) {
    if (!s) return base::Fail(s.error());
  }
  return p;
}

void Normalise(provisionRequest& p) {
  for (std::string* field : {&p.Email, &p.DatasetName, &p.ConnectionLabel, &p.Host, &p.CompanyName,
                             &p.ReportName, &p.RecordTag, &p.ExternalRefTag}) {
    *field = Trimmed(*field);
  }
  if (p.RecordTag.empty()) p.RecordTag = config::kDefaultRecordTag;
  if (p.ExternalRefTag.empty()) p.ExternalRefTag = config::kDefaultExternalRefTag;
  if (p.Port < 1) p.Port = config::kDefaultTallyPort;
}

std::vector<std::string> Missing(const provisionRequest& p) {
  std::vector<std::string> missing;
  const std::pair<const char*, const std::string*> required[] = {
      {"email", &p.Email},
      {"password", &p.Password},
      {"dataset_name", &p.DatasetName},
      {"connection_label", &p.ConnectionLabel},
      {"host", &p.Host},
      {"report_name", &p.ReportName}};
  for (const auto& [name, value] : required) {
    if (value->empty()) missing.emplace_back(name);
  }
  return missing;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// A dataset exists on the cloud but the job that would use it does not:
// the reply keeps both ids so that the user can tidy up.
void writeProvisionPartialErr(web::ResponseWriter& w, const std::string& dataset_id,
                              const std::string& data_source_id, const base::Error& err) {
  logx::Logf("HTTP 500: %v (dataset_id=%s data_source_id=%s)", err, dataset_id, data_source_id);
  web::writeJSON(w, 500,
                 web::JsonObject{{"data_source_id", data_source_id},
                                 {"dataset_id", dataset_id},
                                 {"error", err.Message()}});
}

// Step 7: the reply for a failed cloud exchange, by the first test that holds.
void writeCloudFailure(web::ResponseWriter& w, const provisionRequest& p,
                       const veritorn::Provisioned& got, const base::Error& err) {
  if (err.Is(veritorn::ErrMFACodeRequired)) {
    // The page asks for the code and submits again; not an error worth a log line.
    web::writeJSON(w, 401, web::JsonObject{{"error", kCodeRequired}, {"mfa_required", true}});
  } else if (err.Is(veritorn::ErrMFAEnrollmentRequired)) {
    web::writeJSONErr(w, 403, err.Message());
  } else if (veritorn::IsTooManyAttempts(err)) {
    web::writeJSONErr(w, 429, kLockedOut);
  } else if (veritorn::IsUnauthorized(err) && !Trimmed(p.MFACode).empty()) {
    web::writeJSONErr(w, 401, kRejectedWithCode);
  } else if (veritorn::IsUnauthorized(err)) {
    web::writeJSONErr(w, 401, kRejected);
  } else if (veritorn::IsUnreachable(err)) {
    web::writeJSONErr(w, 502, "could not reach Veritorn Pro: " + err.Message());
  } else if (!got.DatasetID.empty()) {
    writeProvisionPartialErr(w, got.DatasetID, got.DataSourceID, err);
  } else {
    web::writeJSONErr(w, 502, "Veritorn Pro provisioning failed: " + err.Message());
  }
}

// Adds the job, and its connection when no connection has the label, to
// `cfg`; gives the new job's key.
std::string AddJob(config::Config& cfg, const provisionRequest& p, config::CompanyJob job) {
  config::TallyConnection* conn = nullptr;
  for (config::TallyConnection& c : cfg.TallyConnections) {
    if (c.Label == p.ConnectionLabel) {
      conn = &c;
      break;
    }
  }
  if (conn == nullptr) {
    cfg.TallyConnections.push_back(
        config::TallyConnection{.Label = p.ConnectionLabel, .Host = p.Host, .Port = p.Port});
    conn = &cfg.TallyConnections.back();
  }
  conn->Jobs.push_back(std::move(job));
  return conn->JobKey(conn->Jobs.back());
}

// The settings that the cloud exchange needs, read before anything is sent:
// a config.json that cannot be used now could not take the new job later,
// and the dataset would be left without one.
base::Result<config::Config> loadForProvisioning() {
  auto cfg = config::LoadExisting();
  if (cfg) return cfg;
  if (cfg.error().Is(base::kInvalidInput) && cfg.error().Cause() != nullptr) {
    return base::Fail(base::Error::Wrap(config::kUnusableFile,
                                        "config.json is damaged and was left unchanged",
                                        *cfg.error().Cause()));
  }
  return base::Fail(base::Error::Wrap(
      config::kUnusableFile, "config.json cannot be read and was left unchanged", cfg.error()));
}

}  // namespace

void handleProvision(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "POST") {
    web::writeNotFound(w);
    return;
  }
  allowLongWork(w, kStillProvisioning);
  auto decoded = Decode(r);
  if (!decoded) {
    web::writeJSONErr(w, 400, "invalid JSON body: " + decoded.error().Message());
    return;
  }
  provisionRequest& p = *decoded;
  Normalise(p);
  if (auto missing = Missing(p); !missing.empty()) {
    web::writeJSONErr(w, 400, "missing required field(s): " + Join(missing, ", "));
    return;
  }
  auto cfg = loadForProvisioning();
  if (!cfg) {
    web::writeJSONErr(w, 409, cfg.error().Message());
    return;
  }
  // The API base comes from config.json alone, which no web page can change;
  // the same base names the new webhook.
  const std::string api_base = cfg->CloudAPIBase;
  if (auto s = checkCloudAPIBase(api_base); !s) {
    web::writeJSONErr(w, 502, "could not reach Veritorn Pro: " + s.error().Message());
    return;
  }
  logx::Logf("%s: provisioning dataset %q for connection %q (%s:%d)", kRoute, p.DatasetName,
             p.ConnectionLabel, p.Host, p.Port);

  const veritorn::Client cloud{.BaseURL = api_base};
  veritorn::Provisioned got;
  if (auto s = cloud.Provision(p.Email, p.Password, p.MFACode, p.DatasetName, got); !s) {
    writeCloudFailure(w, p, got, s.error());
    return;
  }

  config::CompanyJob job{.CompanyName = p.CompanyName,
                         .ReportName = p.ReportName,
                         .RecordTag = p.RecordTag,
                         .ExternalRefTag = p.ExternalRefTag,
                         .WebhookURL = veritorn::WebhookURLFor(got.DataSourceID, api_base),
                         .WebhookSecret = got.WebhookSecret};
  std::string job_key;
  // One load-edit-save, excluded from every other change and from the end of
  // a pass, so neither loses the other's work.
  auto saved = config::Update([&](config::Config& cfg) -> base::Status {
    job_key = AddJob(cfg, p, job);
    return {};
  });
  if (!saved) {
    const char* context =
        saved.error().Is(config::kUnusableFile)
            ? "the dataset and webhook were created on Veritorn Pro but the new job could not be "
              "saved because config.json is damaged"
            : "the dataset and webhook were created on Veritorn Pro but saving the new job "
              "locally failed";
    writeProvisionPartialErr(w, got.DatasetID, got.DataSourceID,
                             base::Error::Wrap(context, saved.error()));
    return;
  }
  logx::Logf("%s: created job %q (dataset %s)", kRoute, job_key, got.DatasetID);
  web::writeJSON(w, 200,
                 web::JsonObject{{"data_source_id", got.DataSourceID},
                                 {"dataset_id", got.DatasetID},
                                 {"job_id", encodeToken(job_key)},
                                 {"job_key", job_key}});
}

}  // namespace fernwick::server
