/*
 * Pins down how a record is written as JSON and read back by field, and what the report presets
 * offer. Exact expected text fixes the JSON; a record built from a shared block and its own fields
 * shows how the two are merged; the last test covers the preset list and lookup by name. The tests
 * share no state.
 */
#include "tally/record.h"

#include <gtest/gtest.h>

#include "tally/catalog.h"

namespace fernwick::tally {
namespace {

TEST(MarshalJSON, SortedCompactHtmlSafe) {
  struct C {
    std::map<std::string, std::string> fields;
    std::string ref;
    std::string want;
  };
  // A field named external_ref gives way to the record's own reference, so the third case writes
  // "ref" and drops "field". Keys sort by byte: in the last case '_' (0x5F) puts external_ref_x
  // before external_rex ('x' is 0x78).
  const C cases[] = {
      {{{"b", "2"}, {"a", "<x>"}}, "k", R"({"a":"\u003cx\u003e","b":"2","external_ref":"k"})"},
      {{}, "r", R"({"external_ref":"r"})"},
      {{{"external_ref", "field"}, {"z", ""}}, "ref", R"({"external_ref":"ref","z":""})"},
      {{{"f", "a&b\"\\\n\x01\xE2\x80\xA8\xFF"}},
       "k",
       R"({"external_ref":"k","f":"a\u0026b\"\\\n\u0001\u2028\ufffd"})"},
      {{{"external_rex", "1"}, {"external_ref_x", "2"}},
       "k",
       R"({"external_ref":"k","external_ref_x":"2","external_rex":"1"})"},
  };
  for (const C& c : cases) EXPECT_EQ(MarshalJSON(Record(c.fields, c.ref)), c.want);
}

TEST(Record, SharedFieldsOverlaidByOwn) {
  auto shared = std::make_shared<const FieldBlock>(
      FieldBlock::FromSorted({{"a", "shared"}, {"c", "shared"}, {"e", "shared"}}));
  const Record r(shared, FieldBlock::FromSorted({{"b", "own"}, {"c", "own"}, {"f", "own"}}), "k");
  const std::map<std::string, std::string> want = {
      {"a", "shared"}, {"b", "own"}, {"c", "own"}, {"e", "shared"}, {"f", "own"}};
  EXPECT_EQ(r.ToMap(), want);
  // Three shared and three own names overlap in "c", so 3 + 3 - 1 = 5.
  EXPECT_EQ(r.FieldCount(), 5u);
  EXPECT_EQ(r.Get("c"), "own");
  EXPECT_EQ(r.Get("e"), "shared");
  EXPECT_EQ(r.Get("d"), std::nullopt);
  // Equality looks at the merged fields and the reference, not at how the fields were split
  // between blocks.
  EXPECT_EQ(r, Record(want, "k"));
  EXPECT_NE(r, Record(want, "other"));
  // Long texts need multi-byte lengths.
  const std::string big(70000, 'x');
  EXPECT_EQ(Record({{"big", big}}, "k").Get("big"), big);
}

TEST(ReportCatalog, OneVerifiedEntryAndExactLookup) {
  std::vector<ReportPreset> first = ReportCatalog();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Name, "Voucher Register");
  EXPECT_EQ(first[0].RecordTag, "VOUCHER");
  EXPECT_EQ(first[0].ExternalRefTag, "VOUCHERKEY");
  EXPECT_TRUE(first[0].Verified);
  EXPECT_EQ(first[0].Notes,
            "The only report this agent has ever been tested against on a real Tally instance. "
            "VOUCHERKEY (not the more obvious VOUCHERNUMBER) was confirmed live to be present on "
            "every record and to map 1:1 with real distinct vouchers \u2014 see "
            "the external_ref_tag of a job in config.json, described in the README, for why "
            "VOUCHERNUMBER alone would collide across voucher types.");
  // Editing a returned list must not reach later callers.
  first[0].Name = "edited";
  EXPECT_EQ(ReportCatalog()[0].Name, "Voucher Register");

  EXPECT_TRUE(FindReportPreset("Voucher Register").second);
  // Case and trailing spaces count in the lookup, and a miss gives a default-built preset beside
  // false.
  for (const char* miss : {"voucher register", "VOUCHER REGISTER", "Voucher Register ", ""}) {
    auto [preset, found] = FindReportPreset(miss);
    EXPECT_FALSE(found) << miss;
    EXPECT_EQ(preset, ReportPreset{});
  }
}

}  // namespace
}  // namespace fernwick::tally
