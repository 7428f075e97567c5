/*
 * Turns the agent's JSON replies into the tray's structs. Decode parses the body, insists on an
 * object at the top and hands it to readStatus or readLastSync, which read their plain fields
 * first and then their jobs through ReadList. The first error is passed up unchanged, so a caller
 * gets either a fully read result or an error. readLastSync serves twice: for a reply of its own
 * and for the last_sync member inside a status.
 */
#include "status.h"

#include <algorithm>

#include "base/json_read.h"

namespace fernwick::tray {
namespace {

using base::Json;

base::Status NotAnObject(std::string_view what) {
  return base::Fail(
      base::Error(base::kInvalidInput, "json: " + std::string(what) + " is not an object"));
}

// Each element of the list `name` through `read`; absent or null leaves `out` empty.
template <class T, class Read>
base::Status ReadList(const Json& object, std::string_view name, std::vector<T>& out, Read read) {
  const Json* list = base::FindMember(object, name);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) {
    return base::Fail(
        base::Error(base::kInvalidInput, "json: cannot read " + std::string(list->type_name()) +
                                             " into list \"" + std::string(name) + "\""));
  }
  for (const Json& element : *list) {
    T item;
    // A null element still takes its place in the list: [null, {}] gives two items, the first one
    // never passed to `read`.
    if (!element.is_null()) {
      if (!element.is_object()) return NotAnObject("an element of \"" + std::string(name) + "\"");
      if (auto s = read(element, item); !s) return s;
    }
    out.push_back(std::move(item));
  }
  return {};
}

base::Status readJobStatus(const Json& j, jobStatus& out) {
  // The braced list runs every read, left to right, before the loop looks at the first status.
  // Fields after a bad one may therefore be filled already, and the error returned is the first in
  // this order. Decode discards the struct on an error, so the partly filled one goes no further.
  for (auto s : {base::ReadString(j, "connection_label", out.ConnectionLabel),
                 base::ReadString(j, "host", out.Host), base::ReadInt(j, "port", out.Port),
                 base::ReadString(j, "company_name", out.CompanyName),
                 base::ReadString(j, "report_name", out.ReportName),
                 base::ReadBool(j, "webhook_configured", out.WebhookConfigured),
                 base::ReadString(j, "last_synced_at", out.LastSyncedAt)}) {
    if (!s) return s;
  }
  return {};
}

base::Status readJobResult(const Json& j, jobResult& out) {
  for (auto s :
       {base::ReadString(j, "connection_label", out.ConnectionLabel),
        base::ReadString(j, "company_name", out.CompanyName),
        base::ReadString(j, "report_name", out.ReportName),
        base::ReadString(j, "from_date", out.FromDate), base::ReadString(j, "to_date", out.ToDate),
        base::ReadInt(j, "fetched", out.Fetched), base::ReadInt(j, "already_seen", out.AlreadySeen),
        base::ReadInt(j, "pushed", out.Pushed), base::ReadString(j, "error", out.Error)}) {
    if (!s) return s;
  }
  return {};
}

base::Status readLastSync(const Json& j, lastSync& out) {
  for (auto s : {base::ReadString(j, "at", out.At), base::ReadInt(j, "fetched", out.Fetched),
                 base::ReadInt(j, "already_seen", out.AlreadySeen),
                 base::ReadInt(j, "pushed", out.Pushed), base::ReadString(j, "error", out.Error)}) {
    if (!s) return s;
  }
  // The jobs come last, so an error in a plain field is reported ahead of one in the list.
  return ReadList(j, "jobs", out.Jobs, readJobResult);
}

base::Status readStatus(const Json& j, statusResponse& out) {
  for (auto s : {base::ReadString(j, "version", out.Version),
                 base::ReadInt(j, "connections", out.Connections),
                 base::ReadInt(j, "job_count", out.JobCount),
                 base::ReadInt(j, "poll_interval_minutes", out.PollIntervalMinutes)}) {
    if (!s) return s;
  }
  if (auto s = ReadList(j, "jobs", out.Jobs, readJobStatus); !s) return s;
  const Json* last = base::FindMember(j, "last_sync");
  // A status without a last sync is valid: LastSync then keeps the values it was created with.
  if (last == nullptr || last->is_null()) return {};
  // The readers are handed objects only: Decode checks the top level, ReadList its elements, and
  // this line last_sync.
  if (!last->is_object()) return NotAnObject("\"last_sync\"");
  return readLastSync(*last, out.LastSync);
}

template <class T, class Read>
base::Result<T> Decode(std::string_view body, Read read) {
  auto json = base::ParseJson(body);
  if (!json) return base::Fail(json.error());
  // NotAnObject gives a Status, so its error is taken out and wrapped again to fit Result<T>.
  if (!json->is_object()) return base::Fail(NotAnObject("the reply").error());
  T out;
  if (auto s = read(*json, out); !s) return base::Fail(s.error());
  return out;
}

}  // namespace

std::int64_t webhookGap(const statusResponse& status) {
  // Counts the listed jobs and does not consult JobCount: three jobs of which one has its webhook
  // configured give 2, and an empty list gives 0.
  return std::ranges::count_if(status.Jobs,
                               [](const jobStatus& j) { return !j.WebhookConfigured; });
}

base::Result<statusResponse> DecodeStatus(std::string_view body) {
  return Decode<statusResponse>(body, readStatus);
}

base::Result<lastSync> DecodeLastSync(std::string_view body) {
  return Decode<lastSync>(body, readLastSync);
}

}  // namespace fernwick::tray
