/*
 * Runs whole sync passes against loopback servers: a fake Tally that returns company lists and
 * voucher exports, and a webhook that checks signatures and notes the references it receives. A
 * typical test saves a config.json in a scoped data directory, calls Once, then compares the job
 * results with the requests the servers saw and with what is on disk: seen store, ledger, config
 * and log. The fixtures build on SyncerTest, one adding a window of several months and another a
 * clock the test moves. Seen references and sent records outlive a pass, so loops that reuse
 * references remove those files or overwrite the store between cases. Handlers run on the server
 * threads while Once is still busy, which lets tests change files or hold a reply in the middle of
 * a pass.
 */
#include "syncer/syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Boost.Asio after the standard headers.
#include <boost/asio.hpp>

#include "base/dates.h"
#include "base/json_read.h"
#include "logx/logx.h"
#include "pusher/pusher.h"
#include "pusher/test_http_server.h"
#include "syncer/fold.h"
#include "syncer/ledger.h"
#include "syncer/slices.h"
#include "tally/client.h"
#include "testing/temp_dir.h"

namespace fernwick::syncer {
namespace {

using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

// The date counts as UTC, since sys_days measures from the epoch with no time zone: At(2024, 3, 2,
// 23, 30) is half past eleven at night UTC whatever the machine's zone.
base::Clock::time_point At(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

// Takes the first `open` and the first `close` after it. A missing `open` gives an empty string; a
// missing `close` gives the rest of the text, because substr clamps the huge count that results.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  const auto a = s.find(open);
  if (a == std::string::npos) return {};
  const auto b = s.find(close, a + open.size());
  return s.substr(a + open.size(), b - a - open.size());
}

// A handler the test sets while the server thread may still be reading it:
// after a reply that hangs up, nothing the server sends orders its read
// before the test's next assignment.
template <class F>
class SharedHandler {
 public:
  // The handler arrives by value and is moved in under the lock, so a reader gets the old one or
  // the new one, not a half-assigned one.
  SharedHandler& operator=(F f) {
    std::lock_guard lock(mu_);
    f_ = std::move(f);
    return *this;
  }
  // Returns a copy so that the caller runs the handler without holding the lock. Some handlers
  // wait for seconds, and an assignment would otherwise be stuck behind them.
  F get() const {
    std::lock_guard lock(mu_);
    return f_;
  }

 private:
  mutable std::mutex mu_;
  F f_;
};

// Tally on loopback: a company list and an export of the vouchers it holds.
// Vouchers outside the asked window are left out.
struct FakeTally {
  // The default matches the company that Job() names, so the company check passes unless a test
  // changes one of the two.
  std::vector<std::string> companies = {"Acme"};
  std::vector<std::string> refs;                         // one voucher per reference, all on `date`
  std::string date = base::UtcDate(base::Clock::now());  // empty: in every window
  std::vector<std::pair<std::string, std::string>> dated;  // {day, reference}
  // A reference with no entry gets no AMOUNT element at all, so adding an entry later changes the
  // record's content just as editing one does.
  std::map<std::string, std::string> amounts;  // reference -> text of its AMOUNT element
  std::size_t padding = 0;                     // bytes of narration in every voucher
  bool ignore_range = false;                   // every voucher, whatever the window
  bool undated = false;                        // vouchers without a DATE element
  int list_status = 200;
  int export_status = 200;
  SharedHandler<std::function<int(const std::string& window)>>
      status_for;  // overrides export_status
  std::atomic<int> list_requests = 0;
  // Serve appends under `mu`; the tests read and clear it without the lock, between passes, when
  // no request is running.
  std::vector<std::string> windows;  // "from-to" of every export request
  std::mutex mu;

  // Tells the two kinds of request apart by the body text: anything that does not ask for the list
  // of companies is taken as an export.
  TestReply Serve(const TestRequest& r) {
    if (r.body.find("List of Companies") != std::string::npos) {
      // Counted before the status is applied, so a list request answered with an error still shows
      // up in the count.
      ++list_requests;
      std::string xml = "<ENVELOPE><BODY><DATA><COLLECTION>";
      for (const auto& c : companies) xml += "<COMPANY><NAME>" + c + "</NAME></COMPANY>";
      return {list_status, xml + "</COLLECTION></DATA></BODY></ENVELOPE>", "text/xml"};
    }
    const std::string from = Between(r.body, "<SVFROMDATE>", "</SVFROMDATE>");
    const std::string to = Between(r.body, "<SVTODATE>", "</SVTODATE>");
    {
      std::lock_guard lock(mu);
      windows.push_back(from + "-" + to);
    }
    // Tests also send windows such as "zz-1". Without two eight-character dates there is nothing
    // to compare, so each voucher is then treated as inside.
    const bool dates = from.size() == 8 && to.size() == 8;
    // Days are compared as text, which works because year, month and day have fixed widths in that
    // order. Both ends belong to the window: 20240131 lies inside 20240115-20240131.
    auto inside = [&](const std::string& day) {
      return ignore_range || day.empty() || !dates || (from <= day && day <= to);
    };
    std::string xml = "<ENVELOPE><BODY><DATA><TALLYMESSAGE>";
    auto voucher = [&](const std::string& day, const std::string& ref) {
      xml += "<VOUCHER>";
      // A voucher in every window is dated on the window's first day.
      const std::string on = !day.empty() ? day : dates ? from : std::string("20240301");
      if (!undated) xml += "<DATE>" + on + "</DATE>";
      // The party name holds an escaped ampersand, so parsing an export also means decoding an
      // entity.
      xml += "<VOUCHERKEY>" + ref + "</VOUCHERKEY><PARTYLEDGERNAME>A &amp; B</PARTYLEDGERNAME>";
      if (const auto amount = amounts.find(ref); amount != amounts.end()) {
        xml += "<AMOUNT>" + amount->second + "</AMOUNT>";
      }
      if (padding > 0) xml += "<NARRATION>" + std::string(padding, 'n') + "</NARRATION>";
      xml += "</VOUCHER>";
    };
    if (inside(date)) {
      for (const auto& ref : refs) voucher(date, ref);
    }
    for (const auto& [day, ref] : dated) {
      if (inside(day)) voucher(day, ref);
    }
    const auto status_of = status_for.get();
    // A handler set in status_for decides for each window; without one the plain export_status
    // holds. The body is built the same way in both cases, so a failing reply still carries
    // vouchers.
    const int status = status_of ? status_of(from + "-" + to) : export_status;
    return {status, xml + "</TALLYMESSAGE></DATA></BODY></ENVELOPE>", "text/xml"};
  }
};

// The receiving webhook: checks the signature and answers with a count.
struct FakeWebhook {
  std::string secret = "s3cret";
  SharedHandler<std::function<TestReply(const TestRequest&)>> reply;  // default: all ingested
  // Filled before the reply is chosen, so refused and hung-up pushes are listed too. Tests that
  // expect a failure have to allow for those entries.
  std::vector<std::vector<std::string>> pushes;                       // references of each push
  bool signatures_ok = true;

  TestReply Serve(const TestRequest& r) {
    // Once false this stays false, so one check at the end covers the pushes before it. The header
    // is looked up with count first because at() throws when it is missing, and the signature is
    // taken over the raw body, before any parsing.
    signatures_ok &= r.headers.count("x-signature") &&
                     r.headers.at("x-signature") == pusher::sign(secret, r.body);
    auto json = base::ParseJson(r.body);
    std::vector<std::string> refs;
    for (const auto& rec : *json) refs.push_back(rec["external_ref"].get<std::string>());
    pushes.push_back(refs);
    if (const auto custom = reply.get()) return custom(r);
    return {200, "{\"ingested\":" + std::to_string(refs.size()) + "}"};
  }
};

// Tally on loopback serving one long export: `fast` vouchers at once, then
// (unless `cut` ends the reply there) the rest one every `pace`. Notes how
// far it got and whether the agent closed the connection before the end.
struct StreamingTally {
  // The test sets these plain fields before it starts the pass; the server thread reads them
  // without a lock once the request is in.
  int vouchers = 0;
  int fast = 0;
  std::chrono::milliseconds pace{0};
  std::size_t padding = 256 * 1024;  // bytes of narration in every voucher
  // Runs after the fast vouchers (it may wait); true closes the connection
  // there, short of the length announced.
  std::function<bool()> cut;

  // Counts completed writes. Vouchers still lying in socket buffers are included, so this can run
  // ahead of what the agent has read.
  std::atomic<int> written = 0;         // vouchers handed to the connection
  std::atomic<bool> refused = false;    // a write failed: the agent hung up
  std::atomic<bool> finished = false;   // the connection is closed
  std::atomic<bool> requested = false;  // an export request arrived

  // Port 0 lets the system pick a free port. The accept is queued before the thread starts,
  // because run() returns at once when it has no work. No further accept follows, so one object
  // serves a single connection.
  StreamingTally() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (!ec) Serve(s);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() does not interrupt a handler that is already running, so the join waits until Serve
  // returns. A `cut` callback must therefore end by itself, as WaitFor does after its deadline.
  ~StreamingTally() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // Pads to four digits, so Ref(7) is "v0007", and a larger number must not be passed: 4 -
  // n.size() is unsigned and would wrap. The fixed width keeps vouchers equally long, which the
  // length announced in Serve depends on.
  static std::string Ref(int i) {
    std::string n = std::to_string(i);
    return "v" + std::string(4 - n.size(), '0') + n;
  }

 private:
  std::string Voucher(int i) const {
    return "<VOUCHER><DATE>" + base::UtcDate(base::Clock::now()) + "</DATE><VOUCHERKEY>" + Ref(i) +
           "</VOUCHERKEY><NARRATION>" + std::string(padding, 'n') + "</NARRATION></VOUCHER>";
  }

  // Blocks the io thread for the whole reply, which is fine with one connection. It reads up to
  // the closing envelope tag, announces the full length, then writes voucher by voucher so that
  // the test can steer the timing.
  void Serve(boost::asio::ip::tcp::socket& socket) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    std::string request;
    net::read_until(socket, net::dynamic_buffer(request), "</ENVELOPE>", ec);
    requested = !ec;
    const std::string head = "<ENVELOPE><BODY><DATA><TALLYMESSAGE>";
    const std::string tail = "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
    // The length is announced for all vouchers, each as long as voucher 0, even if `cut` later
    // ends the reply. The client can then tell a broken-off reply from a complete one.
    const std::size_t length = head.size() + vouchers * Voucher(0).size() + tail.size();
    const std::string status =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(length) +
        "\r\nConnection: close\r\n\r\n" + head;
    net::write(socket, net::buffer(status), ec);
    for (int i = 0; i < vouchers && !ec; ++i) {
      // Asked once, just before the voucher numbered `fast`. Breaking out here leaves `ec` clear,
      // so a cut made by the test is not mistaken for the agent hanging up.
      if (i == fast && cut && cut()) break;
      if (i >= fast) std::this_thread::sleep_for(pace);
      net::write(socket, net::buffer(Voucher(i)), ec);
      if (!ec) ++written;
    }
    // The closing tags go out only after a complete run; sent after a cut they would turn the
    // remains into well-formed XML.
    if (!ec && written == vouchers) net::write(socket, net::buffer(tail), ec);
    // Must be read before shutdown, which stores its own outcome in the same `ec`.
    refused = ec.failed();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    // Set last: whoever sees it true can rely on `written` and `refused` being final and the
    // socket being closed.
    finished = true;
  }

  // Declared before the acceptor, which refers to it: members are built in this order and
  // destroyed in reverse.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Waits up to 20 s for `done` to hold.
template <class Done>
bool WaitFor(Done done) {
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping. Running out of time only returns false; the caller has to turn that into a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class SyncerTest : public ::testing::Test {
 protected:
  // The log lies in the test's own data directory, so Logged() finds only what this test wrote.
  void SetUp() override { logx::Init(data_.path() / "fernwick.log"); }

  // The tags match the elements FakeTally writes, with VOUCHERKEY as the reference. LastSyncedAt
  // stays empty, which makes the next pass a first pass reaching far back; tests that want the
  // short overlap window set it themselves.
  config::CompanyJob Job(std::string company = "Acme") const {
    config::CompanyJob j;
    j.CompanyName = std::move(company);
    j.ReportName = "Voucher Register";
    j.RecordTag = "VOUCHER";
    j.ExternalRefTag = "VOUCHERKEY";
    j.WebhookURL = webhook_server_.Url("/api/webhooks/1");
    j.WebhookSecret = webhook_.secret;
    return j;
  }
  config::TallyConnection Connection(std::vector<config::CompanyJob> jobs,
                                     std::string label = "Head office") const {
    config::TallyConnection c;
    c.Label = std::move(label);
    c.Host = "127.0.0.1";
    c.Port = tally_server_.port();
    c.Jobs = std::move(jobs);
    return c;
  }
  // A configuration with the given connections, also saved as config.json.
  config::Config Saved(std::vector<config::TallyConnection> connections) {
    // The returned copy does not follow the file. A pass writes LastSyncedAt to config.json, so
    // tests call config::Load() to see it or to run a pass that continues from it.
    config::Config cfg = config::Default();
    cfg.TallyConnections = std::move(connections);
    EXPECT_TRUE(config::Save(cfg));
    return cfg;
  }
  std::string Logged() const { return ReadFileForTest(data_.path() / "fernwick.log"); }

  // The order of these members matters: the servers' handlers use tally_ and webhook_, so the
  // fakes are built before the servers and destroyed after them.
  ScopedDataDir data_;
  FakeTally tally_;
  FakeWebhook webhook_;
  TestHttpServer tally_server_{[this](const TestRequest& r) { return tally_.Serve(r); }};
  TestHttpServer webhook_server_{[this](const TestRequest& r) { return webhook_.Serve(r); }};
};

TEST_F(SyncerTest, PushesOnlyNewRecordsAndRemembersThem) {
  tally_.refs = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  const config::Config cfg = Saved({Connection({Job()})});
  const std::string key = cfg.TallyConnections[0].JobKey(cfg.TallyConnections[0].Jobs[0]);
  seenStore before = newSeenStore();
  // The far-future day keeps these entries from being pruned by age. Four of the ten references
  // are known beforehand, which leaves six to push.
  for (const char* ref : {"k1", "k3", "k5", "k7"}) before.job(key).Refs.Put(ref, "20991231");
  ASSERT_TRUE(saveSeen(before));

  const Result result = Once(cfg);
  ASSERT_EQ(result.Jobs.size(), 1u);
  const JobResult& job = result.Jobs[0];
  // The streamed message is evaluated only when the check fails, so an empty Err is not
  // dereferenced here. The same pattern recurs in the tests below.
  EXPECT_FALSE(job.Err) << job.Err->Message();
  EXPECT_EQ(job.Key(), key);
  EXPECT_EQ(job.Fetched, 10);
  EXPECT_EQ(job.AlreadySeen, 4);
  EXPECT_EQ(job.Pushed, 6);
  ASSERT_EQ(webhook_.pushes.size(), 1u);
  EXPECT_EQ(webhook_.pushes[0], (std::vector<std::string>{"k0", "k2", "k4", "k6", "k8", "k9"}));
  EXPECT_TRUE(webhook_.signatures_ok);

  const std::string day = base::UtcDate(result.At);
  EXPECT_EQ(job.ToDate, day);
  // No LastSyncedAt was saved, so the window starts kFirstPassDays back instead of at the overlap.
  EXPECT_EQ(job.FromDate, base::UtcDateDaysBefore(result.At, kFirstPassDays));
  const seenStore after = loadSeen(cfg);
  EXPECT_EQ(after.Jobs.at(key)->Refs.size(), 10u);
  // References are filed under the day of the pass that pushed them.
  EXPECT_EQ(after.Jobs.at(key)->Refs.Day("k9"), day);
  EXPECT_EQ(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt, base::Rfc3339Utc(result.At));
  EXPECT_NE(Logged().find("sync[" + key + "]: window " + job.FromDate + "-" + day +
                          " — fetched 10, already seen 4, pushed 6"),
            std::string::npos);

  // The next pass finds everything seen and uses the overlap window.
  const Result again = Once(config::Load());
  EXPECT_EQ(again.Jobs[0].AlreadySeen, 10);
  EXPECT_EQ(again.Jobs[0].Pushed, 0);
  // The saved LastSyncedAt switches the job from the first-pass window to the overlap, three days
  // in the default configuration.
  EXPECT_EQ(again.Jobs[0].FromDate, base::UtcDateDaysBefore(again.At, 3));
  // Still the one push from the first pass: with nothing new, the webhook is not called at all.
  EXPECT_EQ(webhook_.pushes.size(), 1u);
  const PassTotals totals = again.Totals();
  EXPECT_EQ(totals.Fetched, 10);
  EXPECT_EQ(totals.AlreadySeen, 10);
  EXPECT_FALSE(totals.Err);
}

TEST_F(SyncerTest, EveryRecordSentIsRememberedWhateverCountTheReceiverReports) {
  tally_.refs = {"a", "b", "c", "d", "e", "f"};
  webhook_.reply = [](const TestRequest&) { return TestReply{200, R"({"ingested":2})"}; };
  const Result result = Once(Saved({Connection({Job()})}));
  // Pushed repeats the receiver's own count, 2, while the seen store takes all six references that
  // were sent. Storing by the count would offer four of them again.
  EXPECT_EQ(result.Jobs[0].Pushed, 2);
  EXPECT_EQ(loadSeen(config::Load()).Jobs.at(result.Jobs[0].Key())->Refs.size(), 6u);
}

// Each case lets the job fail at a different stage, then checks that neither the seen store nor
// LastSyncedAt moved and that a second pass fails in the same way. The last case is the
// counterpart, where nothing new means nothing can fail.
TEST_F(SyncerTest, AFailedJobRecordsNothingAndIsOfferedAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> seen;  // already in the store
    std::string url_override;       // "-" keeps the fake webhook's URL
    std::string secret;
    int export_status;
    std::function<TestReply(const TestRequest&)> reply;
    // Compared as a prefix, since transport errors end in details that vary.
    std::string want_err;  // empty: success
  };
  const std::vector<Case> cases = {
      {"no secret",
       {"a"},
       "-",
       "",
       200,
       nullptr,
       "webhook_url/webhook_secret not configured — 2 new record(s) fetched but not sent"},
      {"no URL",
       {},
       "",
       "s3cret",
       200,
       nullptr,
       "webhook_url/webhook_secret not configured — 3 new record(s) fetched but not sent"},
      {"webhook refuses",
       {},
       "-",
       "s3cret",
       200,
       [](const TestRequest&) {
         return TestReply{500, "boom"};
       },
       "push to Veritorn Pro: webhook rejected the push (HTTP 500): boom"},
      {"webhook hangs up",
       {},
       "-",
       "s3cret",
       200,
       [](const TestRequest&) { return TestReply{.hang_up = true}; },
       "push to Veritorn Pro: cannot reach Veritorn Pro: "},
      {"tally fails", {}, "-", "s3cret", 500, nullptr, "fetch from Tally: "},
      {"all seen and no webhook at all", {"a", "b", "c"}, "", "", 200, nullptr, ""},
  };
  // The counts in the messages come from these three: with "a" already seen 2 are new, with an
  // empty store 3.
  tally_.refs = {"a", "b", "c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::CompanyJob job = Job();
    if (c.url_override != "-") job.WebhookURL = c.url_override;
    job.WebhookSecret = c.secret;
    // A past sync makes the window a single request, so the errors name no slice, and the old
    // stamp shows whether the pass moved it.
    job.LastSyncedAt = "2024-01-01T00:00:00Z";
    const config::Config cfg = Saved({Connection({job})});
    const std::string key = cfg.TallyConnections[0].JobKey(job);
    seenStore store = newSeenStore();
    for (const auto& ref : c.seen) store.job(key).Refs.Put(ref, "20991231");
    // Overwrites the file from the previous case, so each case starts with exactly the references
    // it lists.
    ASSERT_TRUE(saveSeen(store));
    tally_.export_status = c.export_status;
    webhook_.reply = c.reply;

    const JobResult r = Once(cfg).Jobs.at(0);
    const seenStore after = loadSeen(cfg);
    if (c.want_err.empty()) {
      // With all three references seen there is nothing to send, so the missing URL and secret do
      // not matter and LastSyncedAt advances.
      EXPECT_FALSE(r.Err);
      EXPECT_NE(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt, job.LastSyncedAt);
      continue;
    }
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->Message().starts_with(c.want_err)) << r.Err->Message();
    const auto entry = after.Jobs.find(key);
    // A failed job may leave no entry at all, which counts as zero references here.
    EXPECT_EQ(entry == after.Jobs.end() ? 0u : entry->second->Refs.size(), c.seen.size());
    EXPECT_EQ(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt, job.LastSyncedAt);
    EXPECT_NE(Logged().find("sync[" + key + "]: " + c.want_err), std::string::npos);
    // A record wrongly marked as seen would leave this pass nothing to push, and it would succeed
    // instead of failing.
    EXPECT_TRUE(Once(cfg).Jobs.at(0).Err) << "offered again and failing the same way";
  }
}

TEST_F(SyncerTest, NewRecordsGoInBatchesOfAtMost4MiBAndAFailedBatchKeepsTheOnesBefore) {
  struct Case {
    const char* name;
    int vouchers;
    std::size_t padding;
    int failing_push;  // 0: none
    std::vector<std::size_t> want_batches;
  };
  const std::size_t mib = std::size_t{1} << 20;
  // Narration of 1 MiB plus the other fields puts a fourth record over the 4 MiB limit, so seven
  // split as 3, 3 and 1. A record with 4 MiB of narration is over the limit by itself and gets its
  // own push.
  const std::vector<Case> cases = {
      {"three records of 1 MiB a batch", 7, mib, 0, {3, 3, 1}},
      {"a record over 4 MiB goes alone", 2, 4 * mib, 0, {1, 1}},
      {"the third push fails", 7, mib, 3, {3, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the references v0 and up; leftovers from the previous case would count as
    // already sent.
    std::filesystem::remove(seenPath());
    std::filesystem::remove(ledgerPath());
    webhook_.pushes.clear();
    tally_.refs.clear();
    for (int i = 0; i < c.vouchers; ++i) tally_.refs.push_back("v" + std::to_string(i));
    tally_.padding = c.padding;
    std::vector<std::size_t> sizes;
    // This handler refers to locals of the current iteration, so each case installs its own before
    // its first pass.
    webhook_.reply = [&](const TestRequest& r) {
      sizes.push_back(r.body.size());
      // The size is added first, so the count starts at 1: failing_push 3 hits the third push and
      // 0 hits none. The push of the later pass is the fourth and gets through.
      if (static_cast<int>(sizes.size()) == c.failing_push) return TestReply{500, "boom"};
      // An empty body carries no count, and each record of the batch then counts as pushed.
      return TestReply{200, ""};
    };
    config::CompanyJob job = Job();
    job.LastSyncedAt = "2024-01-01T00:00:00Z";  // one request
    const config::Config cfg = Saved({Connection({job})});
    const JobResult r = Once(cfg).Jobs.at(0);

    std::vector<std::size_t> batches;
    std::vector<std::string> sent;
    for (const auto& refs : webhook_.pushes) {
      batches.push_back(refs.size());
      sent.insert(sent.end(), refs.begin(), refs.end());
    }
    // The refused third batch is included, because the fake notes a push before answering it.
    EXPECT_EQ(batches, c.want_batches);
    EXPECT_TRUE(webhook_.signatures_ok);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // A batch of one may exceed the limit, as the case with 4 MiB records shows; larger batches
      // may not.
      if (webhook_.pushes[i].size() > 1) {
        EXPECT_LE(sizes[i], pusher::kMaxBatchBytes) << i;
      }
    }
    // What was sent must be the leading part of the fetched list, with no gap and no reordering at
    // the batch borders.
    EXPECT_EQ(sent,
              std::vector<std::string>(tally_.refs.begin(), tally_.refs.begin() + std::ssize(sent)))
        << "in order";
    const std::string key = r.Key();
    if (c.failing_push == 0) {
      ASSERT_FALSE(r.Err) << r.Err->Message();
      EXPECT_EQ(r.Pushed, c.vouchers);
      EXPECT_EQ(loadSeen(cfg).Jobs.at(key)->Refs.size(), std::size_t(c.vouchers));
      continue;
    }
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "push to Veritorn Pro: webhook rejected the push (HTTP 500): boom");
    EXPECT_EQ(r.Pushed, 6) << "the two accepted batches";
    // The stamp stays put although six records got through, so the next pass covers the same days
    // again.
    EXPECT_EQ(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt, job.LastSyncedAt);
    const RefMap kept = loadSeen(cfg).Jobs.at(key)->Refs;
    EXPECT_EQ(kept.size(), 6u);
    // v0 to v5 filled the two accepted batches; v6 was in the refused one and has to remain
    // unknown.
    EXPECT_TRUE(kept.contains("v0") && kept.contains("v5") && !kept.contains("v6"));

    // The next pass sends only the rest.
    webhook_.pushes.clear();
    const JobResult again = Once(config::Load()).Jobs.at(0);
    ASSERT_FALSE(again.Err) << again.Err->Message();
    EXPECT_EQ(again.AlreadySeen, 6);
    EXPECT_EQ(webhook_.pushes, (std::vector<std::vector<std::string>>{{"v6"}}));
  }
}

// A job of one request to the streaming Tally, its pushes to the fake webhook.
config::Config StreamedJob(const config::CompanyJob& job, int tally_port) {
  config::TallyConnection conn;
  conn.Label = "Streamed";
  conn.Host = "127.0.0.1";
  conn.Port = tally_port;
  // StreamingTally accepts one connection and answers it with vouchers, so a company list request
  // would use up the connection meant for the export.
  conn.SkipCompanyCheck = true;
  config::CompanyJob one = job;
  one.LastSyncedAt = "2024-01-01T00:00:00Z";  // the overlap window: one request
  conn.Jobs = {one};
  config::Config cfg = config::Default();
  cfg.TallyConnections = {conn};
  EXPECT_TRUE(config::Save(cfg));
  return cfg;
}

TEST_F(SyncerTest, AFailedPushEndsTheFetchInsteadOfReadingTallyToTheEnd) {
  // 200 vouchers of 256 KiB, of which 40 come at once: the first batch
  // (about 16 of them) is refused, and only then do the other 160 follow,
  // one every 20 ms. Reading them all would keep Tally busy over 3 s.
  StreamingTally tally;
  tally.vouchers = 200;
  tally.fast = 40;
  tally.pace = std::chrono::milliseconds(20);
  std::atomic<bool> refused = false;
  // Holds the server thread at voucher 40 until the webhook has refused the first batch, then
  // returns false so that the stream goes on. Only a timeout returns true and closes the
  // connection.
  tally.cut = [&] { return !WaitFor([&] { return refused.load(); }); };
  webhook_.reply = [&](const TestRequest&) {
    refused = true;
    return TestReply{500, "boom"};
  };

  const JobResult r = Once(StreamedJob(Job(), tally.port())).Jobs.at(0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "push to Veritorn Pro: webhook rejected the push (HTTP 500): boom");
  // Once can return before the server thread notices the closed connection, so `refused` is
  // checked only after the connection is done.
  ASSERT_TRUE(WaitFor([&] { return tally.finished.load(); }));
  EXPECT_TRUE(tally.refused) << "the agent closed the connection";
  // The bound is 120 of 200 vouchers. The 80 beyond the fast ones, at 20 ms each, give the agent
  // about 1.6 s to hang up, and vouchers sitting in socket buffers count as written too.
  EXPECT_LT(tally.written, tally.fast + 80) << "Tally was read no further than needed";
  EXPECT_EQ(webhook_.pushes.size(), 1u);
}

TEST_F(SyncerTest, AFailedFetchSendsNothingAfterTheBatchInFlight) {
  // 40 vouchers of 256 KiB fill two batches (about 16 each) and start a third.
  // The first is held at the webhook until Tally has broken off the reply, so
  // the second is waiting then and must stay unsent.
  StreamingTally tally;
  tally.vouchers = 100;
  tally.fast = 40;
  std::atomic<bool> first_push = false;
  // Returns true as soon as the first push arrives, so the reply breaks off after voucher 40 while
  // that push is still open.
  tally.cut = [&] { return WaitFor([&] { return first_push.load(); }); };
  webhook_.reply = [&](const TestRequest&) {
    // Set before the wait below: Tally breaks off only after seeing this flag, so the other order
    // would leave both threads waiting until the timeout.
    first_push = true;
    WaitFor([&] { return tally.finished.load(); });
    // Time for the agent to see the reply break off.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return TestReply{200, ""};
  };

  const config::Config cfg = StreamedJob(Job(), tally.port());
  const JobResult r = Once(cfg).Jobs.at(0);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Message().starts_with("fetch from Tally: ")) << r.Err->Message();
  ASSERT_EQ(webhook_.pushes.size(), 1u) << "only the batch in flight";
  const std::vector<std::string>& sent = webhook_.pushes[0];
  ASSERT_GT(sent.size(), 1u);
  // A batch holds about 4 MiB / 256 KiB = 16 records. Fewer than 20 here means it was closed for
  // its size, and the 40 vouchers written were enough to fill another.
  ASSERT_LT(sent.size(), 20u) << "a second batch was filled before the reply broke off";
  EXPECT_EQ(sent.front(), StreamingTally::Ref(0));
  // The fetch failed, yet the records delivered before that still count as pushed.
  EXPECT_EQ(r.Pushed, std::ssize(sent));
  const RefMap kept = loadSeen(cfg).Jobs.at(r.Key())->Refs;
  EXPECT_EQ(kept.size(), sent.size()) << "the accepted batch is recorded";
}

TEST_F(SyncerTest, WindowFollowsFixedDatesFirstPassAndOverlapInUtc) {
  struct Case {
    const char* name;
    base::Clock::time_point now;
    std::string last_synced_at, from, to;
    int overlap;
    std::string want_window;
    // Of a window fetched in monthly slices: how many, the first and last.
    std::size_t want_slices = 1;
    std::string want_first_slice, want_last_slice;
  };
  // The first pass goes back 3650 days; the leap days of 2016 and 2020 move its start to 4 March
  // 2013, and March 2013 to March 2023 touches 121 months. Three days before 2 March 2024 is 28
  // February, because 29 February lies between. The two cases around midnight differ by one hour
  // and shift both ends of the window by a day.
  const std::vector<Case> cases = {
      {"first pass reaches back ten years", At(2023, 3, 2, 12), "", "", "", 3, "20130304-20230302",
       121, "20130304-20130331", "20230301-20230302"},
      {"later passes overlap", At(2023, 3, 2, 12), "x", "", "", 3, "20230227-20230302"},
      {"overlap across a leap day", At(2024, 3, 2, 12), "x", "", "", 3, "20240228-20240302"},
      {"fixed window as given", At(2024, 3, 2, 12), "x", "20200101", "20200131", 3,
       "20200101-20200131"},
      {"fixed dates are not checked", At(2024, 3, 2, 12), "", "zz", "1", 3, "zz-1"},
      {"late evening UTC", At(2024, 3, 2, 23, 30), "x", "", "", 1, "20240301-20240302"},
      {"just after midnight UTC", At(2024, 3, 3, 0, 30), "x", "", "", 1, "20240302-20240303"},
  };
  tally_.refs = {"r"};
  // An empty date puts the voucher into whatever window is asked for, so cases years apart share
  // one record.
  tally_.date = "";
  for (const Case& c : cases) {
    config::CompanyJob job = Job();
    job.LastSyncedAt = c.last_synced_at;
    job.FromDate = c.from;
    job.ToDate = c.to;
    const config::TallyConnection conn = Connection({job});
    seenStore store = newSeenStore();
    tally_.windows.clear();
    Ledger ledger;
    // Calling runJob directly lets a case choose the time and the overlap. The store and ledger
    // are fresh objects in memory, so cases do not affect each other, and `job` is updated in
    // place.
    const JobResult r = runJob(c.now, c.overlap, false, conn, job, store, ledger, CompanyCheck{});
    ASSERT_FALSE(r.Err) << c.name << ": " << r.Err->Message();
    ASSERT_EQ(tally_.windows.size(), c.want_slices) << c.name;
    if (c.want_slices == 1) {
      EXPECT_EQ(tally_.windows[0], c.want_window) << c.name;
    } else {
      EXPECT_EQ(tally_.windows.front(), c.want_first_slice) << c.name;
      EXPECT_EQ(tally_.windows.back(), c.want_last_slice) << c.name;
    }
    EXPECT_EQ(r.FromDate + "-" + r.ToDate, c.want_window) << c.name;
    // The reference is filed under the day of the pass, not the voucher's date, which lies
    // elsewhere in most of these windows.
    EXPECT_EQ(store.job(conn.JobKey(job)).Refs.Day("r"), base::UtcDate(c.now)) << c.name;
    EXPECT_EQ(job.LastSyncedAt, base::Rfc3339Utc(c.now)) << c.name;
  }
}

TEST_F(SyncerTest, CompanyCheckSkipsWarnsOrStaysQuiet) {
  tally_.companies = {"  ACME Traders ", "Été Ltd"};
  tally_.refs = {"r"};
  struct Case {
    const char* name;
    std::vector<std::string> companies;  // company names of the connection's jobs
    bool skip_check;
    int list_status;
    int want_list_requests;
    std::vector<bool> want_skipped;
    bool want_warning;
  };
  // One list request serves a whole connection, even with two jobs, and none is made when the
  // check is off or no job names a company. A failed list request skips nobody: both jobs run and
  // carry a warning.
  const std::vector<Case> cases = {
      {"open in other case and spacing",
       {"acme traders", " été LTD"},
       false,
       200,
       1,
       {false, false},
       false},
      {"not open", {"Other Co", "Acme Traders"}, false, 200, 1, {true, false}, false},
      {"list request fails", {"Other Co", "Acme Traders"}, false, 500, 1, {false, false}, true},
      {"check switched off", {"Other Co"}, true, 200, 0, {false}, false},
      {"no job names a company", {"", ""}, false, 200, 0, {false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<config::CompanyJob> jobs;
    for (const auto& name : c.companies) jobs.push_back(Job(name));
    config::TallyConnection conn = Connection(jobs);
    conn.SkipCompanyCheck = c.skip_check;
    tally_.list_status = c.list_status;
    tally_.list_requests = 0;
    tally_.windows.clear();
    const Result result = Once(Saved({conn}));
    EXPECT_EQ(tally_.list_requests, c.want_list_requests);
    ASSERT_EQ(result.Jobs.size(), c.want_skipped.size());
    int fetches = 0;
    for (std::size_t i = 0; i < result.Jobs.size(); ++i) {
      const JobResult& r = result.Jobs[i];
      EXPECT_EQ(r.Skipped, c.want_skipped[i]) << i;
      EXPECT_FALSE(r.Err);
      EXPECT_EQ(!r.CompanyCheckWarning.empty(), c.want_warning) << i;
      if (r.Skipped) {
        // The open companies are listed with their outer spaces trimmed but in their own case.
        EXPECT_EQ(r.SkipReason,
                  "company \"Other Co\" is not currently open in Tally at 127.0.0.1:" +
                      std::to_string(tally_server_.port()) +
                      " — skipped (companies open: [ACME Traders Été Ltd])");
        // A skipped job is not an error: it reports no window and no counts, and Err stays empty.
        EXPECT_EQ(r.FromDate + r.ToDate, "");
        EXPECT_EQ(r.Fetched + r.AlreadySeen + r.Pushed, 0);
      } else {
        ++fetches;
      }
      if (c.want_warning) {
        EXPECT_TRUE(r.CompanyCheckWarning.starts_with(
            "could not verify company \"" + r.CompanyName + "\" is open in Tally at 127.0.0.1:"))
            << r.CompanyCheckWarning;
        EXPECT_TRUE(r.CompanyCheckWarning.ends_with(") — syncing anyway"));
      }
    }
    // A first pass asks in monthly slices; the last one of each job ends today.
    const std::string today = base::UtcDate(base::Clock::now());
    // A first pass makes over a hundred requests for each job, so only the windows ending today
    // are counted: one for each job that was not skipped.
    EXPECT_EQ(std::ranges::count_if(tally_.windows,
                                    [&](const std::string& w) { return w.ends_with("-" + today); }),
              fetches);
  }
}

TEST(CompanyInListTest, TrimsAndFoldsCase) {
  struct Case {
    std::vector<std::string> list;
    std::string name;
    bool want;
  };
  // Names have to be equal as a whole after trimming and folding, so a prefix or different inner
  // spacing does not match. Trimming covers Unicode spaces such as U+00A0, U+3000 and U+2028.
  // Folding maps one character to one character, which is why "Straße" and "STRASSE" stay
  // different. An empty name matches an empty entry.
  const std::vector<Case> cases = {
      {{"Acme"}, "acme", true},
      {{"\t Acme\u00a0"}, "ACME\u3000", true},
      {{"ÉTÉ SARL"}, "été sarl", true},
      {{"ΣΟΦΙΑ"}, "σοφια", true},
      {{"Kelvin \u212a"}, "kelvin k", true},  // the Kelvin sign folds to k
      {{"Straße"}, "STRASSE", false},         // full folding is not simple folding
      {{"Acme Ltd"}, "Acme", false},
      {{"A c m e"}, "Acme", false},
      {{}, "Acme", false},
      {{"", "x"}, "", true},
      {{"\u2028 a b \u0085"}, "a b", true},
      {{"\xff a"}, "a", false},  // a byte that is not UTF-8 is never trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(companyInList(c.list, c.name), c.want) << c.name;
  }
}

TEST_F(SyncerTest, OnceForJobRunsOnlyTheExactKey) {
  tally_.refs = {"r"};
  const config::Config cfg = Saved({Connection({Job("Acme"), Job("Beta")})});
  const std::string key = cfg.TallyConnections[0].JobKey(cfg.TallyConnections[0].Jobs[0]);
  std::string upper = key;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto missing = OnceForJob(upper, cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no configured job matches key \"" + upper + "\"");
  // An unknown key is turned down before anything is requested from Tally or written to disk.
  EXPECT_FALSE(std::filesystem::exists(seenPath()));
  EXPECT_TRUE(tally_.windows.empty());

  auto found = OnceForJob(key, cfg);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Key(), key);
  EXPECT_EQ(found->Pushed, 1);
  const config::Config after = config::Load();
  EXPECT_FALSE(after.TallyConnections[0].Jobs[0].LastSyncedAt.empty());
  // The other job of the same connection keeps its empty stamp, so its first pass is still to
  // come.
  EXPECT_TRUE(after.TallyConnections[0].Jobs[1].LastSyncedAt.empty());
}

TEST_F(SyncerTest, PassWithoutConnectionsWritesNothing) {
  const Result result = Once(config::Default());
  EXPECT_TRUE(result.Jobs.empty());
  // The result carries a time even when there was nothing to do.
  EXPECT_NE(result.At, base::Clock::time_point{});
  EXPECT_FALSE(std::filesystem::exists(seenPath()));
  // The default configuration was not saved by the test, and the pass must not create the file
  // either.
  EXPECT_FALSE(std::filesystem::exists(config::Path()));
  EXPECT_NE(Logged().find("sync: no tally_connections configured — nothing to do"),
            std::string::npos);
}

TEST_F(SyncerTest, EditsMadeDuringAPassSurviveIt) {
  tally_.refs = {"r1", "r2"};
  config::CompanyJob kept = Job("Acme");
  config::CompanyJob removed = Job("Beta");
  removed.WebhookURL += "?b";
  config::CompanyJob cleared = Job("Gamma");
  cleared.WebhookURL += "?c";
  // Starts with a stamp so that clearing it during the pass can be told apart from a job that had
  // none.
  cleared.LastSyncedAt = "2024-01-01T00:00:00Z";
  const config::Config cfg = Saved({Connection({kept, removed, cleared})});
  int pushes = 0;
  webhook_.reply = [&](const TestRequest&) {
    // Only the first push makes the edit, since repeating it would remove further jobs.
    if (++pushes == 1) {
      // While the pass runs, someone edits config.json through the store.
      EXPECT_TRUE(config::Update([&](config::Config& c) -> base::Status {
        c.PollIntervalMinutes = 42;
        auto& jobs = c.TallyConnections[0].Jobs;
        jobs.erase(jobs.begin() + 1);  // Beta goes
        jobs[1].LastSyncedAt = "";     // Gamma is asked to start over
        jobs.push_back(Job("Delta"));  // a new job arrives
        return {};
      }));
    }
    return TestReply{200, R"({"ingested":2})"};
  };
  const Result result = Once(cfg);
  // The result follows the configuration the pass started with, including the job deleted
  // meanwhile.
  ASSERT_EQ(result.Jobs.size(), 3u);
  const config::Config after = config::Load();
  EXPECT_EQ(after.PollIntervalMinutes, 42);
  ASSERT_EQ(after.TallyConnections[0].Jobs.size(), 3u);
  EXPECT_EQ(after.TallyConnections[0].Jobs[0].CompanyName, "Acme");
  // The new stamp is merged into the edited file, so Acme advances while the changed poll interval
  // stays.
  EXPECT_EQ(after.TallyConnections[0].Jobs[0].LastSyncedAt, base::Rfc3339Utc(result.At));
  EXPECT_EQ(after.TallyConnections[0].Jobs[1].CompanyName, "Gamma");
  // Gamma moved from third to second place when Beta went. Its cleared stamp stays empty, so the
  // value from the pass's own copy does not come back.
  EXPECT_EQ(after.TallyConnections[0].Jobs[1].LastSyncedAt, "");
  EXPECT_EQ(after.TallyConnections[0].Jobs[2].CompanyName, "Delta");
  EXPECT_EQ(after.TallyConnections[0].Jobs[2].LastSyncedAt, "");
}

TEST_F(SyncerTest, DamagedConfigAtTheEndOfAPassIsLeftAlone) {
  tally_.refs = {"r1"};
  const config::Config cfg = Saved({Connection({Job()})});
  // The file is damaged while the push is being answered, after the pass got its configuration and
  // before it saves the new stamp.
  webhook_.reply = [&](const TestRequest&) {
    testing::WriteFileForTest(config::Path(), "{\"tally_connections\": [");
    return TestReply{200, R"({"ingested":1})"};
  };
  const Result result = Once(cfg);
  // The records were delivered, so failing to save the configuration is logged as a warning and is
  // not the job's error.
  EXPECT_FALSE(result.Jobs[0].Err);
  EXPECT_EQ(ReadFileForTest(config::Path()), "{\"tally_connections\": [");
  EXPECT_NE(Logged().find("sync: warning — could not persist config (last_synced_at may not have "
                          "advanced for some jobs): "),
            std::string::npos);
  // What was delivered is still remembered.
  EXPECT_EQ(loadSeen(cfg).Jobs.at(result.Jobs[0].Key())->Refs.size(), 1u);
}

TEST_F(SyncerTest, EmptyFetchLeavesAnEmptyEntryAndReplacesANullOne) {
  const config::Config cfg = Saved({Connection({Job("Acme"), Job("Beta")})});
  const std::string acme = cfg.TallyConnections[0].JobKey(cfg.TallyConnections[0].Jobs[0]);
  const std::string beta = cfg.TallyConnections[0].JobKey(cfg.TallyConnections[0].Jobs[1]);
  // Beta starts with a null entry and Acme with none. After a pass that fetches nothing, both must
  // be objects with an empty "refs".
  testing::WriteFileForTest(seenPath(), "{\"jobs\":{\"" + beta + "\":null}}");
  tally_.companies = {"Acme", "Beta"};
  const Result result = Once(cfg);
  EXPECT_FALSE(result.Jobs[0].Err);
  const std::string file = ReadFileForTest(seenPath());
  EXPECT_NE(file.find("\"" + acme + "\": {\n      \"refs\": {}\n    }"), std::string::npos) << file;
  EXPECT_NE(file.find("\"" + beta + "\": {\n      \"refs\": {}\n    }"), std::string::npos) << file;
}

// A job whose window spans several months, with vouchers on the given days.
struct SlicedJobTest : SyncerTest {
  void SetUp() override {
    SyncerTest::SetUp();
    tally_.date = "";
    // February has no voucher, so one slice in the middle of the window comes back empty.
    tally_.dated = {{"20240120", "jan1"},
                    {"20240131", "jan2"},
                    {"20240301", "mar1"},
                    {"20240331", "mar2"},
                    {"20240405", "apr1"}};
  }
  void TearDown() override {
    // The limits and the save interval are process-wide, so they are put back for the tests that
    // run after this fixture.
    tally::SetLimitsForTesting(tally::kMaxReplyBytes, tally::kDefaultTimeout);
    SetSliceSaveIntervalForTesting(kSliceSaveInterval);
  }
  config::Config SavedWindow(std::string from = "20240115", std::string to = "20240410") {
    config::CompanyJob job = Job();
    job.FromDate = std::move(from);
    job.ToDate = std::move(to);
    return Saved({Connection({job})});
  }
  // Joins the pushes in the order they arrived, refused ones included.
  std::vector<std::string> Pushed() const {
    std::vector<std::string> all;
    for (const auto& p : webhook_.pushes) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

TEST_F(SlicedJobTest, FetchesMonthBySliceOldestFirstAndAddsUp) {
  const config::Config cfg = SavedWindow();
  const JobResult r = Once(cfg).Jobs.at(0);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // The outer slices are cut to the window and the inner ones are whole months, with February
  // running to the 29th in 2024.
  EXPECT_EQ(tally_.windows, (std::vector<std::string>{"20240115-20240131", "20240201-20240229",
                                                      "20240301-20240331", "20240401-20240410"}));
  // Each slice sends its own batch even when it is far below the size limit; records of different
  // months do not share a push.
  EXPECT_EQ(webhook_.pushes,
            (std::vector<std::vector<std::string>>{{"jan1", "jan2"}, {"mar1", "mar2"}, {"apr1"}}));
  EXPECT_EQ(r.FromDate + "-" + r.ToDate, "20240115-20240410");
  EXPECT_EQ(r.Fetched, 5);
  EXPECT_EQ(r.Pushed, 5);
  const std::string log = Logged();
  const std::string key = r.Key();
  EXPECT_NE(log.find("sync[" + key + "]: slice 20240301-20240331 — fetched 2, pushed 2"),
            std::string::npos);
  EXPECT_EQ(log.find("slice 20240201-20240229"), std::string::npos) << "nothing pushed there";
  EXPECT_NE(log.find("sync[" + key +
                     "]: window 20240115-20240410 — fetched 5, already seen 0, "
                     "pushed 5"),
            std::string::npos);
  EXPECT_FALSE(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt.empty());
  EXPECT_EQ(loadSeen(cfg).Jobs.at(key)->Refs.size(), 5u);
}

TEST_F(SlicedJobTest, AFailingSliceEndsTheJobNamingItAndKeepsWhatWentBefore) {
  struct Case {
    const char* name;
    bool tally_fails;  // else the webhook refuses the March push
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"tally", true, "fetch from Tally for 20240301-20240331: Tally returned HTTP 500"},
      {"webhook", false,
       "push to Veritorn Pro for 20240301-20240331: webhook rejected the push (HTTP 500): boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same references and window, so what the first one delivered must not
    // count as seen in the second.
    std::filesystem::remove(seenPath());
    std::filesystem::remove(ledgerPath());
    webhook_.pushes.clear();
    tally_.windows.clear();
    bool failing = true;
    tally_.status_for = [&](const std::string& window) {
      return c.tally_fails && failing && window.starts_with("20240301") ? 500 : 200;
    };
    webhook_.reply = [&](const TestRequest& req) {
      if (!c.tally_fails && failing && req.body.find("mar1") != std::string::npos) {
        return TestReply{500, "boom"};
      }
      return TestReply{200, R"({"ingested":1})"};
    };
    const config::Config cfg = SavedWindow();
    const JobResult r = Once(cfg).Jobs.at(0);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.want_err);
    // April is not asked for, although it could have been fetched.
    EXPECT_EQ(tally_.windows.back(), "20240301-20240331") << "nothing after the failing slice";
    EXPECT_EQ(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt, "");
    const RefMap kept = loadSeen(cfg).Jobs.at(r.Key())->Refs;
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.contains("jan1") && kept.contains("jan2"));

    // The next pass asks for the whole window again and pushes nothing twice.
    failing = false;
    const JobResult again = Once(config::Load()).Jobs.at(0);
    ASSERT_FALSE(again.Err) << again.Err->Message();
    EXPECT_EQ(again.AlreadySeen, 2);
    std::vector<std::string> all = Pushed();
    std::ranges::sort(all);
    // The refused March push was noted by the fake, so mar1 and mar2 are listed twice. Erasing one
    // of each leaves what was delivered.
    if (!c.tally_fails) {  // the refused push
      all.erase(std::ranges::find(all, "mar1"));
      all.erase(std::ranges::find(all, "mar2"));
    }
    EXPECT_EQ(all, (std::vector<std::string>{"apr1", "jan1", "jan2", "mar1", "mar2"}));
  }
}

TEST_F(SlicedJobTest, AFarPastOrOverlongWindowIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string from, to;
    std::string want_err;
  };
  // The start is checked against 1900, then the number of slices: January 1900 to December 2026 is
  // 127 years, or 1524 months, above the limit of 1200.
  const std::vector<Case> cases = {
      {"10240101", "20241231",
       "the window starts on 10240101, before 1 January 1900 — check the job's from_date"},
      {"18991201", "19000131",
       "the window starts on 18991201, before 1 January 1900 — check the job's from_date"},
      {"19000101", "20261231",
       "the window 19000101-20261231 needs more than 1200 requests to Tally, the most one pass "
       "makes — narrow it with from_date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    tally_.windows.clear();
    const JobResult r = Once(SavedWindow(c.from, c.to)).Jobs.at(0);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.want_err);
    EXPECT_TRUE(tally_.windows.empty());
    EXPECT_EQ(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt, "");
  }
  // A window of a hundred years of months is still fetched.
  EXPECT_EQ(monthSlices("19260101", "20251231").size(), std::size_t{kMaxSlicesPerPass});
}

TEST_F(SlicedJobTest, AReportThatIgnoresTheRangeIsFetchedWholeOnce) {
  struct Case {
    const char* name;
    bool ignore_range, undated;
  };
  const std::vector<Case> cases = {
      {"records dated outside the slice", true, false},
      {"records without dates", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(seenPath());
    std::filesystem::remove(ledgerPath());
    // The log starts afresh for each case so that the check for a single line does not find the
    // previous case's line.
    std::filesystem::remove(data_.path() / "fernwick.log");
    logx::Init(data_.path() / "fernwick.log");
    webhook_.pushes.clear();
    tally_.windows.clear();
    tally_.ignore_range = c.ignore_range;
    tally_.undated = c.undated;
    const config::Config cfg = SavedWindow("20231001", "20240410");
    const JobResult r = Once(cfg).Jobs.at(0);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    // Empty months say nothing; the first with records tells.
    const std::string first = c.ignore_range ? "20231001-20231031" : "20240101-20240131";
    // When the range is ignored, the October request already returns vouchers from 2024 and gives
    // it away. When only the dates are missing, October to December are empty and prove nothing;
    // January is the first reply with records.
    std::vector<std::string> want_windows = {"20231001-20231031"};
    if (!c.ignore_range)
      want_windows = {"20231001-20231031", "20231101-20231130", "20231201-20231231",
                      "20240101-20240131"};
    want_windows.push_back("20231001-20240410");
    EXPECT_EQ(tally_.windows, want_windows);
    std::vector<std::string> all = Pushed();
    std::ranges::sort(all);
    // Whatever the telltale reply contained comes again with the whole window and still reaches
    // the webhook once.
    EXPECT_EQ(all, (std::vector<std::string>{"apr1", "jan1", "jan2", "mar1", "mar2"})) << "once";
    EXPECT_EQ(r.Pushed, 5);
    const std::string log = Logged();
    const std::string line = "sync[" + r.Key() +
                             "]: the report ignores the date range (the reply for " + first +
                             " holds records dated outside it, or none with a date) — fetching "
                             "the whole window 20231001-20240410 at once";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
    EXPECT_EQ(loadSeen(cfg).Jobs.at(r.Key())->Refs.size(), 5u);
  }
}

TEST_F(SlicedJobTest, ASliceTooLargeForOneReplyIsHalvedDownToADay) {
  tally_.padding = 900;  // about 1 KB a voucher
  // With about 1 KB a voucher, a reply of 4096 bytes has room for three or so, far fewer than
  // March holds.
  tally::SetLimitsForTesting(4096, std::chrono::milliseconds(0));
  for (int d = 1; d <= 31; ++d) {
    const std::string dd = (d < 10 ? "0" : "") + std::to_string(d);
    tally_.dated.emplace_back("202403" + dd, "day" + dd);
  }
  const config::Config cfg = SavedWindow("20240201", "20240430");
  const JobResult r = Once(cfg).Jobs.at(0);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  std::vector<std::string> all = Pushed();
  // March has the 31 added vouchers plus mar1 and mar2, and April has apr1, which makes 34. The
  // January vouchers lie before this window.
  EXPECT_EQ(all.size(), 34u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 34u) << "each once";
  EXPECT_EQ(r.Pushed, 34);
  EXPECT_EQ(r.Fetched, 34) << "cut replies count nothing";
  EXPECT_EQ(tally_.windows[1], "20240301-20240331");
  // March was cut, so its first half is asked for next; of 31 days the first half gets 16.
  EXPECT_EQ(tally_.windows[2], "20240301-20240316");
  EXPECT_EQ(tally_.windows.back(), "20240401-20240430");

  // One day alone over the cap ends the job, keeping the days before it.
  for (int i = 0; i < 6; ++i) tally_.dated.emplace_back("20240320", "big" + std::to_string(i));
  // The added vouchers put seven on 20 March, about 7 KB, which is over the cap, and a single day
  // cannot be halved. The stores are removed so that this pass starts over.
  std::filesystem::remove(seenPath());
  std::filesystem::remove(ledgerPath());
  webhook_.pushes.clear();
  const JobResult big = Once(cfg).Jobs.at(0);
  ASSERT_TRUE(big.Err);
  EXPECT_TRUE(big.Err->Message().starts_with(
      "fetch from Tally for 20240320-20240320: cannot parse Tally's XML response: the reply is "
      "larger than 4096 bytes and was cut there: "))
      << big.Err->Message();
  EXPECT_TRUE(big.Err->Is(tally::kTallyReplyCut));
  const RefMap kept = loadSeen(cfg).Jobs.at(big.Key())->Refs;
  // Halves are fetched oldest first: the 19th was delivered before the failing day, and the 21st
  // was not reached.
  EXPECT_TRUE(kept.contains("day19"));
  EXPECT_FALSE(kept.contains("day21"));
}

TEST_F(SlicedJobTest, WhatACutSliceDeliveredCountsOnceInItsHalves) {
  // A slice of eight records of 1 MiB, cut at 6 MiB: its first batch of
  // three goes out before the cut. The halves fetch those three again.
  const std::size_t mib = std::size_t{1} << 20;
  tally_.padding = mib;
  tally::SetLimitsForTesting(6 * mib, std::chrono::milliseconds(0));
  tally_.dated.clear();
  for (int d = 1; d <= 8; ++d) {
    tally_.dated.emplace_back("2024030" + std::to_string(d), "d" + std::to_string(d));
  }
  // The eight days all lie in the first half of March, so that half is over the cap as well, and
  // halving goes on until a range fits in 6 MiB.
  const JobResult r = Once(SavedWindow("20240301", "20240331")).Jobs.at(0);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  ASSERT_FALSE(webhook_.pushes.empty());
  EXPECT_EQ(webhook_.pushes.front(), (std::vector<std::string>{"d1", "d2", "d3"}))
      << "sent before the slice was cut";
  const std::vector<std::string> all = Pushed();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "each once";
  // The three records sent before the cut are fetched again with the halves. Counting them twice
  // would give 11 instead of 8.
  EXPECT_EQ(r.Pushed, 8);
  EXPECT_EQ(r.Fetched, 8);
  EXPECT_EQ(r.AlreadySeen, 0) << "delivered in this pass, not seen before it";
}

TEST_F(SlicedJobTest, DeliveredSlicesAreSavedAsThePassGoes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    std::vector<std::size_t> want_on_disk;  // references in the file at each push
  };
  // The pushes carry two, two and one records. Saving after each slice leaves 0, 2 and 4
  // references on disk when they arrive; with an hour between saves the file stays empty until the
  // pass ends.
  const std::vector<Case> cases = {
      {"every slice", std::chrono::milliseconds(0), {0, 2, 4}},
      {"not yet due", std::chrono::hours(1), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(seenPath());
    std::filesystem::remove(ledgerPath());
    SetSliceSaveIntervalForTesting(c.interval);
    const config::Config cfg = SavedWindow();
    const std::string key = cfg.TallyConnections[0].JobKey(cfg.TallyConnections[0].Jobs[0]);
    std::vector<std::size_t> on_disk;
    webhook_.reply = [&](const TestRequest&) {
      // Reads the file while the pass is waiting for this reply, so it shows what a pass
      // interrupted at this point would leave behind.
      const seenStore now = loadSeen(cfg);
      const auto entry = now.Jobs.find(key);
      on_disk.push_back(entry == now.Jobs.end() ? 0 : entry->second->Refs.size());
      return TestReply{200, R"({"ingested":1})"};
    };
    ASSERT_FALSE(Once(cfg).Jobs.at(0).Err);
    EXPECT_EQ(on_disk, c.want_on_disk);
    EXPECT_EQ(loadSeen(cfg).Jobs.at(key)->Refs.size(), 5u) << "and at the end of the pass";
  }
}

TEST(MonthSlicesTest, MonthsOldestFirstAndHalvesOfADayRange) {
  struct Case {
    std::string from, to;
    std::vector<DayRange> want;
  };
  // A window of up to 31 days stays whole even across a month's end: 15 January to 14 February is
  // 17 + 14 days. One more day and it is split at the month. Reversed or invalid dates, such as 30
  // February, come back unchanged as one range.
  const std::vector<Case> cases = {
      {"20240101", "20240131", {{"20240101", "20240131"}}},
      {"20240115", "20240214", {{"20240115", "20240214"}}},  // 31 days: one request
      {"20240115", "20240215", {{"20240115", "20240131"}, {"20240201", "20240215"}}},
      {"20231215",
       "20240301",
       {{"20231215", "20231231"},
        {"20240101", "20240131"},
        {"20240201", "20240229"},
        {"20240301", "20240301"}}},
      {"20240301", "20240101", {{"20240301", "20240101"}}},  // out of order: as given
      {"2024011", "20250101", {{"2024011", "20250101"}}},    // not a date: as given
      {"20240230", "20250101", {{"20240230", "20250101"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(monthSlices(c.from, c.to), c.want) << c.from << c.to;
  EXPECT_EQ(
      monthSlices(base::UtcDateDaysBefore(At(2023, 3, 2, 12), kFirstPassDays), "20230302").size(),
      121u);

  // With an odd number of days the first half is the longer one: 31 days become 16 and 15, and the
  // three days around the leap day become 2 and 1.
  EXPECT_EQ(halves({"20240301", "20240331"}),
            (std::vector<DayRange>{{"20240301", "20240316"}, {"20240317", "20240331"}}));
  EXPECT_EQ(halves({"20240228", "20240301"}),
            (std::vector<DayRange>{{"20240228", "20240229"}, {"20240301", "20240301"}}));
  EXPECT_EQ(halves({"20240301", "20240302"}),
            (std::vector<DayRange>{{"20240301", "20240301"}, {"20240302", "20240302"}}));
  // An empty result for a single day is what brings repeated halving to an end.
  EXPECT_TRUE(halves({"20240301", "20240301"}).empty());
  EXPECT_TRUE(halves({"zz", "1"}).empty());
}

// Daily passes of one job at a clock the test moves, over vouchers dated in
// the spring of 2026; the first pass runs on 15 June 2026.
struct LedgerPassTest : SyncerTest {
  void SetUp() override {
    SyncerTest::SetUp();
    // The clock reads the member each time it is asked, so changing `now` moves the time for later
    // passes. It holds a pointer to this fixture, which is why TearDown has to take it out again.
    SetClockForTesting([this] { return now; });
    tally_.date = "";
    // At an overlap of three days the April and May vouchers lie outside the windows of later
    // passes, so only a re-check can notice a change to them.
    tally_.dated = {{"20260402", "apr1"}, {"20260417", "apr2"}, {"20260420", "apr3"},
                    {"20260510", "may1"}, {"20260612", "jun1"}, {"20260614", "jun2"}};
  }
  void TearDown() override { SetClockForTesting({}); }

  // Loads the configuration each time so that the stamp of the previous pass applies. The recheck
  // switch is set on this copy only and is not written to the file.
  JobResult Pass() {
    config::Config cfg = config::Load();
    cfg.Recheck = recheck;
    const Result result = Once(cfg);
    EXPECT_EQ(result.At, now);
    return result.Jobs.at(0);
  }
  JobResult NextDay() {
    now += std::chrono::days(1);
    return Pass();
  }
  // Passes a day apart until one re-checks `month`; at most `most` of them.
  JobResult PassUntilRechecked(Month month, int most = 20) {
    // Each round moves the clock one day on, so the test continues at a later date than it
    // started.
    for (int i = 0; i < most; ++i) {
      JobResult r = NextDay();
      if (r.Rechecked && r.Rechecked->Month == month) return r;
    }
    // This marks the test as failed but does not stop it; the empty result returned next has no
    // Rechecked, so callers test for it before using it.
    ADD_FAILURE() << "no pass re-checked " << FormatMonth(month);
    return {};
  }
  // How often each reference reached the webhook.
  std::map<std::string, int> Sent() const {
    std::map<std::string, int> sent;
    for (const auto& push : webhook_.pushes) {
      for (const auto& ref : push) ++sent[ref];
    }
    return sent;
  }
  std::string Key() const {
    const config::Config cfg = config::Load();
    return cfg.TallyConnections[0].JobKey(cfg.TallyConnections[0].Jobs[0]);
  }

  base::Clock::time_point now = At(2026, 6, 15, 10);
  bool recheck = true;
};

TEST_F(LedgerPassTest, AnEditInTheWindowIsSentAgainOnceUnchangedRecordsNever) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> edits;  // reference -> new AMOUNT
    std::vector<std::string> want_again;       // pushed by the pass after the edit
  };
  // In the last case jun1 had no amount when first sent, so gaining one must count as a change
  // too.
  const std::vector<Case> cases = {
      {"nothing changed", {}, {}},
      {"an amount changed", {{"jun2", "-1500.00"}}, {"jun2"}},
      {"an amount added and one changed", {{"jun1", "10.00"}, {"jun2", "-1.00"}}, {"jun1", "jun2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(seenPath());
    std::filesystem::remove(ledgerPath());
    webhook_.pushes.clear();
    // The clock was moved by the previous case and has to go back, or the June vouchers would drop
    // out of the window.
    now = At(2026, 6, 15, 10);
    tally_.amounts = {{"jun2", "-1200.00"}};
    Saved({Connection({Job()})});
    ASSERT_FALSE(Pass().Err);
    ASSERT_EQ(Sent().size(), 6u);

    for (const auto& [ref, amount] : c.edits) tally_.amounts[ref] = amount;
    webhook_.pushes.clear();
    std::vector<std::string> bodies;
    webhook_.reply = [&](const TestRequest& r) {
      bodies.push_back(r.body);
      return TestReply{200, ""};
    };
    // Later the same day: both June vouchers are in the window.
    now += std::chrono::hours(1);
    // The pass on 15 June looks back to the 12th and so includes jun1. A day later the window
    // would start on the 13th and miss it.
    const JobResult edited = Pass();
    ASSERT_FALSE(edited.Err) << edited.Err->Message();
    std::vector<std::string> again;
    for (const auto& [ref, n] : Sent()) again.push_back(ref);
    // Sent() is a map, so the references come out sorted, in the same order as the expected lists.
    EXPECT_EQ(again, c.want_again);
    EXPECT_EQ(edited.Changed, std::ssize(c.want_again));
    EXPECT_EQ(edited.Pushed, std::ssize(c.want_again));
    EXPECT_EQ(edited.AlreadySeen, edited.Fetched - std::ssize(c.want_again));
    for (const auto& [ref, amount] : c.edits) {
      // Both edits travel in one push.
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_NE(bodies[0].find(R"("amount":")" + amount + R"(","date")"), std::string::npos)
          << bodies[0];
    }

    // Sent once: the passes after find it as it was sent.
    webhook_.pushes.clear();
    for (int i = 0; i < 3; ++i) {
      const JobResult later = NextDay();
      EXPECT_EQ(later.Changed, 0);
    }
    EXPECT_TRUE(webhook_.pushes.empty());
    // The handler refers to `bodies`, which ends with this iteration, so it is removed before the
    // next case runs its first pass.
    webhook_.reply = nullptr;
  }
}

TEST_F(LedgerPassTest, AFixedWindowReSendsNothingOnceTheSeenStoreForgets) {
  // A voucher every other day from 90 days before the first pass.
  tally_.dated.clear();
  for (int i = 0; i < 45; ++i) {
    // Gives days 90, 88 and so on down to 2 before the first pass, so each voucher stays inside
    // the fixed window throughout.
    const auto day = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(90 - 2 * i);
    tally_.dated.emplace_back(base::FormatDay(day), "v" + std::to_string(i));
  }
  config::CompanyJob job = Job();
  job.FromDate = base::UtcDateDaysBefore(now, 90);
  Saved({Connection({job})});

  // The seen store forgets a reference 31 days after its push; five weeks
  // of daily passes go well past that.
  for (int day = 0; day < 35; ++day) {
    const JobResult r = day == 0 ? Pass() : NextDay();
    ASSERT_FALSE(r.Err) << day << ": " << r.Err->Message();
    // The first pass sends all 45. The later ones fetch the same vouchers again and must find
    // nothing to send.
    EXPECT_EQ(r.Pushed, day == 0 ? 45 : 0) << day;
  }
  const std::map<std::string, int> sent = Sent();
  EXPECT_EQ(sent.size(), 45u);
  EXPECT_TRUE(std::ranges::all_of(sent, [](const auto& s) { return s.second == 1; }));
  // The seen store is empty by now, so the ledger is what keeps the 45 records from going out
  // again.
  EXPECT_TRUE(loadSeen(config::Load()).Jobs.at(Key())->Refs.empty()) << "pruned meanwhile";
}

TEST_F(LedgerPassTest, ARecheckFindsBackDatedChangedAndDeletedRecords) {
  Saved({Connection({Job()})});
  const JobResult first = Pass();
  ASSERT_FALSE(first.Err);
  EXPECT_FALSE(first.Rechecked) << "every month was just fetched whole";
  // The first pass reached back ten years, so a month counts as covered even if it held no
  // vouchers.
  EXPECT_TRUE(loadLedger().job(Key()).Covers(std::chrono::year(2025) / std::chrono::April));

  // In April, outside every later window: one voucher entered back-dated,
  // one edited, one deleted.
  tally_.dated.emplace_back("20260405", "apr-late");
  tally_.amounts["apr2"] = "99.00";
  std::erase(tally_.dated, std::pair<std::string, std::string>{"20260420", "apr3"});
  webhook_.pushes.clear();

  const Month april = std::chrono::year(2026) / std::chrono::April;
  const JobResult r = PassUntilRechecked(april);
  ASSERT_FALSE(r.Err);
  ASSERT_TRUE(r.Rechecked);
  EXPECT_FALSE(r.Rechecked->Err);
  EXPECT_FALSE(r.Rechecked->Baseline);
  // April now holds apr1, the edited apr2 and apr-late; apr3 is gone.
  EXPECT_EQ(r.Rechecked->Records, 3);
  EXPECT_EQ(r.BackDated, 1);
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(r.DeletedInTally, 1);
  // The back-dated and the changed record are sent. The deleted one is only reported in the log
  // and the counts.
  EXPECT_EQ(r.Pushed, 2);
  EXPECT_EQ(r.Fetched, 0) << "the window's count";
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"apr-late", 1}, {"apr2", 1}}));
  const std::string log = Logged();
  EXPECT_NE(log.find("sync[" + Key() +
                     "]: re-checked 2026-04 — 3 records, 1 back-dated, 1 changed, 1 deleted in "
                     "Tally"),
            std::string::npos);
  EXPECT_NE(log.find("sync[" + Key() +
                     "]: sent for 2026-04 and no longer in Tally (not pushed): "
                     "apr3"),
            std::string::npos);
  const Ledger ledger = loadLedger();
  const JobLedger& sent = ledger.Jobs.at(Key());
  // Dropped from the ledger once reported, so the next re-check of April does not list it as
  // deleted again.
  EXPECT_EQ(sent.Find("apr3"), nullptr);
  ASSERT_NE(sent.Find("apr-late"), nullptr);
  EXPECT_EQ(sent.Find("apr-late")->Month, april);

  // Found once: the next re-check of April finds nothing more.
  webhook_.pushes.clear();
  const JobResult again = PassUntilRechecked(april);
  EXPECT_EQ(again.BackDated + again.Changed + again.DeletedInTally, 0);
  EXPECT_TRUE(webhook_.pushes.empty());
}

TEST_F(LedgerPassTest, AnUpgradedJobResendsNothingTakesBaselinesAndCatchesLaterChanges) {
  // Synced by an older agent: the seen store holds the last 30 days' pushes
  // (April's and May's were pruned), and there is no ledger.
  config::CompanyJob job = Job();
  // A stamp from an earlier sync means the overlap window applies, so this job does not fetch its
  // whole history and no month starts out covered.
  job.LastSyncedAt = "2026-06-15T09:00:00Z";
  const config::Config cfg = Saved({Connection({job})});
  seenStore old = newSeenStore();
  for (const char* ref : {"jun1", "jun2"}) old.job(Key()).Refs.Put(ref, "20260614");
  ASSERT_TRUE(saveSeen(old));

  const JobResult first = Pass();
  ASSERT_FALSE(first.Err);
  ASSERT_TRUE(first.Rechecked);
  // With nothing in the ledger to compare against, the month's records are taken as they stand
  // instead of being reported as back-dated.
  EXPECT_TRUE(first.Rechecked->Baseline);
  // The window from 12 to 15 June holds jun1 and jun2, and both are recognised from the seen
  // store.
  EXPECT_EQ(first.AlreadySeen, 2);
  const Month april = std::chrono::year(2026) / std::chrono::April;
  const JobResult baseline = PassUntilRechecked(april);
  ASSERT_TRUE(baseline.Rechecked);
  EXPECT_TRUE(baseline.Rechecked->Baseline);
  EXPECT_EQ(baseline.Rechecked->Records, 3);
  EXPECT_NE(Logged().find("sync[" + Key() +
                          "]: re-checked 2026-04 — 3 records, kept as the baseline (nothing "
                          "pushed)"),
            std::string::npos);
  EXPECT_TRUE(webhook_.pushes.empty()) << "nothing sent again";

  // After the upgrade, every change is caught.
  tally_.amounts["apr1"] = "5.00";
  // The second re-check of April has the baseline to compare with, so the new amount shows as a
  // change and only that record is sent.
  const JobResult caught = PassUntilRechecked(april);
  EXPECT_FALSE(caught.Rechecked->Baseline);
  EXPECT_EQ(caught.Changed, 1);
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"apr1", 1}}));
}

TEST_F(LedgerPassTest, TheRecheckFollowsTheWindowOnlyWhenItSucceededAndIsOptional) {
  struct Case {
    const char* name;
    bool recheck;
    bool company_open;
    int window_status;
    std::vector<std::string> want_windows;  // asked for by the second pass
  };
  // The second pass runs on 16 June: its window starts three days back, on the 13th, and the
  // re-check takes June from the 1st up to the day of the pass. A failed window or a closed
  // company leaves the re-check out.
  const std::vector<Case> cases = {
      {"on", true, true, 200, {"20260613-20260616", "20260601-20260616"}},
      {"off", false, true, 200, {"20260613-20260616"}},
      {"window fails", true, true, 500, {"20260613-20260616"}},
      {"company not open", true, false, 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(seenPath());
    std::filesystem::remove(ledgerPath());
    now = At(2026, 6, 15, 10);
    Saved({Connection({Job()})});
    recheck = c.recheck;
    ASSERT_FALSE(Pass().Err);

    tally_.windows.clear();
    tally_.companies = {c.company_open ? "Acme" : "Other"};
    tally_.export_status = c.window_status;
    const JobResult r = NextDay();
    // Set back to the defaults because the next case begins with a first pass that must succeed.
    tally_.companies = {"Acme"};
    tally_.export_status = 200;
    EXPECT_EQ(tally_.windows, c.want_windows);
    EXPECT_EQ(r.Rechecked.has_value(), c.want_windows.size() == 2);
  }
}

TEST_F(LedgerPassTest, AFailedRecheckFailsNeitherTheJobNorItsWindowAndIsTriedAgain) {
  Saved({Connection({Job()})});
  ASSERT_FALSE(Pass().Err);
  bool failing = true;
  tally_.status_for = [&](const std::string& window) {
    // The pass asks for the overlap window 20260613-20260616 as well; matching the exact text
    // makes only the re-check fail.
    return failing && window == "20260601-20260616" ? 500 : 200;
  };
  tally_.dated.emplace_back("20260615", "jun3");  // new in the window
  const JobResult r = NextDay();
  EXPECT_FALSE(r.Err);
  ASSERT_TRUE(r.Rechecked);
  ASSERT_TRUE(r.Rechecked->Err);
  // jun3 is sent with the overlap window, before the re-check is tried.
  EXPECT_EQ(r.Pushed, 1);
  EXPECT_EQ(config::Load().TallyConnections[0].Jobs[0].LastSyncedAt, base::Rfc3339Utc(now));
  // A failed re-check does not show in the pass totals either. The extra parentheses keep the
  // macro from splitting its argument at the comma inside the braces.
  EXPECT_FALSE((Result{now, {r}}.Totals().Err));
  EXPECT_NE(Logged().find("sync[" + Key() +
                          "]: re-check of 2026-06 failed — tried again next pass: fetch from "
                          "Tally: Tally returned HTTP 500"),
            std::string::npos);

  failing = false;
  const JobResult next = NextDay();
  ASSERT_TRUE(next.Rechecked);
  EXPECT_FALSE(next.Rechecked->Err);
  // June comes up again because the failed attempt did not count as a re-check of that month.
  EXPECT_EQ(next.Rechecked->Month, std::chrono::year(2026) / std::chrono::June);
}

}  // namespace
}  // namespace fernwick::syncer
