#include "tally/record_encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fernwick::tally {
namespace {

// Random runs of records sharing blocks, against AppendJSON record by record.
// Names cluster around "external_ref" and shared and own names overlap, so
// that every order of the two lists and the reference occurs; values need
// escaping now and then.
TEST(RecordEncoder, WritesWhatAppendJSONWrites) {
  std::mt19937 rng(7);
  const std::vector<std::string> names = {"a",
                                          "amount",
                                          "date",
                                          "external_re",
                                          "external_ref",
                                          "external_ref_",
                                          "external_rex",
                                          "guid",
                                          "narration",
                                          "z\xC3\xA9",
                                          "<b>"};
  const std::vector<std::string> values = {"",
                                           "1",
                                           "-18651.75",
                                           "Gupta <Wholesale>",
                                           "a\"\\\n\x01",
                                           "\xE2\x80\xA8",
                                           "\xFF",
                                           std::string(300, 'x')};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto fields = [&] {
    std::map<std::string, std::string> out;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) out[pick(names)] = pick(values);
    return out;
  };

  RecordEncoder encoder;
  std::vector<std::shared_ptr<const FieldBlock>> blocks = {nullptr};
  std::string got = "leading text stays";
  for (int i = 0; i < 3000; ++i) {
    if (rng() % 8 == 0) {
      blocks.push_back(std::make_shared<const FieldBlock>(FieldBlock::FromSorted(fields())));
    }
    // Mostly the newest block, as a fetch gives them; now and then an older
    // one, or none.
    const auto& shared = rng() % 5 == 0 ? blocks[rng() % blocks.size()] : blocks.back();
    const Record record(shared, FieldBlock::FromSorted(fields()), pick(values));
    std::string want = got;
    AppendJSON(want, record);
    encoder.Append(got, record);
    ASSERT_EQ(got, want) << "record " << i;
    if (got.size() > 100000) got.resize(18);
  }
}

// The cache is known by the block, not by its address: a block freed and
// another made in its place is encoded afresh.
TEST(RecordEncoder, ABlockInTheAddressOfAFreedOneIsEncodedAfresh) {
  RecordEncoder encoder;
  for (const char* value : {"first", "second", "third"}) {
    auto shared = std::make_shared<const FieldBlock>(FieldBlock::FromSorted({{"v", value}}));
    const Record record(std::move(shared), FieldBlock(), "k");
    std::string got;
    encoder.Append(got, record);
    EXPECT_EQ(got, MarshalJSON(record));
  }
}

}  // namespace
}  // namespace fernwick::tally
