/*
 * Fetches records from Tally on request and sends them as a download, either for a stored job or
 * for an address and report named in the query. Both handlers finish the fetch before they touch
 * the reply headers, so a failed fetch can still be answered with a JSON error. Once the body has
 * begun, a write error can only be logged. The job export sends what was fetched as CSV; the free
 * export also filters by date and offers JSON.
 */
#include "server/export_endpoints.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "base/format.h"
#include "config/config.h"
#include "logx/logx.h"
#include "server/export_body.h"
#include "server/export_names.h"
#include "server/export_range.h"
#include "server/query.h"
#include "server/token.h"
#include "syncer/syncer.h"
#include "tally/catalog.h"
#include "tally/client.h"
#include "web/reply.h"

namespace fernwick::server {
namespace {

constexpr char kCsvType[] = "text/csv; charset=utf-8";
constexpr char kJsonFileType[] = "application/json; charset=utf-8";
constexpr char kDefaultReport[] = "Voucher Register";

std::string attachment(const std::string& filename) {
  return base::Sprintf("attachment; filename=%q", filename);
}

// `text` fit for a header field: CR, LF and NUL, which would end or spoil
// the field (RFC 9110, section 5.5), become spaces.
std::string fieldValue(std::string text) {
  // Replaces one byte with one space, so "1\r\n2" becomes "1", two spaces and "2".
  std::ranges::replace_if(
      text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return text;
}

// Changes only A to Z, whatever the locale, so "CSV" and "Json" are accepted as formats.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

void handleJobExport(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "GET") return web::writeNotFound(w);
  auto key = decodeToken(r.PathValue("id"));
  if (!key) return web::writeJSONErr(w, 400, key.error().Message());

  // One load serves the whole request, so the job and the overlap setting come from the same state
  // of the settings.
  const config::Config cfg = config::Load();
  std::optional<config::JobRef> found;
  for (const config::TallyConnection& conn : cfg.TallyConnections) {
    for (const config::CompanyJob& job : conn.Jobs) {
      // The last job with the key is the one exported.
      if (conn.JobKey(job) == *key) found = config::JobRef{conn, job};
    }
  }
  if (!found) return web::writeJSONErr(w, 404, base::Sprintf("no job matches key %q", *key));
  const config::TallyConnection& conn = found->Connection;
  const config::CompanyJob& job = found->Job;

  // The window the job's next pass would use.
  const base::Clock::time_point now = base::Clock::now();
  // A job that has never synced reaches back kFirstPassDays, any other OverlapDays. With an
  // overlap of 3 on 10 May the window starts on 7 May. The value matters only when the job has no
  // fixed FromDate.
  const int days_back = job.LastSyncedAt.empty() ? syncer::kFirstPassDays : cfg.OverlapDays;
  tally::FetchRequest request{
      .Host = conn.Host,
      .Port = conn.Port,
      .CompanyName = job.CompanyName,
      .ReportName = job.ReportName,
      .RecordTag = job.RecordTag,
      .FieldTags = job.FieldTags,
      .ExternalRefTag = job.ExternalRefTag,
      .FromDate = !job.FromDate.empty() ? job.FromDate : base::UtcDateDaysBefore(now, days_back),
      .ToDate = !job.ToDate.empty() ? job.ToDate : base::UtcDate(now),
  };
  auto records = tally::FetchRecords(std::move(request));
  if (!records) {
    return web::writeJSONErr(w, 502,
                             base::Sprintf("could not fetch from Tally: %v", records.error()));
  }

  // The headers must be set before the first row is written, because they precede the body on the
  // wire.
  w.Header().Set("Content-Type", kCsvType);
  w.Header().Set("Content-Disposition",
                 attachment(csvFilename(conn.Label, job.CompanyName, job.ReportName, now)));
  if (base::Status s = writeRecordsCSV(w, *records); !s) {
    logx::Logf("HTTP /jobs/%s/export: error writing CSV body: %v", *key, s.error());
  }
}

void handleExport(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "GET") return web::writeNotFound(w);
  const std::optional<TallyAddress> at = tallyAddressParams(r, w);
  if (!at) return;
  const std::string& host = at->host;
  const int port = at->port;

  std::string format = lowerAscii(r.Query("format").value_or(""));
  // An empty "format=" is treated like an absent one. The default also supplies the extension
  // argument for the file name below.
  if (format.empty()) format = "csv";
  if (format != "csv" && format != "json") {
    return web::writeJSONErr(w, 400, base::Sprintf("invalid format %q (use csv or json)", format));
  }

  std::string report = r.Query("report").value_or("");
  if (report.empty()) report = kDefaultReport;
  std::string record_tag = r.Query("record_tag").value_or("");
  std::string ref_tag = r.Query("external_ref_tag").value_or("");
  // A known report fills in only the tags that the query left empty, so tags given explicitly win.
  // For an unknown report, missing tags stay empty and are passed on that way.
  if (auto [preset, known] = tally::FindReportPreset(report); known) {
    if (record_tag.empty()) record_tag = preset.RecordTag;
    if (ref_tag.empty()) ref_tag = preset.ExternalRefTag;
  }

  // Read once, so that the default dates and the file name rest on the same moment.
  const base::Clock::time_point now = base::Clock::now();
  auto first = parseExportDate(r.Query("from").value_or(""));
  if (!first) return web::writeJSONErr(w, 400, first.error().Message());
  auto last = parseExportDate(r.Query("to").value_or(""));
  if (!last) return web::writeJSONErr(w, 400, last.error().Message());
  // Each end gets its default separately. A request with only a "to" date that lies before the
  // default start is therefore refused by the order check below.
  if (first->empty()) *first = base::UtcDateDaysBefore(now, syncer::kFirstPassDays);
  if (last->empty()) *last = base::UtcDate(now);
  // This compares text, which matches calendar order only while both dates share one fixed-width,
  // year-first form.
  if (*first > *last) return web::writeJSONErr(w, 400, "\"from\" date is after \"to\" date");

  // A slow Tally may take its full 15 minutes; the file still gets one more.
  w.SetWriteDeadline(std::chrono::steady_clock::now() + kExportWriteDeadline);

  const std::string company = r.Query("company").value_or("");
  auto records = tally::FetchRecords({
      .Host = host,
      .Port = port,
      .CompanyName = company,
      .ReportName = report,
      .RecordTag = record_tag,
      .ExternalRefTag = ref_tag,
      .FromDate = *first,
      .ToDate = *last,
      .Timeout = kExportTallyTimeout,
  });
  if (!records) {
    return web::writeJSONErr(
        w, 502,
        base::Sprintf("could not fetch from Tally at %s:%d: %v", host, port, records.error()));
  }

  // The fetched records are moved into the filter, so from here on only `range.Kept` may be used.
  DateFilterResult range = filterRecordsByDate(std::move(*records), *first, *last);
  // Counts the rows that go into the file, not those fetched: with 7 kept and 3 dropped,
  // X-Record-Count is 7 and X-Range-Dropped is 3.
  const auto kept = static_cast<std::int64_t>(range.Kept.size());
  if (range.Dropped > 0) {
    logx::Logf(
        "HTTP /export: Tally ignored the requested range %s-%s (returned %s-%s); dropped %d rows "
        "outside it, kept %d",
        *first, *last, range.MinDate, range.MaxDate, range.Dropped, kept);
  }

  web::Headers& h = w.Header();
  // Sent even when nothing was dropped, as "0", so a client can read it without testing for its
  // presence.
  h.Set("X-Range-Dropped", std::to_string(range.Dropped));
  // A record's date is Tally's text: it may hold a line break.
  h.Set("X-Tally-Date-Min", fieldValue(range.MinDate));
  h.Set("X-Tally-Date-Max", fieldValue(range.MaxDate));
  h.Set("Content-Disposition", attachment(exportFilename(host, company, report, now, format)));
  h.Set("X-Record-Count", std::to_string(kept));
  if (format == "json") {
    h.Set("Content-Type", kJsonFileType);
    // The status and headers can no longer be changed if this fails, so the error goes to the log.
    if (base::Status s = writeRecordsJSON(w, range.Kept); !s) {
      logx::Logf("HTTP /export: error writing JSON body: %v", s.error());
    }
    return;
  }
  h.Set("Content-Type", kCsvType);
  if (base::Status s = writeRecordsCSV(w, range.Kept); !s) {
    logx::Logf("HTTP /export: error writing CSV body: %v", s.error());
  }
}

}  // namespace fernwick::server
