/*
 * Produces voucher exports as XML from a deterministic random sequence, and reads the requests
 * that ask for them. ParseExportRequest fills an ExportQuery from a request body; GenerateExport
 * walks the days, gets places and revisions from DayVouchers, renders them with GenerateVoucher
 * and hands the text to a sink in pieces. The same company, date, place, size and revision give
 * the same voucher text, so repeated exports can be compared. That makes the order of random draws
 * part of the output: a draw added or moved changes the values drawn after it. Changes to the
 * books come in through options.changes.
 */
#include "generator.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/dates.h"
#include "changes.h"

namespace fernwick::tallysim {
namespace {

using base::FormatDay;
using base::ParseDay;

using std::chrono::sys_days;
using std::chrono::year_month_day;

// A small deterministic generator (splitmix64) seeded from the voucher's identity.
struct Random {
  // Any starting value will do: the odd constant added in Next takes the state through all 64-bit
  // values before one repeats.
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1 and uses up one draw; n must be positive.
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
};

std::uint64_t Seed(std::string_view company, std::string_view date, int index) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    // The closing 0xFF, a byte that UTF-8 text does not contain, marks where a string ends, so
    // "ab" with "c" and "a" with "bc" feed different bytes into the hash.
    h = (h ^ 0xFF) * 1099511628211ULL;
  };
  mix(company);
  mix(date);
  // The multiplication binds before the ^, which spreads neighbouring places over all the bits. An
  // index of -1 wraps to the largest 64-bit value, which is well defined and used by
  // VouchersOnDay.
  return h ^ static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ULL;
}

// The draw uses a literal 5, so the number of names and that literal have to change together.
// Names with & and < make the escaping matter.
constexpr const char* kParties[] = {"Shah & Sons Traders", "Mehta Agencies", "R K Steel & Co",
                                    "Blue Lotus Textiles", "Gupta <Wholesale>"};
// GenerateVoucher makes one draw per name, so adding or removing a name shifts the later draws and
// with them the amounts in the voucher.
constexpr const char* kFlags[] = {"ISOPTIONAL",
                                  "USEFORGAINLOSS",
                                  "USEFORCOMPOUND",
                                  "ISDELETED",
                                  "ISSECURITYONWHENENTERED",
                                  "ASORIGINAL",
                                  "AUDITED",
                                  "FORJOBCOSTING",
                                  "ISCANCELLED",
                                  "HASCASHFLOW",
                                  "ISPOSTDATED",
                                  "USETRACKINGNUMBER",
                                  "ISINVOICE",
                                  "MFGJOURNAL",
                                  "HASDISCOUNTS",
                                  "ASPAYSLIP",
                                  "ISCOSTCENTRE",
                                  "ISSTXNONREALIZEDVCH",
                                  "ISEXCISEMANUFACTURERON",
                                  "ISBLANKCHEQUE",
                                  "ISVOID",
                                  "ORDERLINESTATUS",
                                  "VATISAGNSTCANCSALES",
                                  "VATISPURCEXEMPTED",
                                  "ISVATRESTAXINVOICE",
                                  "VATISASSESABLECALCVCH",
                                  "ISVATDUTYPAID",
                                  "ISDELIVERYSAMEASCONSIGNEE",
                                  "ISDISPATCHSAMEASCONSIGNOR",
                                  "CHANGEVCHMODE",
                                  "ISONHOLD",
                                  "ISBOENOTAPPLICABLE"};

// The sign is written separately because integer division would lose it for small amounts: -5 has
// 0 whole rupees and still gives "-0.05". -12345 gives "-123.45".
std::string Money(long long paise) {
  char buf[32];
  const long long a = paise < 0 ? -paise : paise;
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", paise < 0 ? "-" : "", a / 100, a % 100);
  return buf;
}

// The text goes in unchanged, so escaping is the caller's part; this is also what lets character
// references and raw control bytes reach the output.
void Element(std::string& out, int indent, std::string_view name, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += '<';
  out += name;
  out += '>';
  out += text;
  out += "</";
  out += name;
  out += ">\r\n";
}

// Ends inside the company element: GenerateExport puts the escaped company name between this and
// kHeaderEnd.
constexpr std::string_view kHeader =
    "<ENVELOPE>\r\n <HEADER>\r\n  <TALLYREQUEST>Import Data</TALLYREQUEST>\r\n </HEADER>\r\n"
    " <BODY>\r\n  <IMPORTDATA>\r\n   <REQUESTDESC>\r\n    <REPORTNAME>Vouchers</REPORTNAME>\r\n"
    "    <STATICVARIABLES>\r\n     <SVCURRENTCOMPANY>";
constexpr std::string_view kHeaderEnd =
    "</SVCURRENTCOMPANY>\r\n    </STATICVARIABLES>\r\n   </REQUESTDESC>\r\n   <REQUESTDATA>\r\n";
constexpr std::string_view kFooter =
    "   </REQUESTDATA>\r\n  </IMPORTDATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";

}  // namespace

// Works on one character at a time, so the & of a reference it has just written is not escaped
// again. Text that is already escaped would be: "&lt;" becomes "&amp;lt;". Quotes stay as they
// are, which suits element text but not attribute values.
std::string EscapeText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool IsVoucherReport(std::string_view report) {
  return report == "Voucher Register" || report == "Day Book";
}

namespace {

// Elements Tally writes empty in every voucher and in every ledger entry.
constexpr const char* kEmptyDates[] = {"VATREGISTRATIONDATE",
                                       "CSTREGISTRATIONDATE",
                                       "FROMDATE",
                                       "TODATE",
                                       "ACTIVETO",
                                       "ALTEREDON",
                                       "LUTDATEOFISSUE",
                                       "LUTEXPIRYDATE",
                                       "BONDDATEOFISSUE",
                                       "BONDEXPIRYDATE",
                                       "TAXCHEQUEDATE",
                                       "TAXCHALLANDATE",
                                       "SHIPPINGBILLDATE",
                                       "BILLOFENTRYDATE",
                                       "ORIGINALVCHDATE",
                                       "ISDDOCUMENTDATE",
                                       "IRNCANCELDATE",
                                       "RECONCILATIONDATE",
                                       "FORM16ISSUEDATE",
                                       "CSTFORMISSUEDATE",
                                       "CERTIFICATEDATE",
                                       "RETURNINVOICEDATE",
                                       "GOODSRCPTDATE",
                                       "LORRYRECPTDATE",
                                       "AIRWAYBILLDATE",
                                       "VATORDERDATE",
                                       "INVDELIVERYDATE",
                                       "VATDEPOSITDATE",
                                       "VATDOCUMENTDATE",
                                       "VATCHALLANDATE",
                                       "ECDATE",
                                       "VATTDSDATE"};
constexpr const char* kEntryLists[] = {"BANKALLOCATIONS.LIST",
                                       "INTERESTCOLLECTION.LIST",
                                       "OLDAUDITENTRIES.LIST",
                                       "ACCOUNTAUDITENTRIES.LIST",
                                       "AUDITENTRIES.LIST",
                                       "INPUTCRALLOCS.LIST",
                                       "DUTYHEADDETAILS.LIST",
                                       "EXCISEDUTYHEADDETAILS.LIST",
                                       "RATEDETAILS.LIST",
                                       "SUMMARYALLOCS.LIST",
                                       "CENVATDUTYALLOCATIONS.LIST",
                                       "STPYMTDETAILS.LIST",
                                       "EXCISEPAYMENTALLOCATIONS.LIST",
                                       "TAXBILLALLOCATIONS.LIST",
                                       "TAXOBJECTALLOCATIONS.LIST",
                                       "TDSEXPENSEALLOCATIONS.LIST",
                                       "VATSTATUTORYDETAILS.LIST",
                                       "COSTTRACKALLOCATIONS.LIST",
                                       "REFVOUCHERDETAILS.LIST",
                                       "INVOICEWISEDETAILS.LIST",
                                       "VATITCDETAILS.LIST",
                                       "ADVANCETAXDETAILS.LIST"};
// InventoryEntry draws from this with a literal 5, which has to match the number of names.
constexpr const char* kItems[] = {"Paracetamol IP 500mg", "Amoxycillin Trihydrate", "Cartons 5-Ply",
                                  "Ethyl Alcohol & Denatured", "Magnesium Stearate"};

void EmptyLists(std::string& v, int indent) {
  for (const char* name : kEntryLists) Element(v, indent, name, "      ");
}

// One inventory line with its batch and accounting allocations.
void InventoryEntry(std::string& v, Random& rnd, std::string_view date) {
  // The three draws come in a fixed order: item, quantity, rate. The quantity is 1 to 500 and the
  // rate 100 to 100099 paise, or 1.00 to 1000.99.
  const std::string item = EscapeText(kItems[rnd.Below(5)]);
  const long long qty = 1 + static_cast<long long>(rnd.Next() % 500);
  const long long rate = 100 + static_cast<long long>(rnd.Next() % 100000);
  v += "      <ALLINVENTORYENTRIES.LIST>\r\n";
  Element(v, 7, "STOCKITEMNAME", item);
  Element(v, 7, "ISDEEMEDPOSITIVE", "No");
  Element(v, 7, "RATE", Money(rate) + "/Nos");
  // The same product is repeated in the batch and accounting allocations, so the three amounts
  // agree: 3 at 12550 paise gives 376.50 in all of them.
  Element(v, 7, "AMOUNT", Money(qty * rate));
  Element(v, 7, "ACTUALQTY", " " + std::to_string(qty) + " Nos");
  Element(v, 7, "BILLEDQTY", " " + std::to_string(qty) + " Nos");
  v += "       <BATCHALLOCATIONS.LIST>\r\n";
  Element(v, 8, "GODOWNNAME", "Main Location");
  // Dropping the first two digits of the year turns 20230415 with a quantity of 12 into
  // "B230415-12".
  Element(v, 8, "BATCHNAME", "B" + std::string(date.substr(2)) + "-" + std::to_string(qty));
  Element(v, 8, "AMOUNT", Money(qty * rate));
  Element(v, 8, "EXPIRYPERIOD", "1-Apr-2027");
  EmptyLists(v, 8);
  v += "       </BATCHALLOCATIONS.LIST>\r\n";
  v += "       <ACCOUNTINGALLOCATIONS.LIST>\r\n";
  Element(v, 8, "LEDGERNAME", "Sales @ 18%");
  Element(v, 8, "AMOUNT", Money(qty * rate));
  EmptyLists(v, 8);
  v += "       </ACCOUNTINGALLOCATIONS.LIST>\r\n";
  v += "      </ALLINVENTORYENTRIES.LIST>\r\n";
}

}  // namespace

int VouchersOnDay(std::string_view company, std::string_view date,
                  const GeneratorOptions& options) {
  // A count of zero or less becomes 1, which also keeps the argument of Below positive further
  // down.
  const int per_day = options.vouchers_per_day > 0 ? options.vouchers_per_day : 1;
  if (!options.seasonal) return per_day;
  const std::optional<sys_days> day = ParseDay(date);
  if (!day) return per_day;
  if (std::chrono::weekday(*day) == std::chrono::Sunday) return 0;
  // Vouchers use places from 0 up, so -1 gives the day's count a seed input of its own, and the
  // count stays the same from one export to the next.
  Random rnd{Seed(company, date, -1)};
  // With 10 a day this gives 0 to 20, centred on 10; March doubles the result, giving even counts
  // up to 40.
  const int n = rnd.Below(2 * per_day + 1);
  return year_month_day(*day).month() == std::chrono::March ? 2 * n : n;
}

// The revision is left out of the seed, so an edited voucher draws the same party, number and kind
// as before. It enters through ALTERID and the amounts instead.
std::string GenerateVoucher(std::string_view company, std::string_view date, int index,
                            std::size_t voucher_bytes, int revision) {
  Random rnd{Seed(company, date, index)};
  const std::string party = EscapeText(kParties[rnd.Below(5)]);
  const int number = static_cast<int>(rnd.Next() % 90000) + 1;
  const bool sale = rnd.Below(2) == 0;
  // Built from the date and the place rather than from a draw, so an edit leaves the identifier
  // alone.
  const std::string guid =
      "5f1c0e2a-7d44-4b1e-9a1f-" + std::string(date) + "-" + std::to_string(index);
  std::string v;
  v.reserve(4096);
  v += "    <TALLYMESSAGE xmlns:UDF=\"TallyUDF\">\r\n";
  v += "     <VOUCHER REMOTEID=\"" + guid + "\" VCHTYPE=\"" + (sale ? "Sales" : "Purchase") +
       "\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">\r\n";
  Element(v, 6, "DATE", date);
  Element(v, 6, "GUID", guid);
  // A stray control reference and a raw 0x05 byte, as Tally writes them.
  Element(v, 6, "NARRATION",
          "Being goods " + std::string(sale ? "sold to " : "bought from ") + party + "&#4; bill " +
              std::to_string(number));
  Element(v, 6, "VOUCHERTYPENAME", sale ? "Sales" : "Purchase");
  Element(v, 6, "VOUCHERNUMBER", std::to_string(number));
  Element(v, 6, "PARTYLEDGERNAME", party);
  Element(v, 6, "PERSISTEDVIEW", "Invoice Voucher View");
  // One chance in eight of "Yes" per flag.
  for (const char* flag : kFlags) Element(v, 6, flag, rnd.Below(8) == 0 ? "Yes" : "No");
  // An edit raises the value by 100000: place 5 gives 1005 at first and 201005 after two edits.
  Element(v, 6, "ALTERID", " " + std::to_string(1000 + index + 100000LL * revision));
  Element(v, 6, "MASTERID", " " + std::to_string(500 + index));
  // Places 3, 10, 17 and so on go without a VOUCHERKEY, so a reader of the export also meets
  // vouchers that lack one.
  if (index % 7 != 3) {
    // Eight values are set aside per place and the draw picks one of them, so two places of a day
    // cannot share a key: place 2 falls between 190000000016 and 190000000023.
    Element(v, 6, "VOUCHERKEY",
            std::to_string(190000000000LL + index * 8LL + rnd.Below(8)) + ":" + std::string(date));
  }
  // The space after \x05 ends the escape; a hex digit directly behind it would be read as part of
  // the number.
  Element(v, 6, "UDF:REFNOTE", "Deliver\x05 by noon");
  v += "      <UDF:TRANSPORT.LIST DESC=\"`Transport`\" ISLIST=\"YES\" TYPE=\"String\">\r\n";
  Element(v, 7, "UDF:TRANSPORT", "Road & Rail\x05");
  v += "      </UDF:TRANSPORT.LIST>\r\n";
  Element(v, 6, "EWAYBILLDETAILS.LIST", "      ");
  // A size of 0 asks for the short form, without these empty dates, the inventory lines or the
  // empty lists in the ledger entries.
  if (voucher_bytes > 0) {
    for (const char* name : kEmptyDates) {
      v += "      <";
      v += name;
      v += "/>\r\n";
    }
    // Inventory lines up to about the wanted size, leaving room for the
    // ledger entries that follow (2 to 4 of about 2 KB each).
    const std::size_t entries_room = 6000;
    while (v.size() + entries_room < voucher_bytes) InventoryEntry(v, rnd, date);
  }

  // One to three entries besides the party's. These draws come after those of the inventory lines,
  // so a different voucher_bytes can also change the amounts here.
  const int others = 1 + rnd.Below(3);
  long long total = 0;
  std::vector<long long> parts;
  for (int i = 0; i < others; ++i) {
    const long long p = 10000 + static_cast<long long>(rnd.Next() % 5000000);
    parts.push_back(p);
    total += p;
  }
  // An edit adds 1.00 to the first part and to the total alike; changing only one of them would
  // leave the entries out of balance.
  parts[0] += 100LL * revision;
  total += 100LL * revision;
  // The party's entry takes the opposite sign of the others, so the voucher sums to zero. Parts of
  // 20000 and 30000 paise in a sale edited once give -501.00 for the party against 201.00 and
  // 300.00.
  const long long party_amount = sale ? -total : total;
  // Appends one ledger entry to v. The ledger name must already be escaped, and a negative amount
  // is what sets ISDEEMEDPOSITIVE to "Yes". with_bill marks the party's entry and adds a bill for
  // the full amount under the voucher's number.
  auto entry = [&](std::string_view ledger, long long amount, bool with_bill) {
    v += "      <ALLLEDGERENTRIES.LIST>\r\n";
    v += "       <OLDAUDITENTRYIDS.LIST TYPE=\"Number\">\r\n";
    Element(v, 8, "OLDAUDITENTRYIDS", "-1");
    v += "       </OLDAUDITENTRYIDS.LIST>\r\n";
    Element(v, 7, "LEDGERNAME", ledger);
    Element(v, 7, "GSTCLASS", "");
    Element(v, 7, "ISDEEMEDPOSITIVE", amount < 0 ? "Yes" : "No");
    Element(v, 7, "LEDGERFROMITEM", "No");
    Element(v, 7, "ISPARTYLEDGER", with_bill ? "Yes" : "No");
    Element(v, 7, "AMOUNT", Money(amount));
    if (with_bill) {
      v += "       <BILLALLOCATIONS.LIST>\r\n";
      Element(v, 8, "NAME", std::to_string(number));
      Element(v, 8, "BILLTYPE", "New Ref");
      Element(v, 8, "AMOUNT", Money(amount));
      v += "       </BILLALLOCATIONS.LIST>\r\n";
    }
    Element(v, 7, "UDF:ENTRYREMARK", "checked&#4;");
    if (voucher_bytes > 0) EmptyLists(v, 7);
    v += "      </ALLLEDGERENTRIES.LIST>\r\n";
  };
  entry(party, party_amount, true);
  for (int i = 0; i < others; ++i) {
    const char* ledger = i == 0 ? (sale ? "Sales @ 18%" : "Purchase @ 18%")
                                : (i == 1 ? "Output CGST" : "Output SGST");
    // party was escaped when it was drawn, but these names are plain literals and are escaped
    // here.
    entry(EscapeText(ledger),
          sale ? parts[static_cast<std::size_t>(i)] : -parts[static_cast<std::size_t>(i)], false);
  }
  v += "     </VOUCHER>\r\n";
  v += "    </TALLYMESSAGE>\r\n";
  return v;
}

namespace {

// The vouchers of a day as the books hold them now.
std::vector<BookChanges::Voucher> DayVouchers(std::string_view company, std::string_view date,
                                              const GeneratorOptions& options) {
  const int generated = VouchersOnDay(company, date, options);
  // The generated count is only the starting point: Day takes out deleted places, adds inserted
  // ones and supplies the revisions. Without a change store the places run from 0 with revision 0.
  if (options.changes) return options.changes->Day(company, date, generated);
  std::vector<BookChanges::Voucher> out;
  for (int i = 0; i < generated; ++i) out.push_back({i, 0});
  return out;
}

}  // namespace

// Sends the header, the vouchers and the footer to the sink in that order. With reply_bytes set,
// the size decides where the vouchers stop; otherwise the date range does. The pieces are views
// into buffers that are reused or freed, so a sink has to use or copy them before it returns.
void GenerateExport(const ExportQuery& query, const GeneratorOptions& options,
                    const ByteSink& sink) {
  std::string head(kHeader);
  head += EscapeText(query.company);
  head += kHeaderEnd;
  sink(head);
  std::uint64_t written = head.size();

  std::optional<sys_days> from = ParseDay(query.from);
  std::optional<sys_days> to = ParseDay(query.to);
  // An unreadable start date replaces both ends with April 2023, even if the end date was good.
  if (options.ignore_range || !from) {
    from = ParseDay("20230401");
    to = ParseDay("20230430");
  }
  // A missing or earlier end shrinks the range to one day: 20230410 to 20230401 exports only 10
  // April. This has to follow the defaults above, which may set both ends.
  if (!to || *to < *from) to = from;

  if (options.reply_bytes > 0) {
    const std::uint64_t limit = options.reply_bytes;
    std::string batch;
    // The end date plays no part here: days are added from the start date until a voucher no
    // longer fits.
    for (sys_days day = *from;; day += std::chrono::days(1)) {
      const std::string date = FormatDay(day);
      bool full = false;
      for (const BookChanges::Voucher& voucher : DayVouchers(query.company, date, options)) {
        std::string v = GenerateVoucher(query.company, date, voucher.index, options.voucher_bytes,
                                        voucher.revision);
        // The footer is counted in advance so that it still fits after the last voucher. The first
        // voucher that is too big ends the export, even if a later one would be smaller.
        if (written + v.size() + kFooter.size() > limit) {
          full = true;
          break;
        }
        // Counted when the voucher joins the batch, not when the batch is sent, so the limit also
        // covers text still waiting.
        written += v.size();
        batch += v;
        if (batch.size() >= (1 << 16)) {
          sink(batch);
          batch.clear();
        }
      }
      if (full) break;
    }
    if (!batch.empty()) sink(batch);
    // White space up to the requested size; an unreachable size still ends well-formed.
    if (written + kFooter.size() < limit) {
      // The footer is 59 bytes, so a limit of 10000 with 9000 written leaves 941 spaces. The
      // condition above keeps this unsigned subtraction from wrapping around.
      std::uint64_t pad = limit - written - kFooter.size();
      const std::string spaces(1 << 16, ' ');
      while (pad > 0) {
        // Sent in pieces of at most 65536 bytes: a pad of 100000 goes out as 65536 and then 34464,
        // without a buffer of the full size.
        const std::size_t n = pad < spaces.size() ? static_cast<std::size_t>(pad) : spaces.size();
        sink(std::string_view(spaces).substr(0, n));
        pad -= n;
      }
    }
    sink(kFooter);
    return;
  }

  // Vouchers go out in batches of about 64 KB.
  std::string batch;
  for (sys_days day = *from; day <= *to; day += std::chrono::days(1)) {
    const std::string date = FormatDay(day);
    // The list is a copy made when the day begins, so a change to that day arriving meanwhile
    // shows up in the next export.
    for (const BookChanges::Voucher& voucher : DayVouchers(query.company, date, options)) {
      batch += GenerateVoucher(query.company, date, voucher.index, options.voucher_bytes,
                               voucher.revision);
      if (batch.size() >= (1 << 16)) {
        sink(batch);
        batch.clear();
      }
    }
  }
  // Sends what stayed below the batch size. A range without vouchers leaves nothing here and gives
  // just the header and footer.
  if (!batch.empty()) sink(batch);
  sink(kFooter);
}

// Holds the whole export in memory, unlike GenerateExport, whose sink can pass the pieces on.
std::string GenerateExportText(const ExportQuery& query, const GeneratorOptions& options) {
  std::string out;
  GenerateExport(query, options, [&](std::string_view piece) { out += piece; });
  return out;
}

std::string UnknownReportReply(std::string_view report) {
  return "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>0</STATUS>\r\n "
         "</HEADER>\r\n"
         " <BODY>\r\n  <DATA>\r\n   <LINEERROR>Could not find Report &apos;" +
         EscapeText(report) + "&apos;!</LINEERROR>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
}

std::string CompanyListReply(const std::vector<std::string>& companies) {
  std::string out =
      "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
      " <BODY>\r\n  <DESC>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
  for (const std::string& c : companies) {
    // Escaping comes before the quotes are replaced; the other way round, the & of "&quot;" would
    // itself be escaped.
    const std::string name = EscapeText(c);
    std::string attribute;  // a quote would end the attribute's value
    for (char ch : name) attribute += ch == '"' ? std::string("&quot;") : std::string(1, ch);
    out += "    <COMPANY NAME=\"" + attribute + "\" RESERVEDNAME=\"\">\r\n";
    out += "     <NAME>" + name + "</NAME>\r\n";
    out += "    </COMPANY>\r\n";
  }
  out += "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
  return out;
}

namespace {

// The text of the first <tag>…</tag> in `body`, with the five predefined and
// the decimal references our requests use turned back into characters.
std::string ElementText(std::string_view body, std::string_view tag) {
  // Matches the bare tag only, so an element written with attributes is not found. A missing
  // element, an unclosed one and an empty one all give an empty string.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t a = body.find(open);
  if (a == std::string_view::npos) return {};
  const std::size_t b = body.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  std::string_view raw = body.substr(a + open.size(), b - a - open.size());
  std::string out;
  static constexpr std::pair<std::string_view, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},   {"&quot;", '"'}, {"&apos;", '\''},
      {"&#34;", '"'}, {"&#39;", '\''}, {"&#x9;", '\t'}, {"&#xA;", '\n'}, {"&#xD;", '\r'}};
  for (std::size_t i = 0; i < raw.size();) {
    bool replaced = false;
    for (const auto& [ref, c] : kRefs) {
      // Decoded characters are not scanned again, so "&amp;lt;" becomes the text "&lt;" and not
      // "<". A reference outside the table, such as "&#65;", is copied as it stands.
      if (raw.substr(i).starts_with(ref)) {
        out += c;
        i += ref.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += raw[i++];
  }
  return out;
}

}  // namespace

// Leaves query untouched when the body is not an export request. Otherwise all four fields are
// overwritten, with an empty string for a missing element; the dates stay text until
// GenerateExport parses them.
bool ParseExportRequest(std::string_view body, ExportQuery& query) {
  if (body.find("<TALLYREQUEST>Export Data</TALLYREQUEST>") == std::string_view::npos) return false;
  query.report = ElementText(body, "REPORTNAME");
  query.company = ElementText(body, "SVCURRENTCOMPANY");
  query.from = ElementText(body, "SVFROMDATE");
  query.to = ElementText(body, "SVTODATE");
  return true;
}

// Looks for the exact text, so white space inside the element would make it miss.
bool IsCompanyListRequest(std::string_view body) {
  return body.find("<ID>List of Companies</ID>") != std::string_view::npos;
}

}  // namespace fernwick::tallysim
