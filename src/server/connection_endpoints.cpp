/*
 * Answers the requests that run syncs, list companies and reports, and edit the stored connections
 * and jobs. Handlers check the method first, then decode their input, and only then act. The edits
 * share one path: a lambda changes the settings inside applyChange, which also writes the error
 * reply, so a handler just returns when it gets false and logs and replies only after the change
 * is stored. Connections and jobs are addressed in the URL by tokens that decode to a label or a
 * job key.
 */
#include "server/connection_endpoints.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json_read.h"
#include "base/space.h"
#include "config/config.h"
#include "logx/logx.h"
#include "server/last.h"
#include "server/long_work.h"
#include "server/query.h"
#include "server/shapes.h"
#include "server/token.h"
#include "syncer/syncer.h"
#include "tally/catalog.h"
#include "tally/client.h"
#include "web/reply.h"

namespace fernwick::server {
namespace {

// The answer a settings change gives when it does not go through: the
// status and message an edit refused with, or the store's own failure.
struct Refusal {
  // Zero means that the edit did not refuse, so applyChange reports the store's own error instead.
  int status = 0;
  std::string message;
};

// Runs `edit` as one config::Update. `edit` refuses by filling `refusal` and
// returning an error (nothing is then written). On failure answers the
// request and returns false.
bool applyChange(web::ResponseWriter& w, const std::function<base::Status(config::Config&)>& edit,
                 const Refusal& refusal) {
  // The edit fills `refusal` through the caller's reference during this call, so `refusal` has to
  // be read afterwards.
  base::Status s = config::Update(edit);
  if (s) return true;
  // Tested before the store's errors because a refused edit makes the update fail as well; only
  // the status tells the two cases apart.
  if (refusal.status != 0) {
    web::writeJSONErr(w, refusal.status, refusal.message);
  } else if (s.error().Is(config::kUnusableFile)) {
    // The message names config.json and says it was left unchanged.
    web::writeJSONErr(w, 409, s.error().Message());
  } else {
    web::writeJSONErr(w, 500, "could not save settings: " + s.error().Message());
  }
  return false;
}

// Records the refusal and yields the failing status in one step, so an edit can return it
// directly. The error text is taken from `refusal.message` because `message` has been moved from
// by then.
base::Status refuse(Refusal& refusal, int status, std::string message) {
  refusal = {status, std::move(message)};
  return base::Fail(refusal.message);
}

// What a sync request that outlasts even its long deadline is answered with.
constexpr char kPassStillRunning[] =
    "the sync pass is taking longer than the agent waits to answer; it goes on, and its result "
    "will show on the page at the next refresh";
constexpr char kJobSyncStillRunning[] =
    "the sync of this job is taking longer than the agent waits to answer; it goes on, its "
    "outcome goes to the agent's log, and when it succeeds the job's Last synced time moves";

// Builds the reply of a full pass: the totals, one entry for each job, and an "error" member only
// when the totals carry an error. It copies what it needs from `result`, which the caller moves
// away afterwards.
web::JsonObject totalsJSON(const syncer::Result& result) {
  const syncer::PassTotals totals = result.Totals();
  web::JsonArray jobs;
  jobs.reserve(result.Jobs.size());
  for (const syncer::JobResult& job : result.Jobs) jobs.emplace_back(jobResultJSON(job));
  web::JsonObject reply{{"already_seen", totals.AlreadySeen},
                        {"fetched", totals.Fetched},
                        {"jobs", std::move(jobs)},
                        {"pushed", totals.Pushed}};
  if (totals.Err) reply.emplace("error", totals.Err->Message());
  return reply;
}

// The add-connection body: "label", "host" (texts) and "port" (integer).
struct NewConnection {
  std::string label, host;
  // Zero stands for a port that was not given; addConnection turns it, and any negative number,
  // into the default port.
  std::int64_t port = 0;
};

base::Result<NewConnection> readNewConnection(const web::Request& r) {
  auto doc = web::readJSONBody(r);
  if (!doc) return base::Fail(doc.error());
  NewConnection c;
  // A null body counts as an object without members, so it is turned down later by the check for
  // label and host rather than as invalid JSON.
  if (doc->is_null()) return c;
  if (!doc->is_object()) {
    return base::Fail(
        base::Sprintf("cannot read a JSON %s as the connection object", doc->type_name()));
  }
  if (auto s = base::ReadString(*doc, "label", c.label); !s) return base::Fail(s.error());
  if (auto s = base::ReadString(*doc, "host", c.host); !s) return base::Fail(s.error());
  if (auto s = base::ReadInt(*doc, "port", c.port); !s) return base::Fail(s.error());
  return c;
}

void addConnection(const web::Request& r, web::ResponseWriter& w) {
  auto body = readNewConnection(r);
  if (!body) {
    web::writeJSONErr(w, 400, "invalid JSON body: " + body.error().Message());
    return;
  }
  // Trimming comes before the checks, so a label of spaces alone counts as missing, and " Shop "
  // collides with an existing "Shop".
  const std::string label(base::TrimSpace(body->label));
  const std::string host(base::TrimSpace(body->host));
  if (label.empty() || host.empty()) {
    web::writeJSONErr(w, 400, "label and host are required");
    return;
  }
  if (!validTallyHost(host)) {
    web::writeJSONErr(w, 400, base::Sprintf("invalid host %q", host));
    return;
  }
  // Ports are stored as they come: no upper bound.
  const std::int64_t port = body->port <= 0 ? config::kDefaultTallyPort : body->port;
  Refusal refusal;
  const bool ok = applyChange(
      w,
      [&](config::Config& cfg) -> base::Status {
        // The search runs inside the update, on the same settings that receive the new entry, so
        // no other change can slip in between the check and the append. Labels must stay unique
        // because handleConnection finds a connection by its label alone.
        for (const config::TallyConnection& c : cfg.TallyConnections) {
          if (c.Label == label) {
            return refuse(refusal, 409,
                          base::Sprintf("a connection labeled %q already exists", label));
          }
        }
        cfg.TallyConnections.push_back({.Label = label, .Host = host, .Port = port});
        return {};
      },
      refusal);
  if (!ok) return;
  logx::Logf("/connections: added %q (%s:%d)", label, host, port);
  // The id is the encoded label, which handleConnection decodes again to find the entry to delete.
  web::writeJSON(
      w, 200,
      web::JsonObject{
          {"connection_id", encodeToken(label)}, {"host", host}, {"label", label}, {"port", port}});
}

}  // namespace

void handleSyncNow(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "POST") return web::writeNotFound(w);
  // Has to come before the pass starts, since the pass blocks this handler until it is done. The
  // text is the answer for a request that outlasts the long deadline.
  allowLongWork(w, kPassStillRunning);
  logx::Logf("/sync-now requested");
  syncer::Result result = syncer::Once(config::Load());
  // The reply is built before SetLast because `result` is moved into it on the next line.
  web::JsonObject reply = totalsJSON(result);
  SetLast(std::move(result));
  web::writeJSON(w, 200, reply);
}

void handleTallyCompanies(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "GET") return web::writeNotFound(w);
  const std::optional<TallyAddress> at = tallyAddressParams(r, w);
  // No reply is written here: the helper was given the writer along with the request.
  if (!at) return;
  const std::string& host = at->host;
  const int port = at->port;
  auto companies = tally::ListCompanies(host, port);
  if (!companies) {
    // A 502 tells the page that the Tally endpoint failed, as opposed to a 400 for a bad request.
    return web::writeJSONErr(w, 502,
                             base::Sprintf("could not list companies from Tally at %s:%d: %v", host,
                                           port, companies.error()));
  }
  web::JsonArray names(companies->begin(), companies->end());
  web::writeJSON(w, 200, web::JsonObject{{"companies", std::move(names)}});
}

void handleReportCatalog(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "GET") return web::writeNotFound(w);
  web::JsonArray reports;
  for (const tally::ReportPreset& p : tally::ReportCatalog()) {
    reports.emplace_back(web::JsonObject{{"external_ref_tag", p.ExternalRefTag},
                                         {"name", p.Name},
                                         {"notes", p.Notes},
                                         {"record_tag", p.RecordTag},
                                         {"verified", p.Verified}});
  }
  web::writeJSON(w, 200, web::JsonObject{{"reports", std::move(reports)}});
}

void handleConnections(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "POST") return web::writeNotFound(w);
  addConnection(r, w);
}

void handleConnection(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "DELETE") return web::writeNotFound(w);
  auto label = decodeToken(r.PathValue("id"));
  if (!label) return web::writeJSONErr(w, 400, label.error().Message());
  // Set inside the edit but declared out here, because the log line and the reply need the count
  // once the connection is gone.
  std::size_t jobs_removed = 0;
  Refusal refusal;
  const bool ok = applyChange(
      w,
      [&](config::Config& cfg) -> base::Status {
        auto& conns = cfg.TallyConnections;
        for (auto it = conns.begin(); it != conns.end(); ++it) {
          if (it->Label != *label) continue;
          // The count is read before the erase, which destroys the connection together with its
          // jobs and invalidates `it`. Returning right after the erase keeps the loop from
          // advancing that iterator.
          jobs_removed = it->Jobs.size();
          conns.erase(it);
          return {};
        }
        return refuse(refusal, 404, base::Sprintf("no connection labeled %q", *label));
      },
      refusal);
  if (!ok) return;
  logx::Logf("/connections: deleted %q (%d job(s) removed with it)", *label, jobs_removed);
  web::writeJSON(w, 200,
                 web::JsonObject{{"deleted", *label},
                                 {"jobs_removed", static_cast<std::int64_t>(jobs_removed)}});
}

void handleJobSyncNow(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "POST") return web::writeNotFound(w);
  auto key = decodeToken(r.PathValue("id"));
  if (!key) return web::writeJSONErr(w, 400, key.error().Message());
  allowLongWork(w, kJobSyncStillRunning);
  logx::Logf("/jobs/%s/sync-now requested", *key);
  // Unlike the full pass, the outcome is not handed to SetLast; it goes only into this reply. An
  // error from this call is answered with 404, while a job result is sent with status 200.
  auto result = syncer::OnceForJob(*key, config::Load());
  if (!result) return web::writeJSONErr(w, 404, result.error().Message());
  web::writeJSON(w, 200, jobResultJSON(*result));
}

void handleJob(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "DELETE") return web::writeNotFound(w);
  auto key = decodeToken(r.PathValue("id"));
  if (!key) return web::writeJSONErr(w, 400, key.error().Message());
  Refusal refusal;
  const bool ok = applyChange(
      w,
      [&](config::Config& cfg) -> base::Status {
        // Keys are computed from the connection and the job together, so the search goes through
        // the jobs of each connection in turn. The first match is erased and the return leaves
        // both loops, as the iterator is no longer valid. The connection stays even when its last
        // job is removed.
        for (config::TallyConnection& conn : cfg.TallyConnections) {
          for (auto it = conn.Jobs.begin(); it != conn.Jobs.end(); ++it) {
            if (conn.JobKey(*it) != *key) continue;
            conn.Jobs.erase(it);
            return {};
          }
        }
        return refuse(refusal, 404, base::Sprintf("no job matches key %q", *key));
      },
      refusal);
  if (!ok) return;
  logx::Logf("/jobs: deleted %q", *key);
  web::writeJSON(w, 200, web::JsonObject{{"deleted", *key}});
}

}  // namespace fernwick::server
