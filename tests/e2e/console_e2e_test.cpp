// fernwick-agent console against the two simulators: the local API it
// serves, every reply form, the Host/Origin checks and the scheduler's first
// pass, all real binaries on loopback in a temporary data folder.

// clang-format off
#include <utility>  // first: Asio 1.74 uses std::exchange without including it
// clang-format on
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "config/config.h"
#include "e2e/child_process.h"
#include "e2e/programs.h"
#include "testing/temp_dir.h"
#include "web/raw_client.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::ScopedEnv;
using testing::WriteFileForTest;
using web::BodyOf;
using web::RawExchange;
using web::RawReply;
using web::StatusOf;

const std::string& kAgent = kAgentTesting;

// The header value of `name` in a raw reply, or "".
std::string HeaderOf(const std::string& reply, const std::string& name) {
  // The 2 keeps the line end of the last header, so the search for the end of a value finds one
  // there too. Without a blank line, npos + 2 wraps to 1 and the result is "".
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  // The line end in front ties the name to the start of a header line, so the tail of a longer
  // name does not match. The match is case-sensitive and wants one space after the colon.
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 counts the line end before the name and the colon and space after it: for Content-Type,
  // 12 characters long, the value starts at at + 16.
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// GoogleTest builds a new fixture for each test, so no folder or port carries over. The members
// are destroyed after the test's own locals, so both folders outlive the processes a test starts.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MissingProgram({kAgent, kTallySim, kCloudSim}), ""); }

  // Builds a request with the agent's own address as Host. `extra` goes in as it stands, so it
  // must consist of whole header lines, each with its line end.
  std::string Request(const std::string& method, const std::string& path,
                      const std::string& extra = "", const std::string& body = "") {
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api_port_) + "\r\n" + extra;
    // A POST without a body still states a length of 0, which tells the server not to wait for
    // one.
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return req + "Connection: close\r\n\r\n" + body;
  }
  RawReply Send(const std::string& request) { return RawExchange(api_port_, request); }

  base::Json Status() {
    auto json = base::ParseJson(BodyOf(Send(Request("GET", "/status")).bytes));
    EXPECT_TRUE(json) << "status is not JSON";
    return json ? *json : base::Json();
  }

  ScopedDataDir data_;  // children inherit STATE_DIRECTORY
  testing::TempDir scratch_;
  int api_port_ = FreePort();
};

TEST_F(ConsoleTest, ServesEveryEndpointAndEveryErrorForm) {
  // Every Tally reply takes a second, so the first pass is still running
  // while the first requests are answered.
  Sim tally =
      StartSim(scratch_.path(), "tally",
               {kTallySim, "--company", "Acme", "--vouchers-per-day", "1", "--delay-ms", "1500"});
  // The source name and secret must match those in the job below, or the deliveries would not
  // belong to a source this simulator was given.
  Sim cloud = StartSim(scratch_.path(), "cloud",
                       {kCloudSim, "--port", "0", "--store",
                        (scratch_.path() / "received.jsonl").string(), "--source", "a=secret-a"});
  config::Config cfg = config::Default();
  cfg.UpdateURL = "";
  cfg.TallyConnections = {
      Connection("Head office", tally.port, {Job("Acme", cloud.port, "a", "secret-a")})};
  ASSERT_TRUE(config::Save(cfg));

  Console agent = StartConsole(kAgent, scratch_.path(), api_port_);
  ASSERT_TRUE(agent.up);

  // Before the first pass has ended: every key, and an empty last_sync.
  base::Json before = Status();
  EXPECT_EQ(before["last_sync"], base::Json::object());
  for (const char* key : {"connections", "connections_detail", "job_count", "jobs", "last_sync",
                          "log", "overlap_days", "poll_interval_minutes", "version"}) {
    EXPECT_TRUE(before.contains(key)) << key;
  }
  EXPECT_EQ(before["jobs"][0]["webhook_configured"], true);
  EXPECT_EQ(before["log"], (data_.path() / "fernwick.log").string());

  const std::string origin = "http://127.0.0.1:" + std::to_string(api_port_);
  // Taken before the table runs and compared after it, which shows that the refused POSTs left the
  // file byte for byte as it was.
  const std::string on_disk = ReadFileForTest(config::Path());
  struct Case {
    std::string name, request;
    int status;
    std::string content_type;
    bool nosniff;
    std::string body;  // the whole body, or its start when it ends in "…"
  };
  const std::string json = "application/json", text = "text/plain; charset=utf-8";
  // The cases run in this order against one agent. The POSTs to /config here are all refused, so
  // they can share the settings. The HEAD case expects an empty body because a reply to HEAD
  // carries none, whatever its status.
  const Case cases[] = {
      {"ping", Request("GET", "/ping"), 200, text, false, "pong"},
      {"ping by POST", Request("POST", "/ping"), 200, text, false, "pong"},
      {"version", Request("GET", "/version"), 200, text, false, "1.16.0"},
      {"config", Request("GET", "/config"), 200, json, false,
       config::Encode(config::Config{[&] {
                        // The reply is the saved configuration except for three fields of the job:
                        // the secret is masked, and the two tags, left unset here, come back
                        // filled in.
                        config::Config r = cfg;
                        r.TallyConnections[0].Jobs[0].WebhookSecret = "••••••••";
                        r.TallyConnections[0].Jobs[0].RecordTag = "VOUCHER";
                        r.TallyConnections[0].Jobs[0].ExternalRefTag = "VOUCHERKEY";
                        return r;
                      }()},
                      base::JsonWriter::Style::kCompact) +
           "\n"},
      {"config by PUT", Request("PUT", "/config"), 404, text, true, "404 page not found\n"},
      {"config by HEAD", Request("HEAD", "/config"), 404, text, true, ""},
      {"config not JSON", Request("POST", "/config", "", "{nope"), 400, text, true,
       "invalid JSON: …"},
      {"config wrong type", Request("POST", "/config", "", R"({"overlap_days":"7"})"), 400, text,
       true, "json: cannot read string into field \"overlap_days\" of type integer\n"},
      {"log", Request("GET", "/log"), 200, text, false, "[…"},
      {"unknown path", Request("GET", "/nothing"), 404, text, true, "404 page not found\n"},
      {"dot segments", Request("GET", "/x/../ping"), 404, text, true, "404 page not found\n"},
      {"foreign host",
       "GET /status HTTP/1.1\r\nHost: evil.example:" + std::to_string(api_port_) +
           "\r\nConnection: close\r\n\r\n",
       403, json, false,
       "{\"error\":\"forbidden: host \\\"evil.example:" + std::to_string(api_port_) +
           "\\\" is not this agent\"}\n"},
      {"foreign origin",
       Request("POST", "/config", "Origin: http://evil.example\r\n", R"({"overlap_days":9})"), 403,
       json, false,
       "{\"error\":\"forbidden: cross-origin request from \\\"http://evil.example\\\"\"}\n"},
      {"foreign origin reading", Request("GET", "/ping", "Origin: http://evil.example\r\n"), 200,
       text, false, "pong"},
      {"header too large", Request("GET", "/ping", "X-Pad: " + std::string(17000, 'a') + "\r\n"),
       431, text, true, "431 request header fields too large\n"},
      {"body too large", Request("POST", "/config", "", std::string(1024 * 1024 + 1, ' ')), 413,
       text, true, "413 request body too large\n"},
      {"malformed", "NOT HTTP\r\n\r\n", 400, text, true, "400 bad request\n"},
  };
  for (const Case& c : cases) {
    const RawReply reply = Send(c.request);
    EXPECT_EQ(StatusOf(reply.bytes), c.status) << c.name;
    EXPECT_EQ(HeaderOf(reply.bytes, "Content-Type"), c.content_type) << c.name;
    // HeaderOf gives "" for an absent header, so one comparison checks both presence and absence.
    EXPECT_EQ(HeaderOf(reply.bytes, "X-Content-Type-Options"), c.nosniff ? "nosniff" : "")
        << c.name;
    const std::string body = BodyOf(reply.bytes);
    if (c.body.ends_with("…")) {
      // The mark is three bytes in UTF-8, hence the 3: "[…" is four bytes long and leaves "[" as
      // the required start.
      EXPECT_TRUE(body.starts_with(c.body.substr(0, c.body.size() - 3))) << c.name << ": " << body;
    } else {
      EXPECT_EQ(body, c.body) << c.name;
    }
    // Without these headers a browser keeps a reply from pages of another origin, which is why the
    // foreign read of /ping may still answer 200.
    EXPECT_EQ(reply.bytes.find("Access-Control-"), std::string::npos) << c.name;
  }
  EXPECT_EQ(ReadFileForTest(config::Path()), on_disk) << "nothing above changed the settings";

  // A same-origin change, and one refused over a damaged file.
  RawReply changed = Send(
      Request("POST", "/config", "Origin: " + origin + "\r\n", R"({"poll_interval_minutes":60})"));
  EXPECT_EQ(StatusOf(changed.bytes), 200);
  EXPECT_EQ(config::Load().PollIntervalMinutes, 60);
  // The request named one field; the others keep their values, and the file holds the real secret,
  // not the mask that GET /config shows.
  EXPECT_EQ(config::Load().TallyConnections[0].Jobs[0].WebhookSecret, "secret-a");
  // Read after the accepted change, so putting it back later keeps the interval of 60.
  const std::string good = ReadFileForTest(config::Path());
  // The JSON is cut off in mid-array. The request that follows is valid in itself, so the 409
  // comes from the state of the file.
  WriteFileForTest(config::Path(), "{\"tally_connections\": [");
  RawReply refused = Send(Request("POST", "/config", "", R"({"overlap_days":9})"));
  EXPECT_EQ(StatusOf(refused.bytes), 409);
  EXPECT_EQ(HeaderOf(refused.bytes, "Content-Type"), text);
  EXPECT_TRUE(BodyOf(refused.bytes).starts_with("config.json is damaged and was left unchanged: "));
  EXPECT_EQ(ReadFileForTest(config::Path()), "{\"tally_connections\": [");
  WriteFileForTest(config::Path(), good);

  // The scheduler's first pass shows under last_sync.
  base::Json after;
  // Up to 300 tries with 100 ms between them give the pass at least 30 s; the assertion after the
  // loop reports a pass that never ended.
  for (int i = 0; i < 300; ++i) {
    after = Status();
    if (after["last_sync"].contains("at")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after["last_sync"].contains("at")) << after.dump();
  const base::Json& last = after["last_sync"];
  EXPECT_FALSE(last.contains("error")) << last.dump();
  ASSERT_EQ(last["jobs"].size(), 1u);
  // Needed beside the next check, since 0 pushed of 0 fetched would satisfy that one too.
  EXPECT_GT(last["fetched"].get<int>(), 0);
  EXPECT_EQ(last["pushed"], last["fetched"]);
  EXPECT_EQ(last["jobs"][0]["connection_label"], "Head office");
  // The same id in both lists ties a result to its job.
  EXPECT_EQ(last["jobs"][0]["job_id"], before["jobs"][0]["job_id"]);

  const std::string log = BodyOf(Send(Request("GET", "/log")).bytes);
  EXPECT_NE(log.find("] === console mode v1.16.0 ===\n"), std::string::npos) << log;
  // Left by the foreign host and foreign origin cases of the table.
  EXPECT_NE(log.find("] HTTP 403: forbidden: "), std::string::npos);
  EXPECT_NE(log.find("] /config updated\n"), std::string::npos);

  agent.process->KillHard();
  // The whole output is compared, so a log line that strayed to standard output would fail here.
  EXPECT_EQ(ReadFileForTest(scratch_.path() / "agent.out"),
            "Norvane Fernwick v1.16.0 — status API on 127.0.0.1:" + std::to_string(api_port_) +
                " (Ctrl+C to stop)\n");
}

TEST_F(ConsoleTest, EndsWithAnErrorWhenThePortIsTaken) {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor listens as soon as it is constructed and holds the
  // port until the test ends; nothing is accepted, so io never has to run.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Must be set before the agent is started, because a child takes its environment at the start.
  ScopedEnv port_env("FERNWICK_TEST_API_PORT", std::to_string(taken.local_endpoint().port()));
  std::string out, err;
  EXPECT_EQ(RunToEnd({kAgent, "console"}, out, err, scratch_.path()), 1);
  // Standard error also carries the log's lines; the error is the last line.
  const std::string want =
      "ERROR: listen tcp 127.0.0.1:" + std::to_string(taken.local_endpoint().port()) + ": bind: ";
  const std::size_t at = err.rfind(want);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err;
  // The first line end after the match must be the last character, so nothing follows the error,
  // and a missing line end fails as well.
  EXPECT_EQ(err.find('\n', at), err.size() - 1) << err;
  // The start line appears although listening failed, so it does not prove that the port is open.
  EXPECT_EQ(out, "Norvane Fernwick v1.16.0 — status API on 127.0.0.1:" +
                     std::to_string(taken.local_endpoint().port()) + " (Ctrl+C to stop)\n");
}

}  // namespace
}  // namespace fernwick::e2e
