// The simple lower-case mapping, over every code point, and its use for
// field names.
#include "tally/lower.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "tally/extract.h"
#include "tally/xml_reader.h"

namespace fernwick::tally {
namespace {

struct Pair {
  char32_t upper, lower;
};

constexpr Pair kPairs[] = {
#include "lower_pairs.inc"
};

TEST(LowerRuneTest, EveryCodePointMapsAsTheUnicodeDataSays) {
  std::unordered_map<char32_t, char32_t> want;
  for (const Pair& p : kPairs) want.emplace(p.upper, p.lower);
  ASSERT_EQ(want.size(), std::size(kPairs));
  int wrong = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const auto it = want.find(r);
    const char32_t expected = it == want.end() ? r : it->second;
    if (LowerRune(r) != expected && ++wrong <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(r) << " gives U+"
                    << static_cast<unsigned>(LowerRune(r)) << ", want U+"
                    << static_cast<unsigned>(expected);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Element names in any script give lower-case field names, and the derived
// references are made from those names.
TEST(LowerRuneTest, FieldNamesAndDerivedReferences) {
  auto root = ParseXmlTree(
      "<R><VOUCHER><\xc4\xb0"
      "D>1</\xc4\xb0"
      "D><\xce\x86X>2</\xce\x86X><\xe1\xb8\x80Y>3</\xe1\xb8\x80Y>"
      "<\xd1\xa0Z>4</\xd1\xa0Z></VOUCHER></R>");
  ASSERT_TRUE(root) << root.error().Message();
  const std::vector<Record> got = assembleRecords(*root, "VOUCHER", {}, "VOUCHERKEY");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Get("id"), "1");             // U+0130 gives i, not a dotless i
  EXPECT_EQ(got[0].Get("\xce\xacx"), "2");      // U+0386 gives U+03AC
  EXPECT_EQ(got[0].Get("\xe1\xb8\x81y"), "3");  // U+1E00 gives U+1E01
  EXPECT_EQ(got[0].Get("\xd1\xa1z"), "4");      // U+0460 gives U+0461
  auto lower = ParseXmlTree(
      "<R><VOUCHER><id>1</id><\xce\xacx>2</\xce\xacx><\xe1\xb8\x81y>3</\xe1\xb8\x81y>"
      "<\xd1\xa1z>4</\xd1\xa1z></VOUCHER></R>");
  ASSERT_TRUE(lower);
  EXPECT_EQ(got[0].ExternalRef(),
            assembleRecords(*lower, "VOUCHER", {}, "VOUCHERKEY").at(0).ExternalRef());
}

}  // namespace
}  // namespace fernwick::tally
