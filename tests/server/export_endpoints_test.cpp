// The export handlers in process: the checks of the query, and what the
// job export asks Tally for.
#include "server/export_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/json_read.h"
#include "config/config.h"
#include "handler_requests.h"
#include "pusher/test_http_server.h"
#include "server.h"
#include "server/connection_endpoints.h"
#include "server/token.h"
#include "testing/temp_dir.h"
#include "web/recorder.h"

namespace fernwick::server {
namespace {

using testing::ScopedDataDir;

// Calls the export handlers directly with requests made by Make, so neither routing nor the guard
// is involved. Bad queries must be refused before any work starts; a small HTTP server with a
// fixed XML reply then shows what ends up in the date headers. The job export runs from end to
// end: a config is saved, the handler finds the job by its token and asks the simulator, and the
// dates in the CSV reveal the window it used.
TEST(ExportQueryTest, RefusesBadParametersBeforeAskingTally) {
  struct Case {
    std::string query;
    std::string error;
  };
  // Messages quote the value after percent-decoding, so "%2B" is shown as "+". The format is put
  // in lower case and dates are trimmed first, but a host is taken as it is, so a leading space
  // makes it invalid. "to=1999-12-31" fails without a "from", because the default start date is
  // later than that.
  const Case cases[] = {
      {"port=0", "invalid port \"0\""},
      {"port=%2B", "invalid port \"+\""},
      {"port=99999999999999999999", "invalid port \"99999999999999999999\""},
      {"port=80&format=Xml", "invalid format \"xml\" (use csv or json)"},
      {"from=2024-13-01", "invalid date \"2024-13-01\" (use YYYY-MM-DD)"},
      {"from=20240101&to=%202024-02-30%20", "invalid date \"2024-02-30\" (use YYYY-MM-DD)"},
      {"from=2024-03-01&to=2024-02-29", "\"from\" date is after \"to\" date"},
      {"to=1999-12-31", "\"from\" date is after \"to\" date"},
      {"host=127.0.0.1:9300/config%23", "invalid host \"127.0.0.1:9300/config#\""},
      {"host=user@tally", "invalid host \"user@tally\""},
      {"host=%20tally", "invalid host \" tally\""},
  };
  for (const Case& c : cases) {
    web::Recorder rec;
    handleExport(Make("GET", "", c.query), rec);
    EXPECT_EQ(rec.status, 400) << c.query;
    EXPECT_EQ(Error(rec), c.error) << c.query;
    // The recorder's deadline still has its zero value, so the handler refused the query before it
    // set a write deadline.
    EXPECT_EQ(rec.deadline, std::chrono::steady_clock::time_point{}) << c.query;
  }
  web::Recorder companies;
  // The company list applies the same port check; a minus sign is refused too.
  handleTallyCompanies(Make("GET", "", "port=-5"), companies);
  EXPECT_EQ(companies.status, 400);
  EXPECT_EQ(Error(companies), "invalid port \"-5\"");
}

// A date is Tally's text and may hold a line break, which a header field
// cannot carry: the range headers were dropped whole.
TEST(ExportTest, DateRangeHeadersCarryLineBreaksAsSpaces) {
  struct Case {
    const char* date;  // as Tally writes it in the XML
    const char* want;
  };
  // Each line break character becomes one space, so CR LF leaves two. The breaks are written as
  // character references because an XML parser would turn a raw CR LF into a single LF. All three
  // dates are eight bytes long, since the date range ignores values of other lengths.
  const Case cases[] = {
      {"2024&#13;&#10;01", "2024  01"},
      {"202&#10;0101", "202 0101"},
      {"20240101", "20240101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    testing::TestHttpServer tally([&](const testing::TestRequest&) {
      return testing::TestReply{200,
                                std::string("<ENVELOPE><BODY><DATA><TALLYMESSAGE><VOUCHER><DATE>") +
                                    c.date +
                                    "</DATE><VOUCHERKEY>k</VOUCHERKEY></VOUCHER></TALLYMESSAGE>"
                                    "</DATA></BODY></ENVELOPE>",
                                "text/xml"};
    });
    web::Recorder rec;
    // The server chooses its port when it starts, so the port has to go into the query.
    handleExport(Make("GET", "",
                      "host=127.0.0.1&port=" + std::to_string(tally.port()) +
                          "&from=2024-01-01&to=2024-01-31"),
                 rec);
    ASSERT_EQ(rec.status, 200) << rec.body;
    // The reply holds one voucher, so both ends of the range are the same date. The range also
    // covers records that the date filter drops, so a date with a break in it still shows here.
    EXPECT_EQ(rec.headers.Get("X-Tally-Date-Min"), c.want);
    EXPECT_EQ(rec.headers.Get("X-Tally-Date-Max"), c.want);
  }
}

// The job export asks for the window the job's next pass would use: the
// dates of the exported records show it, since the simulator generates one
// voucher per day of the window it is asked for.
TEST(JobExportTest, AsksForTheWindowOfTheNextPass) {
  // Must exist before config::Save, so that the config goes to the temporary directory where the
  // handler then reads it.
  ScopedDataDir data;
  tallysim::SimOptions options;
  options.generator.vouchers_per_day = 1;
  tallysim::SimServer sim(options);
  auto port = sim.Start();
  ASSERT_TRUE(port);
  const auto now = base::Clock::now();
  struct Case {
    std::string from, to, last_synced_at;
    std::string want_first, want_last;
  };
  // Without dates, a job that never ran goes back 3650 days, and one that has run goes back only
  // by the overlap, counted from today and not from its last sync in 2024. Fixed dates win over
  // the last sync, and a start date alone runs up to today.
  const Case cases[] = {
      {"", "", "", base::UtcDateDaysBefore(now, 3650), base::UtcDate(now)},
      {"", "", "2024-01-01T00:00:00Z", base::UtcDateDaysBefore(now, 5), base::UtcDate(now)},
      {"20240401", "20240410", "2024-01-01T00:00:00Z", "20240401", "20240410"},
      {"20240401", "", "", "20240401", base::UtcDate(now)},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::Default();
    // Differs from the default of 3, so the second row proves that the configured value is used.
    cfg.OverlapDays = 5;
    config::CompanyJob job;
    job.ReportName = "Voucher Register";
    job.FromDate = c.from;
    job.ToDate = c.to;
    job.LastSyncedAt = c.last_synced_at;
    // The copies build on each other, so their order counts: `other` is taken before the webhook
    // is set and has a different key, while `first` is taken after it and differs from `last` only
    // in its dates, which are not part of the key.
    config::CompanyJob other = job;
    other.CompanyName = "Other Co";
    config::CompanyJob last = job;
    last.WebhookURL = "http://w";
    config::CompanyJob first = last;
    first.FromDate = "20200101";  // the same key: the last such job is the one exported
    first.ToDate = "20200101";
    cfg.TallyConnections = {
        {.Label = "A/B Books", .Host = "127.0.0.1", .Port = *port, .Jobs = {first, other, last}}};
    ASSERT_TRUE(config::Save(cfg));
    web::Recorder rec;
    // The token names connection, company, report and webhook joined by "::". The company is
    // empty, hence the four colons in a row. It is passed as the "id" path value, which routing
    // would otherwise fill in.
    handleJobExport(Make("GET", "", "", encodeToken("A/B Books::::Voucher Register::http://w")),
                    rec);
    ASSERT_EQ(rec.status, 200) << rec.body;
    EXPECT_EQ(rec.headers.Get("Content-Type"), "text/csv; charset=utf-8");
    // Only the start is compared, as the time stamp follows. The slash is dropped from the label,
    // and the empty company becomes "active-company".
    EXPECT_TRUE(
        rec.headers.Get("Content-Disposition")
            ->starts_with("attachment; filename=\"AB-Books-active-company-Voucher-Register-"));
    EXPECT_FALSE(rec.headers.Get("X-Record-Count"));
    // The date column (the simulator's cells hold no commas or quotes).
    std::vector<std::vector<std::string>> rows;
    // Relies on each row, the last one included, ending in a line feed.
    for (std::size_t pos = 0; pos < rec.body.size();) {
      const std::size_t end = rec.body.find('\n', pos);
      std::vector<std::string> cells;
      for (std::size_t c = pos;;) {
        // Limits the cell to this row: in the last cell the next comma belongs to a later row, or
        // is npos. Empty cells are kept, so the column numbers stay the same in all rows.
        const std::size_t comma = std::min(rec.body.find(',', c), end);
        cells.push_back(rec.body.substr(c, comma - c));
        if (comma == end) break;
        c = comma + 1;
      }
      rows.push_back(std::move(cells));
      pos = end + 1;
    }
    // A header and at least one record; without a record there would be no smallest or largest
    // date to read below.
    ASSERT_GT(rows.size(), 1u);
    const auto column = std::find(rows[0].begin(), rows[0].end(), "date") - rows[0].begin();
    // If the header has no "date", find returns the end and column equals the row size, so this
    // stops the test before the column is used as an index.
    ASSERT_LT(column, static_cast<long>(rows[0].size()));
    std::vector<std::string> dates;
    for (std::size_t i = 1; i < rows.size(); ++i) dates.push_back(rows[i][column]);
    // Eight-digit dates sort as text in calendar order, so comparing strings is enough.
    EXPECT_EQ(*std::min_element(dates.begin(), dates.end()), c.want_first);
    EXPECT_EQ(*std::max_element(dates.begin(), dates.end()), c.want_last);
  }
}

}  // namespace
}  // namespace fernwick::server
