// tally-sim changes its books between passes the way an accountant does.
#include "changes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "server.h"
#include "tally/client.h"

namespace fernwick::tallysim {
namespace {

// One BookChanges takes the whole table in order, so rows build on each other: the second insert
// expects 1001 because the first took 1000. An empty reply can stand for a refusal because an edit
// or delete that works answers "{}", never nothing.
TEST(TallySimChangesTest, ControlRequestsAreCheckedAndApplied) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"edit", R"({"action":"edit","company":"X","date":"20240401","index":1})", "{}"},
      {"insert", R"({"action":"insert","company":"X","date":"20240301"})", R"({"index":1000})"},
      {"second insert that day", R"({"action":"insert","company":"X","date":"20240301"})",
       R"({"index":1001})"},
      {"delete", R"({"action":"delete","company":"X","date":"20240401","index":0})", "{}"},
      {"no company: the export's without one", R"({"action":"edit","date":"20240401","index":0})",
       "{}"},
      {"not JSON", "action=edit", ""},
      {"not an object", "[]", ""},
      {"no action", R"({"date":"20240401","index":0})", ""},
      {"unknown action", R"({"action":"rename","date":"20240401","index":0})", ""},
      {"bad date", R"({"action":"edit","date":"2024-04-01","index":0})", ""},
      {"impossible date", R"({"action":"insert","date":"20240231"})", ""},
      {"no index", R"({"action":"delete","date":"20240401"})", ""},
      {"negative index", R"({"action":"edit","date":"20240401","index":-1})", ""},
      {"index as text", R"({"action":"edit","date":"20240401","index":"1"})", ""},
  };
  BookChanges changes;
  for (const Case& c : cases) {
    auto got = changes.Apply(c.body);
    if (c.reply.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.reply) << c.name;
    }
  }
  using V = BookChanges::Voucher;
  // Day is given how many vouchers the day starts with and returns what is left. Of 0, 1 and 2,
  // the delete took away 0, and the edit made the second number of voucher 1 a 1.
  EXPECT_EQ(changes.Day("X", "20240401", 3), (std::vector<V>{{1, 1}, {2, 0}}));
  // Inserted vouchers follow the day's own and count from 1000, whatever the day's size, so 0 is
  // followed by 1000 and 1001.
  EXPECT_EQ(changes.Day("X", "20240301", 1), (std::vector<V>{{0, 0}, {1000, 0}, {1001, 0}}));
  // Requests without a company are kept under the empty name. The accepted edit shows; the refused
  // rows for the same date left nothing behind.
  EXPECT_EQ(changes.Day("", "20240401", 2), (std::vector<V>{{0, 1}, {1, 0}}));
  // Changes belong to one company: Y shares the date with X and stays untouched.
  EXPECT_EQ(changes.Day("Y", "20240401", 2), (std::vector<V>{{0, 0}, {1, 0}}));
}

// Through the server: a fetch after each change shows it, as the agent
// would see it in its next pass.
TEST(TallySimChangesTest, FetchesAfterAChangeShowIt) {
  SimOptions options;
  options.generator.vouchers_per_day = 3;
  SimServer server(options);
  auto port = server.Start(0);
  ASSERT_TRUE(port) << port.error().Message();

  auto fetch = [&] {
    tally::FetchRequest r;
    r.Host = "127.0.0.1";
    r.Port = *port;
    r.CompanyName = "X";
    r.ReportName = "Voucher Register";
    r.FromDate = "20240401";
    r.ToDate = "20240402";
    auto records = tally::FetchRecords(std::move(r));
    // EXPECT, because a fatal assertion needs a function that returns void. A failed fetch is
    // recorded and gives an empty map.
    EXPECT_TRUE(records) << records.error().Message();
    std::map<std::string, std::string> by_ref;  // reference -> JSON form
    for (const tally::Record& rec : records.value_or(std::vector<tally::Record>{})) {
      by_ref[rec.ExternalRef()] = tally::MarshalJSON(rec);
    }
    return by_ref;
  };
  auto change = [&](const std::string& body) {
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(*port) + "/sim/change";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto reply = platform::SendHttpBuffered(request, 4096);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply.value_or(platform::HttpReply{});
  };

  const auto before = fetch();
  // An empty map would let the loops below pass without comparing anything.
  ASSERT_FALSE(before.empty());

  // An edit keeps every reference and changes some records' content.
  ASSERT_EQ(change(R"({"action":"edit","company":"X","date":"20240401","index":0})").status, 200);
  const auto edited = fetch();
  // Equal sizes, with every old reference found below, mean that the two sets of references are
  // the same.
  ASSERT_EQ(edited.size(), before.size());
  int changed = 0;
  for (const auto& [ref, json] : before) {
    ASSERT_TRUE(edited.contains(ref)) << ref;
    changed += edited.at(ref) != json;
  }
  EXPECT_GE(changed, 2);  // the voucher's ledger entries, party and one more

  // A voucher entered today with a date inside the window: new references.
  const auto inserted = change(R"({"action":"insert","company":"X","date":"20240402"})");
  ASSERT_EQ(inserted.status, 200);
  EXPECT_EQ(inserted.body, R"({"index":1000})");
  const auto grown = fetch();
  EXPECT_GT(grown.size(), edited.size());
  // The older map is walked, as the newer one holds more; at() throws if an old reference has
  // gone.
  for (const auto& [ref, json] : edited) EXPECT_EQ(grown.at(ref), json);

  // A deletion: its references are gone, the rest stays as it was.
  ASSERT_EQ(change(R"({"action":"delete","company":"X","date":"20240401","index":0})").status, 200);
  const auto shrunk = fetch();
  EXPECT_LT(shrunk.size(), grown.size());
  // Now the newer map is walked, since grown still holds the deleted references.
  for (const auto& [ref, json] : shrunk) EXPECT_EQ(grown.at(ref), json);

  EXPECT_EQ(change(R"({"action":"edit"})").status, 400);
}

}  // namespace
}  // namespace fernwick::tallysim
