/*
 * Checks how the JSON settings file is read, repaired, written and edited, down to its exact
 * bytes. Tests that touch the disk hold a ScopedDataDir for as long as they use Path(), put raw
 * bytes there and look at what Load, LoadExisting, Save or Update make of them. Load gives usable
 * settings whatever it finds, while LoadExisting and Update report a file they cannot decode. The
 * remaining tests work in memory, on Config values and strings, with Encode, Decode, Clone and the
 * job key functions.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/temp_dir.h"

namespace fernwick::config {
namespace {

using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::WriteFileForTest;

// What Save writes for Default(), byte for byte: two-space indent, no newline after the closing
// brace, and no tally_connections member because the defaults hold no connection. The tests also
// compare against it to show that a refused Update wrote nothing, so a changed default has to be
// changed here too.
constexpr char kDefaultBytes[] =
    "{\n"
    "  \"overlap_days\": 3,\n"
    "  \"poll_interval_minutes\": 15,\n"
    "  \"auto_update\": true,\n"
    "  \"update_url\": \"https://www.norvane.com/downloads/fernwick/latest.json\"\n"
    "}";

// One member of the wrong type makes the whole file count as bad, not just that member: a
// connection whose port is the string "9000" is not kept with a default port, it disappears with
// the rest. LoadExisting must fail on the same bytes, which tells these defaults from the ones a
// missing file gives.
TEST(ConfigTest, DefaultsWhenTheFileIsMissingOrBad) {
  ScopedDataDir dir;
  EXPECT_EQ(Load(), Default());
  for (std::string bytes :
       {"", "{", "not json", "[1,2]", R"({"overlap_days":"3"})", R"({"poll_interval_minutes":1.5})",
        R"({"tally_connections":[{"port":"9000"}]})", R"({"recheck":"false"})",
        R"({"recheck":0})"}) {
    WriteFileForTest(Path(), bytes);
    EXPECT_EQ(Load(), Default()) << bytes;
    EXPECT_FALSE(LoadExisting()) << bytes;
  }
  // The file left by the loop's last round has to go first, since create_directory cannot make a
  // folder where a regular file stands.
  std::filesystem::remove(Path());
  std::filesystem::create_directory(Path());  // a folder in its place
  EXPECT_EQ(Load(), Default());
}

// Values a plain editor or an older writer may leave never cost the jobs.
TEST(ConfigTest, OddButReadableValuesKeepTheJobs) {
  ScopedDataDir dir;
  struct Case {
    const char* name;
    std::string job_member;  // one more member of the only job
    std::string company;     // the job's company name as read
    StringMap tags;
  };
  const Case cases[] = {
      {"Latin-1 text", "\"company_name\":\"Caf\xe9\"", "Caf\xef\xbf\xbd", {}},
      {"lone surrogate",
       R"("company_name":"A\ud800B")",
       "A\xef\xbf\xbd"
       "B",
       {}},
      {"null tag", R"("field_tags":{"a":null,"b":"B"})", "", {{"a", ""}, {"b", "B"}}},
      {"repeated key", R"("company_name":"old","company_name":"new")", "new", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job's object is opened here and closed by the tail below, so job_member must be a bare
    // member with no comma in front.
    WriteFileForTest(Path(),
                     R"({"tally_connections":[{"label":"L","host":"h","port":9000,"jobs":[{)" +
                         c.job_member + "}]}]}");
    Config cfg = Load();
    // Fatal on purpose: the lines below index the first connection and its first job, which must
    // exist.
    ASSERT_EQ(AllJobs(cfg).size(), 1u);
    EXPECT_EQ(cfg.TallyConnections[0].Jobs[0].CompanyName, c.company);
    EXPECT_EQ(cfg.TallyConnections[0].Jobs[0].FieldTags, c.tags);
  }

  // Integers are 64-bit: nothing is cut to 32 bits or refused for its size.
  WriteFileForTest(Path(),
                   R"({"overlap_days":4294967297,"poll_interval_minutes":9223372036854775807,
    "tally_connections":[{"host":"h","port":4294976296,"jobs":[{}]}]})");
  // Each number would show a cut to 32 bits: 4294967297 is 2^32 + 1 and would become 1, and the
  // port 4294976296 is 2^32 + 9000 and would become 9000, which looks just like the default.
  // 9223372036854775807 is 2^63 - 1, the largest value the field can hold.
  Config cfg = Load();
  EXPECT_EQ(cfg.OverlapDays, 4294967297);
  EXPECT_EQ(cfg.PollIntervalMinutes, 9223372036854775807);
  ASSERT_EQ(AllJobs(cfg).size(), 1u);
  EXPECT_EQ(cfg.TallyConnections[0].Port, 4294976296);
  // An empty label makes host:port the first part of the key, with the port written in full.
  EXPECT_EQ(JobKey("", "h", 4294976296, "c", "r", "w"), "h:4294976296::c::r::w");
  auto back = Decode(Encode(cfg));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
}

// One hostile number or a name written twice in different case must not
// hide the jobs: the number costs its own field (a known field takes its
// default), and the later of the names wins.
TEST(ConfigTest, OutOfRangeNumbersAndCaseVariantsCostNoJob) {
  ScopedDataDir dir;
  // 400 digits are beyond the range of a double, which ends near 1.8e308, just as 1e400 is.
  const std::string nines(400, '9');
  struct Case {
    const char* name;
    // These three texts are appended after members that are already there, so each one that is not
    // empty starts with a comma.
    std::string top;         // members of the whole record
    std::string connection;  // members of the only connection
    std::string job;         // members of its only job
    // From here on come the expected values. Their initial values are what the template file in
    // the loop holds, so a case states only what its extra member changes.
    std::string label = "L";
    std::int64_t port = 9100;
    std::int64_t overlap_days = 5;
    std::int64_t poll_minutes = 20;
  };
  // The extra member comes after the template's own and replaces it, even when its number cannot
  // be held: overlap_days 5 becomes the default 3 rather than staying 5, the poll interval goes
  // from 20 to 15 and the port from 9100 to 9000. Template and default differ in each field, so
  // the two outcomes cannot be confused. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds.
  const Case cases[] = {
      {"unknown member 1e400", R"(,"note":1e400)", "", ""},
      {"unknown member in a job", "", "", R"(,"note":-1e400)"},
      {"unknown 400-digit member in a connection", "", R"(,"x":)" + nines, ""},
      {"unknown member in a list", R"(,"extra":[1,2e999,{"y":1e400}])", "", ""},
      {"overlap_days 1e400", R"(,"overlap_days":1e400)", "", "", "L", 9100, 3},
      {"poll interval twenty nines", R"(,"poll_interval_minutes":99999999999999999999)", "", "",
       "L", 9100, 5, 15},
      {"port -1e400", "", R"(,"port":-1e400)", "", "L", 9000},
      {"port beyond 64 bits", "", R"(,"port":18446744073709551616)", "", "L", 9000},
      {"label case variants", "", R"(,"LABEL":"first","Label":"second")", "", "second"},
      {"label exact then upper case", "", R"(,"LABEL":"second")", "", "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileForTest(Path(), R"({"overlap_days":5,"poll_interval_minutes":20,)"
                             R"("tally_connections":[{"label":"L","port":9100,"host":"h",)"
                             R"("jobs":[{"company_name":"Acme","report_name":"Day Book")" +
                                 c.job + "}]" + c.connection + "}]" + c.top + "}");
    Config cfg = Load();
    ASSERT_EQ(AllJobs(cfg).size(), 1u);
    EXPECT_EQ(cfg.TallyConnections[0].Jobs[0].CompanyName, "Acme");
    EXPECT_EQ(cfg.TallyConnections[0].Jobs[0].ReportName, "Day Book");
    EXPECT_EQ(cfg.TallyConnections[0].Label, c.label);
    EXPECT_EQ(cfg.TallyConnections[0].Port, c.port);
    EXPECT_EQ(cfg.OverlapDays, c.overlap_days);
    EXPECT_EQ(cfg.PollIntervalMinutes, c.poll_minutes);
    // Load alone would also succeed on a damaged file, so this shows that the bytes are accepted
    // as readable.
    ASSERT_TRUE(LoadExisting());
  }

  // The deprecated single-job layout survives such a number too.
  WriteFileForTest(Path(), R"({"tally_port":1e400,"company_name":"Acme","note":1e400})");
  // The port falls back to 9000 and the flat members still become one connection with one job.
  Config flat = Load();
  ASSERT_EQ(AllJobs(flat).size(), 1u);
  EXPECT_EQ(flat.TallyConnections[0].Port, 9000);
  EXPECT_EQ(flat.TallyConnections[0].Jobs[0].CompanyName, "Acme");
}

// Three outcomes have to stay apart: no file gives the defaults as a success, undecodable bytes
// give kInvalidInput, and a path that cannot be read as a file gives some other error, because
// nothing is known about its contents.
TEST(ConfigTest, LoadExistingTellsMissingFromUnusable) {
  ScopedDataDir dir;
  auto missing = LoadExisting();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Default());
  WriteFileForTest(Path(), "{broken");
  auto damaged = LoadExisting();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Is(base::kInvalidInput));
  // Only the beginning is fixed; the decoder's own words follow the colon.
  EXPECT_TRUE(damaged.error().Message().starts_with(Path().string() + " is damaged: "))
      << damaged.error().Message();
  std::filesystem::remove(Path());
  std::filesystem::create_directory(Path());
  auto folder = LoadExisting();
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().Is(base::kInvalidInput));
}

TEST(ConfigTest, SaveWritesTheExactBytesOwnerOnly) {
  ScopedDataDir dir;
  ASSERT_TRUE(Save(Default()));
  EXPECT_EQ(ReadFileForTest(Path()), kDefaultBytes);
#ifndef _WIN32
  // The file is opened to everybody first, so Save has to narrow the permissions of an existing
  // file and not just create new ones correctly. Windows is left out because std::filesystem
  // reports little more than a read-only flag there.
  WriteFileForTest(Path(), "{}");
  std::filesystem::permissions(Path(), std::filesystem::perms::all);
  ASSERT_TRUE(Save(Default()));
  EXPECT_EQ(std::filesystem::status(Path()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// Numbers that make no sense and empty tags are replaced, while explicit choices are kept. Overlap
// -2 becomes 3, poll interval 0 becomes 15 and port 0 becomes 9000, but false and an empty
// update_url stay as written. Key names match in any case, unknown members are skipped, and a null
// job list reads as an empty one.
TEST(ConfigTest, LoadFillsDefaultsAndKeepsExplicitValues) {
  ScopedDataDir dir;
  WriteFileForTest(Path(), R"({
    "Overlap_Days": -2, "poll_interval_minutes": 0, "auto_update": false, "update_url": "",
    "unknown": [1, {"x": 2}],
    "tally_connections": [
      {"label": "", "host": "h", "port": 0, "jobs": null, "skip_company_check": true},
      {"label": "L", "host": "h2", "port": 9001,
       "jobs": [{"company_name": "Acme", "record_tag": "", "external_ref_tag": ""}]}
    ]})");
  Config cfg = Load();
  EXPECT_EQ(cfg.OverlapDays, 3);
  EXPECT_EQ(cfg.PollIntervalMinutes, 15);
  EXPECT_FALSE(cfg.AutoUpdate);
  EXPECT_EQ(cfg.UpdateURL, "");
  ASSERT_EQ(cfg.TallyConnections.size(), 2u);
  EXPECT_EQ(cfg.TallyConnections[0].Port, 9000);
  EXPECT_TRUE(cfg.TallyConnections[0].Jobs.empty());
  EXPECT_TRUE(cfg.TallyConnections[0].SkipCompanyCheck);
  ASSERT_EQ(cfg.TallyConnections[1].Jobs.size(), 1u);
  EXPECT_EQ(cfg.TallyConnections[1].Jobs[0].RecordTag, "VOUCHER");
  EXPECT_EQ(cfg.TallyConnections[1].Jobs[0].ExternalRefTag, "VOUCHERKEY");
}

// The old top-level members turn into one connection labelled "Default" with one job when the list
// is absent or empty. A list with an entry wins, even if that entry has no jobs, and the flat
// members are then dropped.
TEST(ConfigTest, FlatLayoutMigrates) {
  struct Case {
    const char* name;
    std::string file;
    size_t connections;
  };
  const Case cases[] = {
      {"flat only", R"({"tally_host": "", "tally_port": 9123, "company_name": "Acme"})", 1},
      {"empty list", R"({"tally_connections": [], "tally_port": 9123, "company_name": "Acme"})", 1},
      {"list wins", R"({"tally_connections": [{"host": "x", "port": 1, "jobs": []}],
                        "tally_port": 9123, "company_name": "Acme"})",
       1},
  };
  for (const Case& c : cases) {
    // Made anew for each case, because each one ends by saving over its file.
    ScopedDataDir dir;
    WriteFileForTest(Path(), c.file);
    Config cfg = Load();
    ASSERT_EQ(cfg.TallyConnections.size(), c.connections) << c.name;
    const TallyConnection& conn = cfg.TallyConnections[0];
    if (std::string(c.name) == "list wins") {
      EXPECT_EQ(conn.Host, "x");
      EXPECT_TRUE(conn.Jobs.empty());
    } else {
      EXPECT_EQ(conn.Label, "Default") << c.name;
      // One case gives an empty host and the other gives none; both end at the loopback address.
      EXPECT_EQ(conn.Host, "127.0.0.1");
      EXPECT_EQ(conn.Port, 9123);
      ASSERT_EQ(conn.Jobs.size(), 1u);
      EXPECT_EQ(conn.Jobs[0].CompanyName, "Acme");
      EXPECT_EQ(conn.Jobs[0].RecordTag, "VOUCHER");
      EXPECT_EQ(conn.Jobs[0].ExternalRefTag, "VOUCHERKEY");
    }
    // Loading clears the flat fields in either case. If they survived, Save would write the old
    // keys back beside the list.
    EXPECT_EQ(cfg.TallyPort, 0);
    EXPECT_EQ(cfg.CompanyName, "");
    ASSERT_TRUE(Save(cfg));
    EXPECT_EQ(ReadFileForTest(Path()).find("tally_port"), std::string::npos) << c.name;
  }
}

TEST(ConfigTest, RoundTripsToTheExactBytes) {
  ScopedDataDir dir;
  const std::string legacy = R"({"tally_host": "10.0.0.5", "company_name": "A & B <x>",
    "report_name": "Day Book", "field_tags": {"z": "Z", "a": "A", "B": "b"},
    "webhook_url": "https://h/api/webhooks/7", "webhook_secret": "s3",
    "from_date": "20240101", "auto_update": false})";
  WriteFileForTest(Path(), legacy);
  ASSERT_TRUE(Save(Load()));
  const std::string want =
      "{\n"
      "  \"tally_connections\": [\n"
      "    {\n"
      "      \"label\": \"Default\",\n"
      "      \"host\": \"10.0.0.5\",\n"
      "      \"port\": 9000,\n"
      "      \"jobs\": [\n"
      "        {\n"
      "          \"company_name\": \"A \\u0026 B \\u003cx\\u003e\",\n"
      "          \"report_name\": \"Day Book\",\n"
      "          \"record_tag\": \"VOUCHER\",\n"
      "          \"field_tags\": {\n"
      "            \"B\": \"b\",\n"
      "            \"a\": \"A\",\n"
      "            \"z\": \"Z\"\n"
      "          },\n"
      "          \"external_ref_tag\": \"VOUCHERKEY\",\n"
      "          \"from_date\": \"20240101\",\n"
      "          \"webhook_url\": \"https://h/api/webhooks/7\",\n"
      "          \"webhook_secret\": \"s3\",\n"
      "          \"last_synced_at\": \"\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"overlap_days\": 3,\n"
      "  \"poll_interval_minutes\": 15,\n"
      "  \"auto_update\": false,\n"
      "  \"update_url\": \"https://www.norvane.com/downloads/fernwick/latest.json\"\n"
      "}";
  EXPECT_EQ(ReadFileForTest(Path()), want);
  // The escapes must read back as plain characters, and a second save must give the same bytes, so
  // saving without a change never alters the file.
  Config again = Load();
  EXPECT_EQ(again.TallyConnections[0].Jobs[0].CompanyName, "A & B <x>");
  ASSERT_TRUE(Save(again));
  EXPECT_EQ(ReadFileForTest(Path()), want);
}

// Keys that only a few files hold are written after update_url, and only
// when they differ from their default.
TEST(ConfigTest, OptionalKeysAreWrittenOnlyWhenSet) {
  struct Case {
    const char* key;
    std::function<void(Config&)> set;
    std::string line;  // as written, last in the file
  };
  const Case cases[] = {
      {"cloud_api_base", [](Config& c) { c.CloudAPIBase = "http://127.0.0.1:8123/api"; },
       "  \"cloud_api_base\": \"http://127.0.0.1:8123/api\"\n}"},
      {"recheck", [](Config& c) { c.Recheck = false; }, "  \"recheck\": false\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Config cfg = Default();
    c.set(cfg);
    const std::string with = Encode(cfg);
    // The searched text runs from the update_url line to the closing brace, which fixes both the
    // position of the key and that nothing follows it.
    EXPECT_NE(
        with.find(
            "  \"update_url\": \"https://www.norvane.com/downloads/fernwick/latest.json\",\n" +
            c.line),
        std::string::npos)
        << with;
    auto back = Decode(with);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cfg);
    // At its default the key must be missing altogether, not written with the default value.
    EXPECT_EQ(Encode(Default()).find(c.key), std::string::npos);
  }
  // Absent or null, the re-check stays on.
  for (std::string bytes : {"{}", R"({"recheck":null})", R"({"RECHECK":true})"}) {
    auto cfg = Decode(bytes);
    ASSERT_TRUE(cfg) << bytes;
    EXPECT_TRUE(cfg->Recheck) << bytes;
  }
  auto off = Decode(R"({"Recheck":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Recheck);
}

// The edits go to the deepest level, a map inside a job inside a connection, where a copy that
// shared anything with its source would show it.
TEST(ConfigTest, CloneIsIndependent) {
  Config src = Default();
  src.TallyConnections.push_back(
      {.Label = "L", .Host = "h", .Port = 1, .Jobs = {{.FieldTags = {{"a", "A"}}}}});
  Config copy = Clone(src);
  copy.TallyConnections[0].Jobs[0].FieldTags["b"] = "B";
  copy.TallyConnections[0].Jobs[0].LastSyncedAt = "now";
  EXPECT_EQ(src.TallyConnections[0].Jobs[0].FieldTags.size(), 1u);
  EXPECT_EQ(src.TallyConnections[0].Jobs[0].LastSyncedAt, "");
}

// A key is the label, or host:port when the label is empty, then company, report and webhook URL,
// joined by "::". The legacy form ends at the report. A job without a webhook therefore has a
// current key ending in "::", which its legacy key lacks.
TEST(ConfigTest, JobKeys) {
  TallyConnection labelled{.Label = "Head office", .Host = "127.0.0.1", .Port = 9000};
  TallyConnection bare{.Label = "", .Host = "127.0.0.1", .Port = 9000};
  CompanyJob job{.CompanyName = "Acme", .ReportName = "Day Book"};
  EXPECT_EQ(labelled.JobKey(job), "Head office::Acme::Day Book::");
  EXPECT_EQ(bare.LegacyJobKey(job), "127.0.0.1:9000::Acme::Day Book");
  job.WebhookURL = "https://w";
  EXPECT_EQ(bare.JobKey(job), "127.0.0.1:9000::Acme::Day Book::https://w");
  // The key functions take values as they are: spaces are not trimmed, and a port of 0 or below is
  // not replaced by the default.
  EXPECT_EQ(LegacyJobKey("", "h", 0, " c ", "r"), "h:0:: c ::r");
  EXPECT_EQ(LegacyJobKey("", "h", -5, "c", "r"), "h:-5::c::r");

  Config cfg;
  cfg.TallyConnections = {{.Label = "A", .Jobs = {{.CompanyName = "1"}, {.CompanyName = "2"}}},
                          {.Label = "B", .Jobs = {{.CompanyName = "3"}}}};
  std::string order;
  // AllJobs goes through the connections in file order and through each one's jobs in order, hence
  // A1, A2, B3.
  for (const JobRef& ref : AllJobs(cfg)) order += ref.Connection.Label + ref.Job.CompanyName;
  EXPECT_EQ(order, "A1A2B3");
}

TEST(ConfigTest, UpdateEditsAndRefusesDamagedFiles) {
  ScopedDataDir dir;
  auto add = [](Config& c) -> base::Status {
    c.TallyConnections.push_back({.Label = "new", .Host = "h", .Port = 9000});
    return {};
  };
  ASSERT_TRUE(Update(add));  // no file yet: starts from the defaults
  ASSERT_TRUE(Update(add));
  // Two connections prove that the second Update started from what the first had saved.
  EXPECT_EQ(Load().TallyConnections.size(), 2u);

  // A value of the wrong type counts as damage, just like an empty or cut-off file. Load would
  // give defaults for these, and saving an edit of those would wipe the user's jobs, so the bytes
  // must stay as they were.
  for (std::string damaged : {"", "{\"tally_connections\": [", "{\"overlap_days\": \"x\"}"}) {
    WriteFileForTest(Path(), damaged);
    auto s = Update(add);
    ASSERT_FALSE(s) << damaged;
    EXPECT_NE(s.error().Message().find("config.json"), std::string::npos);
    EXPECT_EQ(ReadFileForTest(Path()), damaged);
  }

  ASSERT_TRUE(Save(Default()));
  // An error from the callback is passed on unchanged and stops the write.
  auto refused = Update([](Config&) -> base::Status { return base::Fail("no such job"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no such job");
  EXPECT_EQ(ReadFileForTest(Path()), kDefaultBytes);
}

}  // namespace
}  // namespace fernwick::config
