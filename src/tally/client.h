// The two requests the agent sends to Tally over its XML-over-HTTP interface:
// an export of one report of one company over a date window, and the list of
// open companies. Both keep no state and may run at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tally/extract.h"
#include "tally/limits.h"
#include "tally/record.h"

namespace fernwick::tally {

// "cannot reach Tally at %s: %w" — no reply at all (wraps platform::kNoReply).
inline constexpr base::ErrorCode kTallyUnreachable{"cannot reach Tally"};
// "cannot read Tally's response: %w" (wraps platform::kBodyReadFailed).
inline constexpr base::ErrorCode kTallyReadFailed{"cannot read Tally's response"};
// "cannot parse Tally's XML response: %w" and its company-list form (wrap
// kXmlSyntaxError or kXmlUnexpectedEnd).
inline constexpr base::ErrorCode kTallyParseFailed{"cannot parse Tally's response"};

// The cause of a parse failure when the reply reached the read cap: "the
// reply is larger than 200 MiB and was cut there: %w" (wraps the parser's
// error). A caller may ask for a shorter range instead.
inline constexpr base::ErrorCode kTallyReplyCut{"Tally's reply was cut at the cap"};

// "cannot start a thread: %s" — the system gave the exchange no thread (the
// text is the system's reason).
inline constexpr base::ErrorCode kThreadUnavailable{"cannot start a thread"};

// The fetch ended early because its consumer asked it to stop.
inline constexpr base::ErrorCode kFetchStopped{"the fetch was stopped"};

// "Tally returned HTTP %d": the error's TallyHttpStatus detail holds the code.
struct TallyHttpStatus {
  int code = 0;
};

struct FetchRequest {
  std::string Host;  // inserted into the URL unchanged
  std::int64_t Port = 0;
  std::string CompanyName;               // empty: Tally's active company
  std::string ReportName;                // e.g. "Voucher Register"
  std::string RecordTag;                 // empty: "VOUCHER"
  tally::FieldTags FieldTags;            // empty: every child element becomes a field
  std::string ExternalRefTag;            // empty: "VOUCHERKEY"
  std::string FromDate;                  // YYYYMMDD, inserted verbatim
  std::string ToDate;                    // YYYYMMDD, inserted verbatim
  std::chrono::milliseconds Timeout{0};  // zero or negative: 60 seconds
};

// Exports the report and returns one record per record entry, in document
// order (possibly none). The reply is cleaned and parsed as it arrives, on a
// thread of its own, and the records are read out on a third; only a few
// dozen record elements are held between the two, and one as a tree. On
// failure the error carries one of the five messages above, with its cause.
base::Result<std::vector<Record>> FetchRecords(FetchRequest request);

// Gets the records of a fetch as they are read: on the fetch's assembly
// thread, a few dozen at a time, in document order. It may move them out.
using RecordSink = std::function<void(std::vector<Record>& records)>;

// FetchRecords that hands the records to `sink` as they are assembled
// instead of collecting them, so that they can be used while Tally is still
// being read. Setting `stop` (from any thread) ends the exchange soon after;
// the fetch then gives kFetchStopped. The errors are FetchRecords' own;
// records handed over before an error stay handed over.
base::Status StreamRecords(FetchRequest request, const RecordSink& sink,
                           const std::atomic<bool>& stop);

// The distinct names of the companies open in Tally, in reply order.
base::Result<std::vector<std::string>> ListCompanies(const std::string& host, std::int64_t port);

// How the calls above start their threads: runs `body` on a new thread, or
// throws std::system_error when the system cannot start one, as the
// std::thread constructor does (which is what the calls above use). A thread
// that cannot start ends the call with kThreadUnavailable, after every thread
// the call did start has been stopped and joined.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The calls with their threads started by `start_thread` (tests use this to
// make a start fail).
base::Result<std::vector<Record>> FetchRecords(FetchRequest request,
                                               const ThreadStarter& start_thread);
base::Status StreamRecords(FetchRequest request, const RecordSink& sink,
                           const std::atomic<bool>& stop, const ThreadStarter& start_thread);
base::Result<std::vector<std::string>> ListCompanies(const std::string& host, std::int64_t port,
                                                     const ThreadStarter& start_thread);

// The Export Data envelope for `request`.
std::string buildRequestXML(const FetchRequest& request);

// The fixed List of Companies envelope (388 bytes).
std::string_view listCompaniesRequestXML();

// Escapes text as XML character data the way the envelopes need it.
std::string escapeXMLText(std::string_view text);

// The request's time-out as used: Timeout when positive, else 60 seconds
// (defaultFetchTimeout()).
std::chrono::milliseconds effectiveTimeout(const FetchRequest& request);

}  // namespace fernwick::tally
