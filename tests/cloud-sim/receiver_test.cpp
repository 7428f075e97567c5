// cloud-sim takes only the pushes the agent can send.
#include "receiver.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "testing/temp_dir.h"

namespace fernwick::cloudsim {
namespace {

// Pushes `body`, correctly signed, to a store kept in memory.
Intake::Outcome Push(std::string_view body, bool check_form) {
  auto store = Store::Open({});
  EXPECT_TRUE(store.has_value());
  auto intake = (*store)->BeginIntake("src", "secret", check_form);
  EXPECT_TRUE(intake.has_value());
  (*intake)->Feed(body);
  platform::HmacSha256 mac("secret");
  mac.Update(body);
  return (*intake)->Finish(platform::HexLower(mac.Final()));
}

TEST(CloudSimReceiverTest, OnlyTheExactFormIsTaken) {
  struct Case {
    const char* name;
    std::string body;
    bool stored;
  };
  const Case cases[] = {
      {"the agent's form",
       R"([{"a":"\u003cx\u0026y\u003e","external_ref":"k1"},{"external_ref":"k2"}])", true},
      {"empty array", "[]", true},
      {"spaces between tokens", R"([{"a":"1","external_ref":"k1"}, {"external_ref":"k2"}])", false},
      {"spaces inside a record", R"([{"a": "1","external_ref":"k1"}])", false},
      {"unsorted keys", R"([{"external_ref":"k1","a":"1"}])", false},
      {"raw markup characters", R"([{"a":"<&>","external_ref":"k1"}])", false},
      {"a repeated key", R"([{"a":"1","a":"2","external_ref":"k1"}])", false},
      {"a line feed after the array", "[{\"external_ref\":\"k1\"}]\n", false},
      {"an escape the agent does not write", R"([{"a":"\u0041","external_ref":"k1"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Intake::Outcome got = Push(c.body, /*check_form=*/true);
    EXPECT_EQ(got.verdict == Intake::Verdict::kStored, c.stored) << got.problem;
    if (!c.stored) {
      EXPECT_EQ(got.verdict, Intake::Verdict::kMalformed);
    }
    // The benchmark mode checks the signature and the array's shape only.
    EXPECT_EQ(Push(c.body, /*check_form=*/false).verdict, Intake::Verdict::kStored);
  }
}

// The benchmark mode reads strings at speed but still refuses what is not
// JSON, however the body is cut into pieces; it keeps nothing and counts
// every record of an accepted push as ingested.
TEST(CloudSimReceiverTest, BenchModeChecksStringsWhateverThePieces) {
  struct Case {
    std::string name;
    std::string body;
    std::uint64_t records;  // 0: refused
  };
  const Case cases[] = {
      {"escaped quotes and a trailing backslash",
       R"([{"a":"say \"hi\" \\","external_ref":"k\"1"},{"external_ref":"k2"}])", 2},
      {"long plain texts", R"([{"a":")" + std::string(100, 'x') + R"(","external_ref":"k1"}])", 1},
      {"a control character early", "[{\"a\":\"x\x01y\",\"external_ref\":\"k1\"}]", 0},
      {"a control character past the first eight bytes",
       "[{\"a\":\"0123456789\nabc\",\"external_ref\":\"k1\"}]", 0},
      {"an unterminated text", R"([{"a":"open,"external_ref":"k1"}])", 0},
      {"an escape at the very end", R"([{"external_ref":"k1\)", 0},
  };
  // Texts are read sixteen bytes at a time: what ends a run counts wherever
  // it falls in a block.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'x'), after(40 - at, 'y');
    const std::string where = " at " + std::to_string(at);
    all.push_back({"a control character" + where,
                   "[{\"a\":\"" + before + "\x1f" + after + "\",\"external_ref\":\"k1\"}]", 0});
    all.push_back({"an escaped quote" + where,
                   "[{\"a\":\"" + before + "\\\"" + after + "\",\"external_ref\":\"k1\"}]", 1});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      auto store = Store::Open({});
      ASSERT_TRUE(store.has_value());
      auto intake = (*store)->BeginIntake("src", "secret", /*check_form=*/false, /*keep=*/false);
      ASSERT_TRUE(intake.has_value());
      for (std::size_t at = 0; at < c.body.size(); at += piece) {
        (*intake)->Feed(std::string_view(c.body).substr(at, piece));
      }
      platform::HmacSha256 mac("secret");
      mac.Update(c.body);
      const Intake::Outcome got = (*intake)->Finish(platform::HexLower(mac.Final()));
      if (c.records == 0) {
        EXPECT_EQ(got.verdict, Intake::Verdict::kMalformed);
        continue;
      }
      EXPECT_EQ(got.verdict, Intake::Verdict::kStored) << got.problem;
      EXPECT_EQ(got.ingested(), c.records);
    }
  }
}

// Pushes `body` to `store`, signed with `secret` (the source's is "secret").
Intake::Outcome PushTo(Store& store, std::string_view body, std::string_view secret = "secret") {
  auto intake = store.BeginIntake("src", "secret");
  EXPECT_TRUE(intake.has_value());
  (*intake)->Feed(body);
  platform::HmacSha256 mac(secret);
  mac.Update(body);
  return (*intake)->Finish(platform::HexLower(mac.Final()));
}

// A record pushed again with other content is a new version that replaces
// the one held, counted as a revision; pushed again as it was, it is
// nothing new. The file keeps both versions, the later one counting.
TEST(CloudSimReceiverTest, KeepsTheLatestVersionAndCountsRevisions) {
  testing::TempDir dir;
  const auto path = dir.path() / "store.jsonl";
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().Message();
  struct Step {
    const char* name;
    std::string body;
    std::string secret;
    std::uint64_t fresh, revised;
    bool stored;
  };
  const Step steps[] = {
      {"first push", R"([{"a":"1","external_ref":"k1"},{"a":"1","external_ref":"k2"}])", "secret",
       2, 0, true},
      {"the same again", R"([{"a":"1","external_ref":"k1"}])", "secret", 0, 0, true},
      {"an edit refused", R"([{"a":"2","external_ref":"k1"}])", "wrong", 0, 0, false},
      {"an edit", R"([{"a":"2","external_ref":"k1"}])", "secret", 0, 1, true},
      {"edited twice in one push, and a new one",
       R"([{"a":"3","external_ref":"k2"},{"a":"4","external_ref":"k2"},{"external_ref":"k3"}])",
       "secret", 1, 2, true},
      {"an edit back refused", R"([{"a":"1","external_ref":"k2"}])", "wrong", 0, 0, false},
      {"the latest again", R"([{"a":"4","external_ref":"k2"}])", "secret", 0, 0, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Intake::Outcome got = PushTo(**store, s.body, s.secret);
    EXPECT_EQ(got.verdict == Intake::Verdict::kStored, s.stored) << got.problem;
    if (!s.stored) continue;
    EXPECT_EQ(got.fresh, s.fresh);
    EXPECT_EQ(got.revised, s.revised);
    EXPECT_EQ(got.ingested(), s.fresh + s.revised);
  }
  const Totals live = (*store)->Snapshot();
  EXPECT_EQ(live.records_stored, 3u);
  EXPECT_EQ(live.revisions, 3u);
  EXPECT_EQ(live.records_received, 8u);

  // Opened again, the file gives the same references and revisions.
  store->reset();
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Snapshot().records_stored, 3u);
  EXPECT_EQ((*again)->Snapshot().revisions, 3u);
  EXPECT_EQ(PushTo(**again, R"([{"a":"4","external_ref":"k2"}])").ingested(), 0u);
  EXPECT_EQ(PushTo(**again, R"([{"a":"1","external_ref":"k2"}])").revised, 1u);
}

}  // namespace
}  // namespace fernwick::cloudsim
