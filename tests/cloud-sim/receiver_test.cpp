// cloud-sim takes only the pushes the agent can send.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "receiver.h"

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

}  // namespace
}  // namespace fernwick::cloudsim
