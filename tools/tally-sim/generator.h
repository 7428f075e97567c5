// Generated Tally replies for the simulator, the tests and the benchmarks:
// deterministic vouchers shaped like a real Voucher Register / Day Book
// export (ledger entries with negative debit amounts, UDF children under a
// namespace declaration, "&#4;" references and raw 0x05 bytes, escaped
// ampersands in names, some vouchers without VOUCHERKEY, allocation lists
// that repeat AMOUNT).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::tallysim {

class BookChanges;

struct ExportQuery {
  std::string report;   // REPORTNAME
  std::string company;  // SVCURRENTCOMPANY ("" when absent)
  std::string from;     // SVFROMDATE, YYYYMMDD
  std::string to;       // SVTODATE, YYYYMMDD
};

struct GeneratorOptions {
  int vouchers_per_day = 3;
  // Nonzero: the reply is exactly this many bytes, filled with vouchers from
  // `from` on (as many days as it takes) and padded with white space.
  std::uint64_t reply_bytes = 0;
  // Generate a fixed month instead of the requested window.
  bool ignore_range = false;
  // A trading company's rhythm: no vouchers on Sundays, between none and
  // twice vouchers_per_day on other days, twice as many in March (the year
  // end). Off: exactly vouchers_per_day every day.
  bool seasonal = false;
  // Nonzero: every voucher is padded to about this many bytes the way Tally
  // pads its own (empty date and statutory elements, inventory lines, empty
  // allocation lists in each ledger entry). Zero: compact vouchers of 4–5 KB.
  std::size_t voucher_bytes = 0;
  // Edits, late entries and deletions made to the books since they were
  // generated; none when null.
  std::shared_ptr<const BookChanges> changes;
};

using ByteSink = std::function<void(std::string_view)>;

// Whether the report is one the simulator exports vouchers for.
bool IsVoucherReport(std::string_view report);

// Writes the Export Data reply for `query` to `sink` in pieces.
void GenerateExport(const ExportQuery& query, const GeneratorOptions& options,
                    const ByteSink& sink);

// The whole reply as one text (for small replies).
std::string GenerateExportText(const ExportQuery& query, const GeneratorOptions& options);

// One voucher element (with its TALLYMESSAGE wrapper), padded to about
// `voucher_bytes` when that is nonzero. Each `revision` (an edit) adds one
// rupee to its first ledger entry and the party's, and raises its ALTERID.
std::string GenerateVoucher(std::string_view company, std::string_view date, int index,
                            std::size_t voucher_bytes = 0, int revision = 0);

// How many vouchers the company has on `date` (YYYYMMDD) under `options`.
int VouchersOnDay(std::string_view company, std::string_view date, const GeneratorOptions& options);

// The reply Tally gives to a report it does not know.
std::string UnknownReportReply(std::string_view report);

// The List of Companies reply.
std::string CompanyListReply(const std::vector<std::string>& companies);

// Reads the parts of an Export Data request the simulator needs; false when
// `body` is not one.
bool ParseExportRequest(std::string_view body, ExportQuery& query);
bool IsCompanyListRequest(std::string_view body);

// XML character data for `text` (& < > escaped).
std::string EscapeText(std::string_view text);

}  // namespace fernwick::tallysim
