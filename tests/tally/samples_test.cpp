// Real Tally replies collected from the field, run through the same
// cleaning, streaming parse and record assembly as a fetch.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tally/extract.h"
#include "tally/sanitize.h"
#include "tally/xml_reader.h"
#include "testing/temp_dir.h"

namespace fernwick::tally {
namespace {

// Cleans and parses `reply` as FetchRecords does, in pieces of random size.
base::Result<std::vector<Record>> StreamRecords(std::string_view reply, std::mt19937& rng) {
  RecordAssembler assembler("VOUCHER", {}, "VOUCHERKEY");
  std::vector<Record> records;
  XmlReader xml("VOUCHER", [&](FlatSubtrees& flat) {
    assembler.AddFlat(flat, records);
    flat.Clear();
  });
  StreamingSanitizer sanitizer;
  std::string cleaned;
  std::uniform_int_distribution<size_t> piece(1, 8192);
  for (size_t pos = 0; pos < reply.size();) {
    const size_t n = std::min(piece(rng), reply.size() - pos);
    cleaned.clear();
    sanitizer.Feed(reply.substr(pos, n), cleaned);
    if (auto st = xml.Feed(cleaned); !st) return base::Fail(st.error());
    pos += n;
  }
  cleaned.clear();
  sanitizer.Finish(cleaned);
  if (auto st = xml.Feed(cleaned); !st) return base::Fail(st.error());
  if (auto st = xml.Finish(); !st) return base::Fail(st.error());
  assembler.AddFlat(xml.Flat(), records);
  return records;
}

// The replies live beside the source tree, in ../shared/tally-samples/; a
// clone without that folder skips these tests and says why.
class RealReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::is_directory(testing::TallySamplesDir())) {
      GTEST_SKIP() << "the real Tally replies are not here (" << testing::TallySamplesDir().string()
                   << " is absent): skipped";
    }
  }
};

TEST_F(RealReplies, CleanParseAndAssemble) {
  struct Case {
    const char* file;
    int records;  // -1: the reply does not parse
    bool keyed;   // references come from VOUCHERKEY rather than a digest
  };
  const Case cases[] = {
      {"01_voucher_register_http_reply.xml", 1, true},
      {"02_daybook_http_reply_export_data_header.xml", 4, true},
      {"03_daybook_reply_importdata_accounting_vouchers.xml", 26, true},
      {"04_daybook_export_11_purchase_vouchers_multi_ledger.xml", 42, true},
      {"05_daybook_export_with_masters_udf_raw_0x05.xml", 4, true},
      {"06_daybook_export_15_invoices_udf_raw_0x05.xml", 15, true},
      // UTF-16 is not read: after cleaning, its byte-order mark is text before the root.
      {"07_daybook_file_export_utf16le_bom.xml", -1, false},
      {"09_unknown_request_reply.xml", 0, false},
      {"10_import_reply_exception_empty_lineerror.xml", 0, false},
      {"11_non_voucher_form_dump_utf8_bom.xml", 0, false},
      {"12_tallyconnector_tdl_envelope_voucher_direct.xml", 56, false},
  };
  std::mt19937 rng(20241214);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string reply = testing::ReadFileForTest(testing::TallySamplesDir() / c.file);
    ASSERT_FALSE(reply.empty()) << "sample missing";

    auto streamed = StreamRecords(reply, rng);
    auto tree = ParseXmlTree(sanitizeTallyXML(reply));
    if (c.records < 0) {
      EXPECT_FALSE(streamed);
      EXPECT_FALSE(tree);
      continue;
    }
    ASSERT_TRUE(streamed) << streamed.error().Message();
    ASSERT_TRUE(tree) << tree.error().Message();
    const std::vector<Record> want = assembleRecords(*tree, "VOUCHER", {}, "VOUCHERKEY");
    EXPECT_EQ(*streamed, want);
    EXPECT_EQ(static_cast<int>(streamed->size()), c.records);
    for (const Record& r : *streamed) {
      EXPECT_EQ(r.ExternalRef().starts_with("hash:"), !c.keyed) << r.ExternalRef();
      // Nothing XML forbids survives cleaning, and no field holds markup.
      for (FieldView f : r.Fields()) {
        EXPECT_EQ(f.value.find('\x05'), std::string_view::npos) << f.name;
        EXPECT_EQ(f.value.find('\x04'), std::string_view::npos) << f.name;
      }
    }
  }
}

TEST_F(RealReplies, ReferencesAreStableAndDistinctWithinAVoucher) {
  const std::string reply = testing::ReadFileForTest(
      testing::TallySamplesDir() / "12_tallyconnector_tdl_envelope_voucher_direct.xml");
  std::mt19937 rng(1);
  auto first = StreamRecords(reply, rng);
  auto second = StreamRecords(reply, rng);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), second->size());
  for (size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*first)[i].ExternalRef(), (*second)[i].ExternalRef());
    EXPECT_TRUE((*first)[i].ExternalRef().starts_with("hash:"));
    EXPECT_NE((*first)[i].ExternalRef().find('#'), std::string::npos);
  }
}

TEST_F(RealReplies, CompanyNameFromACollectionReply) {
  const std::string reply = testing::ReadFileForTest(testing::TallySamplesDir() /
                                                     "08_list_of_ledgers_collection_reply.xml");
  auto tree = ParseXmlTree(sanitizeTallyXML(reply));
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_FALSE(extractCompanyNames(*tree).empty());
}

}  // namespace
}  // namespace fernwick::tally
