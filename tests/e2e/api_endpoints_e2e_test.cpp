// The connection, job and export endpoints of the local API, against the
// real agent (console), tally-sim and cloud-sim on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "config/config.h"
#include "e2e/api_client.h"
#include "e2e/child_process.h"
#include "e2e/programs.h"
#include "testing/temp_dir.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ReadFileForTest;
using testing::WriteFileForTest;

const std::string& kAgent = kAgentTesting;

// A Tally reply whose cells need every kind of CSV quoting, with dates inside
// and outside April 2024, one undated record and one date of 10 bytes.
constexpr char kAwkwardReply[] =
    "<ENVELOPE><BODY><IMPORTDATA><REQUESTDATA>\r\n"
    "<TALLYMESSAGE><VOUCHER><DATE>20240405</DATE><NARRATION>Goods, as agreed</NARRATION>"
    "<PARTYLEDGERNAME>He said \"fine\"</PARTYLEDGERNAME><VOUCHERKEY>k-1</VOUCHERKEY>"
    "</VOUCHER></TALLYMESSAGE>\r\n"
    "<TALLYMESSAGE><VOUCHER><DATE>20240410</DATE>"
    "<NARRATION>line one&#13;&#10;line two\nline three</NARRATION>"
    "<PARTYLEDGERNAME>\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87 "
    "Traders &amp; Co</PARTYLEDGERNAME><REFERENCE>\\.</REFERENCE><VOUCHERKEY>k-2</VOUCHERKEY>"
    "</VOUCHER></TALLYMESSAGE>\r\n"
    "<TALLYMESSAGE><VOUCHER><DATE>20230315</DATE><NARRATION>last year</NARRATION>"
    "<VOUCHERKEY>k-3</VOUCHERKEY></VOUCHER></TALLYMESSAGE>\r\n"
    "<TALLYMESSAGE><VOUCHER><DATE>2024-01-05</DATE><NARRATION>written otherwise</NARRATION>"
    "<VOUCHERKEY>k-4</VOUCHERKEY></VOUCHER></TALLYMESSAGE>\r\n"
    "<TALLYMESSAGE><VOUCHER><NARRATION>no date; x=\"1,2\"</NARRATION><REFERENCE>\\.\\.</REFERENCE>"
    "<VOUCHERKEY>k-5</VOUCHERKEY></VOUCHER></TALLYMESSAGE>\r\n"
    "<TALLYMESSAGE><VOUCHER><DATE>20240601</DATE><NARRATION>\xe2\x82\xb9 1,234.50 "
    "\xe2\x80\x94 later</NARRATION><VOUCHERKEY>k-6</VOUCHERKEY></VOUCHER></TALLYMESSAGE>\r\n"
    "</REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>\r\n";
// A complete envelope without a single record, so an export of it is a success with no rows rather
// than a parse error.
constexpr char kEmptyReply[] =
    "<ENVELOPE><BODY><IMPORTDATA><REQUESTDATA></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";

// Text that does not parse marks the test as failed but does not stop it: the caller goes on with
// a null Json.
Json ParseOrFail(const std::string& text) {
  auto json = base::ParseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// `binary` with `extra`, its files in `dir` named after it and a count.
Sim StartNamed(const std::string& binary, const fs::path& dir, std::vector<std::string> extra) {
  // The counter is shared by all tests of the process, so two sims of the same binary in one
  // directory get different names for their files.
  static int n = 0;
  extra.insert(extra.begin(), binary);
  return StartSim(dir, fs::path(binary).filename().string() + std::to_string(++n),
                  std::move(extra));
}

// Three bytes become four characters of six bits each. A single leftover byte becomes two
// characters and a leftover pair becomes three. "a" is 61 hex, 01100001 in bits: the first six
// give 24, "Y", and the other two, filled up with zeros, give 16, "Q", so Id("a") is "YQ".
std::string Id(std::string_view text) {
  // URL-safe Base64 without padding, written out here so the test does not
  // borrow the agent's own encoder.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() is unsigned, and subtracting from it would wrap around
  // for texts shorter than three bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts matter for bytes above 7f hex: where char is signed, they would turn negative and
    // set all the higher bits.
    const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                       static_cast<unsigned char>(text[i + 1]) << 8 |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = text.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The secret has to match the one SetUp gives cloud-sim for the same source, so `source` must be
// "a" or "b" here.
config::CompanyJob Job(const std::string& company, int cloud_port, const std::string& source) {
  return harness::Job(company, cloud_port, source, "secret-" + source);
}

config::TallyConnection Connection(const std::string& label, int tally_port,
                                   std::vector<config::CompanyJob> jobs) {
  config::TallyConnection c = harness::Connection(label, tally_port, std::move(jobs));
  c.SkipCompanyCheck = true;
  return c;
}

// SetUp starts only cloud-sim. A test then starts the Tally sims it needs, since their ports go
// into the connections, and passes those to StartAgent, which fills in api_port_. Call works only
// after that.
class ApiEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comparing with the empty string makes a failure print what MissingProgram returned, and a
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(MissingProgram({kAgent, kTallySim, kCloudSim, kFernwickTally}), "");
    // Two sources let a test tell the pushes of one job from those of another in the store file,
    // which holds one JSON record per line.
    cloud_ = StartNamed(kCloudSim, scratch_.path(),
                        {"--store", (scratch_.path() / "received.jsonl").string(), "--source",
                         "a=secret-a", "--source", "b=secret-b"});
  }

  // Saves the settings, then starts the agent's console on a free port.
  void StartAgent(std::vector<config::TallyConnection> connections) {
    config::Config cfg = config::Default();
    // With updates off and no update address, these settings point at nothing outside loopback.
    cfg.UpdateURL = "";
    cfg.AutoUpdate = false;
    cfg.TallyConnections = std::move(connections);
    ASSERT_TRUE(config::Save(cfg));
    Console agent = StartConsole(kAgent, scratch_.path(), FreePort());
    // Port and process are stored before the check, so an agent that started but never answered is
    // still held by the fixture.
    api_port_ = agent.port;
    agent_ = std::move(agent.process);
    ASSERT_TRUE(agent.up);
  }

  ApiReply Call(const std::string& method, const std::string& target,
                const std::string& body = "") {
    return CallApi(api_port_, method, target, body);
  }

  std::string Log() const { return ReadFileForTest(data_.path() / "fernwick.log"); }
  // Whether the log has a line that ends with `text` (after its time stamp).
  bool Logged(const std::string& text) const {
    for (const std::string& line : Lines(Log())) {
      // The bracket that closes the time stamp ties the text to the start of the message:
      // "requested" alone does not match a line saying "/sync-now requested".
      if (line.ends_with("] " + text)) return true;
    }
    return false;
  }

  // What fernwick-tally prints for the window: one record JSON per line.
  std::vector<std::string> Fetch(int tally_port, const std::string& company,
                                 const std::string& from, const std::string& to) {
    std::string out, err;
    EXPECT_EQ(
        RunToEnd({kFernwickTally, "fetch", "--host", "127.0.0.1", "--port",
                  std::to_string(tally_port), "--company", company, "--from", from, "--to", to},
                 out, err, scratch_.path()),
        0)
        << err;
    return Lines(out);
  }

  // The CSV body as Python's csv module reads it: a list of rows of cells.
  Json ReadCsvWithPython(const std::string& csv) {
    const fs::path file = scratch_.path() / "export.csv";
    WriteFileForTest(file, csv);
    std::string out, err;
    EXPECT_EQ(
        RunToEnd({"/usr/bin/python3", "-c",
                  "import csv, json, sys\n"
                  "with open(sys.argv[1], newline='', encoding='utf-8', errors='strict') as f:\n"
                  "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                  file.string()},
                 out, err, scratch_.path()),
        0)
        << err;
    return ParseOrFail(out);
  }

  // The grid a CSV of these records must hold: sorted field names, then the
  // reference; an empty cell where a record lacks a field.
  static Json ExpectedGrid(const std::vector<std::string>& record_lines) {
    std::vector<Json> records;
    // The set removes repeated names and sorts them by byte value, which is the column order
    // expected of the export.
    std::set<std::string> names;
    for (const std::string& line : record_lines) {
      records.push_back(*base::ParseJson(line));
      for (auto it = records.back().begin(); it != records.back().end(); ++it) {
        if (it.key() != "external_ref") names.insert(it.key());
      }
    }
    Json grid = Json::array();
    Json header = Json::array();
    for (const std::string& n : names) header.push_back(n);
    header.push_back("external_ref");
    grid.push_back(header);
    for (const Json& r : records) {
      Json row = Json::array();
      // A constant record cannot gain a member through a lookup, so the name is checked first.
      // external_ref is read without a check and must be in each record.
      for (const std::string& n : names) row.push_back(r.contains(n) ? r[n] : Json(""));
      row.push_back(r["external_ref"]);
      grid.push_back(row);
    }
    return grid;
  }

  // Members are destroyed in reverse order: the agent goes first, then cloud-sim, and the two
  // directories holding their files go last. Keep the directories on top.
  testing::ScopedDataDir data_;
  testing::TempDir scratch_;
  Sim cloud_;
  std::unique_ptr<ChildProcess> agent_;
  int api_port_ = 0;
};

// One agent runs through the whole sequence, and later steps count on earlier ones: the single job
// finds its records already seen because of the full pass, and the removals count the connections
// added before them. New steps have to keep those numbers right.
TEST_F(ApiEndpointsTest, SyncsListsAddsAndRemoves) {
  Sim tally =
      StartNamed(kTallySim, scratch_.path(),
                 {"--company", "Acme", "--company", "Fernwick & Co", "--vouchers-per-day", "1"});
  config::CompanyJob twin = Job("Acme", cloud_.port, "b");
  twin.FromDate = "20240401";
  config::CompanyJob twin_copy = twin;
  twin_copy.ToDate = "20240402";  // same key: the key does not hold the dates
  ASSERT_NO_FATAL_FAILURE(StartAgent(
      {Connection("Head office", tally.port,
                  {Job("Acme", cloud_.port, "a"), Job("Fernwick & Co", cloud_.port, "a")}),
       Connection("Twins", tally.port, {twin, twin_copy})}));

  // A full pass: its reply, then the same pass in /status.
  ApiReply sync = Call("POST", "/sync-now");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.Header("content-type"), "application/json");
  Json pass = ParseOrFail(sync.body);
  // Two jobs from each connection. The twins share a key but still run and are reported
  // separately.
  ASSERT_EQ(pass["jobs"].size(), 4u) << sync.body;
  EXPECT_FALSE(pass.contains("error")) << sync.body;
  EXPECT_GT(pass["fetched"].get<long>(), 1000);
  EXPECT_TRUE(Logged("/sync-now requested"));
  Json status = ParseOrFail(Call("GET", "/status").body);
  EXPECT_EQ(status["last_sync"]["jobs"], pass["jobs"]);
  for (const char* key : {"already_seen", "fetched", "pushed"}) {
    EXPECT_EQ(status["last_sync"][key], pass[key]) << key;
  }

  // One job now; /status keeps the full pass.
  const std::string acme_key =
      "Head office::Acme::Voucher Register::http://127.0.0.1:" + std::to_string(cloud_.port) +
      "/api/webhooks/a";
  ApiReply job = Call("POST", "/jobs/" + Id(acme_key) + "/sync-now");
  ASSERT_EQ(job.status, 200) << job.body;
  Json result = ParseOrFail(job.body);
  EXPECT_EQ(result["job_key"], acme_key);
  // The full pass already delivered this job's records, so everything fetched now has been seen.
  EXPECT_EQ(result["already_seen"], result["fetched"]);
  EXPECT_TRUE(Logged("/jobs/" + acme_key + "/sync-now requested"));
  EXPECT_EQ(ParseOrFail(Call("GET", "/status").body)["last_sync"]["jobs"], pass["jobs"]);

  ApiReply companies = Call("GET", "/tally/companies?port=" + std::to_string(tally.port));
  EXPECT_EQ(companies.status, 200);
  // Compared as exact bytes: the ampersand is escaped and a newline ends the body.
  EXPECT_EQ(companies.body, "{\"companies\":[\"Acme\",\"Fernwick \\u0026 Co\"]}\n");

  Json catalog = ParseOrFail(Call("GET", "/reports/catalog").body);
  ASSERT_GE(catalog["reports"].size(), 1u);
  EXPECT_EQ(catalog["reports"][0]["name"], "Voucher Register");
  EXPECT_EQ(catalog["reports"][0]["verified"], true);
  EXPECT_EQ(catalog["reports"][0].size(), 5u);

  // A connection with a padded label, the same label again, then in other case.
  ApiReply added =
      Call("POST", "/connections", R"({"LABEL":"  Branch\t","host":" tally.local ","port":-4})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, "{\"connection_id\":\"" + Id("Branch") +
                            "\",\"host\":\"tally.local\",\"label\":\"Branch\",\"port\":9000}\n");
  EXPECT_TRUE(Logged("/connections: added \"Branch\" (tally.local:9000)"));
  // "branch" does not clash with "Branch", so labels are compared with case. A port above 65535 is
  // stored as given; only zero and negative ones are replaced.
  ApiReply lower = Call("POST", "/connections", R"({"label":"branch","host":"h","port":70000})");
  EXPECT_EQ(lower.status, 200) << lower.body;
  EXPECT_NE(lower.body.find("\"port\":70000"), std::string::npos);

  // Removing a job whose key two jobs share takes the first one only.
  const std::string twin_key =
      "Twins::Acme::Voucher Register::http://127.0.0.1:" + std::to_string(cloud_.port) +
      "/api/webhooks/b";
  // Both twins match this key. The one left has the end date 20240402, which only twin_copy had,
  // so the first in file order was removed.
  ApiReply removed = Call("DELETE", "/jobs/" + Id(twin_key));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Json::parse(removed.body), Json({{"deleted", twin_key}}));
  EXPECT_TRUE(Logged("/jobs: deleted \"" + twin_key + "\""));
  config::Config cfg = config::Load();
  // Two connections from the start and two added through the API.
  ASSERT_EQ(cfg.TallyConnections.size(), 4u);
  ASSERT_EQ(cfg.TallyConnections[1].Jobs.size(), 1u);
  EXPECT_EQ(cfg.TallyConnections[1].Jobs[0].ToDate, "20240402");
  EXPECT_EQ(cfg.TallyConnections[2].Label, "Branch");

  // A connection goes with its jobs; the others keep their order.
  ApiReply gone = Call("DELETE", "/connections/" + Id("Head office"));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "{\"deleted\":\"Head office\",\"jobs_removed\":2}\n");
  EXPECT_TRUE(Logged("/connections: deleted \"Head office\" (2 job(s) removed with it)"));
  cfg = config::Load();
  // "Twins" moves up to the first place and the others follow in their old order, so index 1 in
  // /status below is "Branch", which has no jobs.
  ASSERT_EQ(cfg.TallyConnections.size(), 3u);
  EXPECT_EQ(cfg.TallyConnections[0].Label, "Twins");
  EXPECT_EQ(cfg.TallyConnections[1].Label, "Branch");
  EXPECT_EQ(cfg.TallyConnections[2].Label, "branch");
  Json after = ParseOrFail(Call("GET", "/status").body);
  EXPECT_EQ(after["connections"], 3);
  EXPECT_EQ(after["connections_detail"][1]["job_count"], 0);
}

// Each row checks one answer in three places: the status, a JSON object with "error" as its only
// member, and a log line repeating status and message. All rows share one agent, which works
// because none of these requests changes the settings.
TEST_F(ApiEndpointsTest, ErrorRowsAnswerWithTheirStatusBodyAndLogLine) {
  Sim tally = StartNamed(kTallySim, scratch_.path(), {"--company", "Acme"});
  // The connection "Dead" points at port 1, where nothing is expected to listen, so fetching from
  // it fails to connect.
  ASSERT_NO_FATAL_FAILURE(StartAgent({Connection("Head office", tally.port, {}),
                                      Connection("Dead", 1, {Job("Acme", cloud_.port, "a")})}));
  const std::string dead_key =
      "Dead::Acme::Voucher Register::http://127.0.0.1:" + std::to_string(cloud_.port) +
      "/api/webhooks/a";
  // `prefix` is for messages that go on with details from the decoder or the network, which are
  // not fixed here.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // the JSON error's message, or its beginning when `prefix`
    bool prefix = false;
  };
  // Some rows look alike but fail for different reasons. Text after the first JSON value is
  // ignored, so the "trailing" row is refused for its missing host, not for its JSON. "abc=" fails
  // because ids carry no padding, "a" because six bits cannot make a byte, and %3D%3D is "==" in
  // escaped form. A format is put in lower case before it is quoted in the message. A lone end
  // date in 2001 fails because the start date then used is later.
  const std::vector<Case> cases = {
      {"POST", "/connections", "", 400, "invalid JSON body: ", true},
      {"POST", "/connections", "[1]", 400, "invalid JSON body: ", true},
      {"POST", "/connections", R"({"label":1})", 400, "invalid JSON body: ", true},
      {"POST", "/connections", R"({"label":" ","host":"h"})", 400, "label and host are required"},
      {"POST", "/connections", R"({"label":"x"} trailing)", 400, "label and host are required"},
      {"POST", "/connections", R"({"label":"Head office","host":"h"})", 409,
       "a connection labeled \"Head office\" already exists"},
      {"DELETE", "/connections/abc=", "", 400, "invalid id: ", true},
      {"DELETE", "/connections/" + Id("Nobody"), "", 404, "no connection labeled \"Nobody\""},
      {"DELETE", "/jobs/a", "", 400, "invalid id: ", true},
      {"DELETE", "/jobs/" + Id("no::such::job"), "", 404, "no job matches key \"no::such::job\""},
      {"POST", "/jobs/" + Id("no::such::job") + "/sync-now", "", 404,
       "no configured job matches key \"no::such::job\""},
      {"POST", "/jobs/%3D%3D/sync-now", "", 400, "invalid id: ", true},
      {"GET", "/tally/companies?port=0", "", 400, "invalid port \"0\""},
      {"GET", "/tally/companies?port=65536", "", 400, "invalid port \"65536\""},
      {"GET", "/tally/companies?port=abc", "", 400, "invalid port \"abc\""},
      {"GET", "/tally/companies?port=1", "", 502,
       "could not list companies from Tally at 127.0.0.1:1: cannot reach Tally at ", true},
      {"GET", "/jobs/!/export", "", 400, "invalid id: ", true},
      {"GET", "/jobs/" + Id("no::such::job") + "/export", "", 404,
       "no job matches key \"no::such::job\""},
      {"GET", "/jobs/" + Id(dead_key) + "/export", "", 502,
       "could not fetch from Tally: cannot reach Tally at ", true},
      {"GET", "/export?port=x1", "", 400, "invalid port \"x1\""},
      {"GET", "/export?format=xml", "", 400, "invalid format \"xml\" (use csv or json)"},
      {"GET", "/export?format=XML", "", 400, "invalid format \"xml\" (use csv or json)"},
      {"GET", "/export?from=2024-02-30", "", 400, "invalid date \"2024-02-30\" (use YYYY-MM-DD)"},
      {"GET", "/export?from=2024-05-01&to=20240430", "", 400, "\"from\" date is after \"to\" date"},
      {"GET", "/export?to=2001-01-01", "", 400, "\"from\" date is after \"to\" date"},
      {"GET", "/export?port=1", "", 502,
       "could not fetch from Tally at 127.0.0.1:1: cannot reach Tally at ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    ApiReply reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    Json body = ParseOrFail(reply.body);
    // Fatal, because the next line reads "error" as a string.
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << reply.body;
    const std::string message = body["error"];
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    EXPECT_TRUE(Logged("HTTP " + std::to_string(c.status) + ": " + message)) << Log();
  }

  // Methods a route does not serve: the plain not-found, not logged.
  const std::string log_before = Log();
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/sync-now"},
           {"GET", "/connections"},
           {"GET", "/connections/" + Id("Head office")},
           {"HEAD", "/reports/catalog"},
           {"POST", "/export"},
           {"DELETE", "/jobs/" + Id(dead_key) + "/export"},
           {"GET", "/jobs/" + Id(dead_key)},
           {"GET", "/jobs/" + Id(dead_key) + "/sync-now"},
           {"POST", "/tally/companies"}}) {
    ApiReply reply = Call(method, target);
    EXPECT_EQ(reply.status, 404) << method << " " << target;
    EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
    // A reply to HEAD has no body to compare.
    if (method != "HEAD") {
      EXPECT_EQ(reply.body, "404 page not found\n") << target;
    }
  }
  EXPECT_EQ(Log(), log_before);

  // A config.json that cannot be decoded is never replaced by a change.
  const std::string damaged = "{\"tally_connections\": [ {\"label\": \"Head office\"";
  // Overwritten while the agent is running, so each change has to read the file afresh to notice
  // the damage.
  WriteFileForTest(config::Path(), damaged);
  // With the intact file these three requests would have succeeded: the label "New" is free, and
  // both the connection and the job exist. The 409 therefore comes from the damage alone.
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/connections", R"({"label":"New","host":"h"})"},
           {"DELETE", "/connections/" + Id("Head office"), ""},
           {"DELETE", "/jobs/" + Id(dead_key), ""}}) {
    ApiReply reply = Call(method, target, body);
    EXPECT_EQ(reply.status, 409) << target << " " << reply.body;
    const std::string message = ParseOrFail(reply.body)["error"];
    EXPECT_TRUE(message.starts_with("config.json is damaged and was left unchanged: ")) << message;
    EXPECT_EQ(ReadFileForTest(config::Path()), damaged);
  }
}

// The expected records come from the fernwick-tally tool and, for the awkward reply, also from
// what a sync pushes to cloud-sim. Exports must agree with both, so a change to how records are
// built has to reach all three paths.
TEST_F(ApiEndpointsTest, ExportsGiveTheRecordsOfTheTallyTool) {
  Sim plain =
      StartNamed(kTallySim, scratch_.path(), {"--company", "Acme", "--vouchers-per-day", "2"});
  const fs::path awkward_file = scratch_.path() / "awkward.xml";
  const fs::path empty_file = scratch_.path() / "empty.xml";
  WriteFileForTest(awkward_file, kAwkwardReply);
  WriteFileForTest(empty_file, kEmptyReply);
  // A sim started with a reply file gives the same records whatever range is asked for, which the
  // range check further down relies on.
  Sim awkward = StartNamed(kTallySim, scratch_.path(), {"--reply-file", awkward_file.string()});
  Sim empty = StartNamed(kTallySim, scratch_.path(), {"--reply-file", empty_file.string()});
  config::CompanyJob fixed = Job("Acme", cloud_.port, "a");
  fixed.FromDate = "20240401";
  fixed.ToDate = "20240430";
  ASSERT_NO_FATAL_FAILURE(
      StartAgent({Connection("Main PC", plain.port, {fixed}),
                  Connection("Odd/Books", awkward.port, {Job("", cloud_.port, "b")})}));
  const std::string fixed_key =
      "Main PC::Acme::Voucher Register::http://127.0.0.1:" + std::to_string(cloud_.port) +
      "/api/webhooks/a";
  // The job has no company, so its part of the key is empty and four colons stand in a row. The
  // slash in the label checks that an encoded key does not split the path.
  const std::string awkward_key =
      "Odd/Books::::Voucher Register::http://127.0.0.1:" + std::to_string(cloud_.port) +
      "/api/webhooks/b";

  // The job export: the job's own window, as CSV.
  ApiReply job = Call("GET", "/jobs/" + Id(fixed_key) + "/export");
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(job.Header("content-type"), "text/csv; charset=utf-8");
  // Spaces become hyphens in the file name. The part after the last hyphen is not fixed here.
  EXPECT_TRUE(job.Header("content-disposition")
                  .starts_with("attachment; filename=\"Main-PC-Acme-Voucher-Register-"))
      << job.Header("content-disposition");
  // The job export does not send the count header that the ad-hoc export below does.
  EXPECT_FALSE(job.Has("x-record-count"));
  const std::vector<std::string> april = Fetch(plain.port, "Acme", "20240401", "20240430");
  // Two vouchers a day over the 30 days of April would make 60. The bound keeps an empty or
  // shortened window from passing the comparisons below.
  ASSERT_GT(april.size(), 60u);
  EXPECT_EQ(ReadCsvWithPython(job.body), ExpectedGrid(april));

  // The ad-hoc export of the same window, as CSV and as JSON.
  const std::string query =
      "/export?port=" + std::to_string(plain.port) + "&company=Acme&from=2024-04-01&to=20240430";
  ApiReply csv = Call("GET", query);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(ReadCsvWithPython(csv.body), ExpectedGrid(april));
  EXPECT_EQ(csv.Header("x-record-count"), std::to_string(april.size()));
  EXPECT_EQ(csv.Header("x-range-dropped"), "0");
  EXPECT_EQ(csv.Header("x-tally-date-min"), "20240401");
  EXPECT_EQ(csv.Header("x-tally-date-max"), "20240430");
  const std::string disposition = csv.Header("content-disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"127001-Acme-Voucher-Register-"))
      << disposition;
  EXPECT_TRUE(disposition.ends_with(".csv\"")) << disposition;
  ApiReply json = Call("GET", query + "&format=JSON");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(json.Header("content-disposition").ends_with(".json\""));
  std::string want_json = "[";
  // The text starts as "[", so its size is above 1 only once a record has been added, and the
  // comma goes before all records but the first. The export must equal the tool's lines joined
  // this way, byte for byte.
  for (const std::string& line : april) want_json += (want_json.size() > 1 ? "," : "") + line;
  EXPECT_EQ(json.body, want_json + "]\n");

  // Awkward cells survive a CSV reader; the JSON export is what the push sends.
  const std::vector<std::string> all = Fetch(awkward.port, "", "20200101", "20251231");
  ASSERT_EQ(all.size(), 6u);
  const std::string awkward_query =
      "/export?port=" + std::to_string(awkward.port) + "&from=2020-01-01&to=2025-12-31";
  ApiReply awkward_csv = Call("GET", awkward_query);
  ASSERT_EQ(awkward_csv.status, 200) << awkward_csv.body;
  EXPECT_EQ(ReadCsvWithPython(awkward_csv.body), ExpectedGrid(all)) << awkward_csv.body;
  // A cell holding only a backslash and a dot must be in quotes. The reader gives the same cell
  // with or without them, so the raw bytes are checked.
  EXPECT_NE(awkward_csv.body.find(",\"\\.\","), std::string::npos) << awkward_csv.body;
  // The CR LF inside the cell stays as it is, next to a plain LF. The line after this checks that
  // no UTF-8 byte order mark is sent.
  EXPECT_NE(awkward_csv.body.find("\"line one\r\nline two\nline three\""), std::string::npos);
  EXPECT_EQ(awkward_csv.body.find("\xef\xbb\xbf"), std::string::npos);
  EXPECT_TRUE(awkward_csv.Header("content-disposition")
                  .starts_with("attachment; filename=\"127001-active-company-Voucher-Register-"));
  ApiReply awkward_json = Call("GET", awkward_query + "&format=json");
  // Reading the store only after this reply counts on the push being finished by then.
  ASSERT_EQ(Call("POST", "/jobs/" + Id(awkward_key) + "/sync-now").status, 200);
  std::set<std::string> pushed, exported;
  for (const std::string& line : Lines(ReadFileForTest(scratch_.path() / "received.jsonl"))) {
    Json stored = ParseOrFail(line);
    // The store holds the records of all sources; only those of this job's source "b" belong in
    // the comparison.
    if (stored["data_source_id"] == "b") pushed.insert(stored["record"].dump());
  }
  for (const Json& r : ParseOrFail(awkward_json.body)) exported.insert(r.dump());
  // Both sides are sets, so order does not matter. Six entries show that no two exported records
  // were alike and merged into one.
  EXPECT_EQ(exported.size(), 6u);
  EXPECT_EQ(pushed, exported);

  // A Tally that ignores the range: rows outside it are dropped and counted.
  ApiReply april_only = Call(
      "GET", "/export?port=" + std::to_string(awkward.port) + "&from=2024-04-01&to=2024-04-30");
  ASSERT_EQ(april_only.status, 200);
  // The dropped rows are k-3 of 20230315 and k-6 of 20240601. The undated k-5 stays, and so does
  // k-4, whose date 2024-01-05 lies outside April but is not in the eight-digit form. The minimum
  // and maximum describe what Tally returned before anything was dropped.
  EXPECT_EQ(april_only.Header("x-range-dropped"), "2");
  EXPECT_EQ(april_only.Header("x-record-count"), "4");
  EXPECT_EQ(april_only.Header("x-tally-date-min"), "20230315");
  EXPECT_EQ(april_only.Header("x-tally-date-max"), "20240601");
  Json grid = ReadCsvWithPython(april_only.body);
  ASSERT_EQ(grid.size(), 5u);
  std::vector<std::string> refs;
  // Starts at 1 to skip the header row; the reference is the last column.
  for (std::size_t i = 1; i < grid.size(); ++i) refs.push_back(grid[i].back());
  EXPECT_EQ(refs, (std::vector<std::string>{"k-1", "k-2", "k-4", "k-5"}));
  EXPECT_TRUE(
      Logged("HTTP /export: Tally ignored the requested range 20240401-20240430 "
             "(returned 20230315-20240601); dropped 2 rows outside it, kept 4"))
      << Log();

  // Nothing at all: the header row alone and the empty array, date headers empty.
  for (const char* format : {"csv", "json"}) {
    ApiReply none = Call("GET", "/export?port=" + std::to_string(empty.port) + "&format=" + format);
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(none.body, std::string(format) == "csv" ? "external_ref\n" : "[]\n");
    EXPECT_EQ(none.Header("x-record-count"), "0");
    EXPECT_EQ(none.Header("x-range-dropped"), "0");
    // Header() also gives an empty string for a header that was not sent, so presence has to be
    // checked separately.
    EXPECT_TRUE(none.Has("x-tally-date-min") && none.Has("x-tally-date-max"));
    EXPECT_EQ(none.Header("x-tally-date-min"), "");
    EXPECT_EQ(none.Header("x-tally-date-max"), "");
  }
}

TEST_F(ApiEndpointsTest, AClientThatLeavesMidDownloadDoesNotStopTheAgent) {
  // 209715200 bytes are 200 MiB, while the client leaves after about 1 MiB (1 << 20). Most of the
  // reply is then still unsent, so the agent is sure to be writing to a closed connection.
  Sim big = StartNamed(kTallySim, scratch_.path(),
                       {"--reply-bytes", "209715200", "--vouchers-per-day", "40"});
  // No connection is configured: the export takes the Tally port from its query.
  ASSERT_NO_FATAL_FAILURE(StartAgent({}));
  const std::size_t got = ReadPartlyAndHangUp(
      api_port_, "/export?port=" + std::to_string(big.port) + "&from=2024-04-01", 1 << 20);
  EXPECT_GE(got, 1u << 20);
  bool logged = false;
  // The agent notices the closed connection only at a later write, so the log is polled for up to
  // 600 times 100 ms, one minute, instead of being read once.
  for (int i = 0; i < 600 && !logged; ++i) {
    logged = Log().find("HTTP /export: error writing CSV body: ") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(logged) << Log();
  // The failed download must cost only its own request.
  ApiReply ping = Call("GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");
}

// A reply nesting elements 200,000 levels deep, which any web page could
// point the agent at: refused with the depth named, again and again, and the
// agent keeps serving.
TEST_F(ApiEndpointsTest, ADeeplyNestedReplyIsRefusedAndTheAgentLivesOn) {
  Sim deep = StartNamed(kTallySim, scratch_.path(), {"--fault", "deep"});
  ASSERT_NO_FATAL_FAILURE(StartAgent({}));
  const std::string at = "127.0.0.1:" + std::to_string(deep.port);
  // Both routes that read a reply from Tally are covered. Each puts its own words and the address
  // in front of the parser's message.
  const std::pair<std::string, std::string> cases[] = {
      {"/export?port=" + std::to_string(deep.port) + "&from=2024-04-01",
       "could not fetch from Tally at " + at +
           ": cannot parse Tally's XML response: elements nested deeper than 1000 levels"},
      {"/tally/companies?port=" + std::to_string(deep.port),
       "could not list companies from Tally at " + at +
           ": cannot parse Tally's company list response: elements nested deeper than 1000 "
           "levels"},
  };
  // The ping after each refusal shows that the process is still alive, and the second round shows
  // that the first left nothing behind that changes the answer.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [target, error] : cases) {
      SCOPED_TRACE(target);
      ApiReply reply = Call("GET", target);
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(ParseOrFail(reply.body), Json({{"error", error}}));
      ApiReply ping = Call("GET", "/ping");
      EXPECT_EQ(ping.status, 200);
      EXPECT_EQ(ping.body, "pong");
    }
  }

  // The command-line tool meets the same limit. It exits with 1 and prints the parser's message
  // alone, without the words the agent's routes put in front.
  std::string out, err;
  EXPECT_EQ(RunToEnd({kFernwickTally, "fetch", "--host", "127.0.0.1", "--port",
                      std::to_string(deep.port), "--from", "20240401", "--to", "20240430"},
                     out, err, scratch_.path()),
            1);
  EXPECT_EQ(err, "cannot parse Tally's XML response: elements nested deeper than 1000 levels\n");
}

}  // namespace
}  // namespace fernwick::e2e
