/*
 * Checks how parsed voucher XML becomes flat records. Most tests sanitize and parse a short
 * document, pass the tree to the extraction functions and compare fields and references; others
 * build nodes by hand, for trees the reader would refuse or for text it should not touch first.
 * Together they fix which of several same-named values wins, how a record gets its reference, when
 * an amount is split into debit and credit, and that a very deep tree can be searched and freed.
 */
#include "tally/extract.h"

#include <gtest/gtest.h>

#include <random>

#include "tally/sanitize.h"
#include "tally/xml_reader.h"

namespace fernwick::tally {
namespace {

node Parse(std::string_view xml) {
  auto root = ParseXmlTree(sanitizeTallyXML(xml));
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().Message());
  // A failed parse is recorded and gives an empty node, so the caller goes on and its own checks
  // fail too instead of reading a missing value.
  return root ? std::move(*root) : node{};
}

std::vector<Record> Assemble(std::string_view xml, const FieldTags& tags = {},
                             std::string_view record_tag = "VOUCHER") {
  return assembleRecords(Parse(xml), record_tag, tags, "VOUCHERKEY");
}

// One voucher with three ledger entries, each there for a rule: a nested AMOUNT that must not
// count as the entry's own, a list tag in lower case with two AMOUNTs, and an amount of zero. The
// key has blanks around it that the references must not show.
constexpr std::string_view kThreeEntries = R"(<ENVELOPE xmlns:UDF="TallyUDF"><VOUCHER>
  <DATE>20240401</DATE>
  <VOUCHERKEY> K1 </VOUCHERKEY>
  <LEDGERNAME>Voucher level</LEDGERNAME>
  <UDF:NARRATION>Paid &amp; done</UDF:NARRATION>
  <INVENTORYENTRIES.LIST>own text<X>1</X></INVENTORYENTRIES.LIST>
  <ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-1500</AMOUNT>
    <BILLALLOCATIONS.LIST><AMOUNT>-1500</AMOUNT></BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>
  <allledgerentries.list><AMOUNT>250.5</AMOUNT><AMOUNT>9</AMOUNT></allledgerentries.list>
  <ALLLEDGERENTRIES.LIST><AMOUNT>0</AMOUNT></ALLLEDGERENTRIES.LIST>
</VOUCHER></ENVELOPE>)";

TEST(AssembleRecords, OneRecordPerLedgerEntryWithNumberedReferences) {
  const std::vector<Record> records = Assemble(kThreeEntries);
  ASSERT_EQ(records.size(), 3u);
  const char* refs[] = {"K1#1", "K1#2", "K1#3"};
  // The sign picks the side and is then dropped: -1500 is a debit of 1500.00, while 250.5 and 0
  // are credits. The other side reads as empty text.
  const char* debit[] = {"1500.00", "", ""};
  const char* credit[] = {"", "250.50", "0.00"};
  for (int i = 0; i < 3; ++i) {
    const Record& r = records[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.ExternalRef(), refs[i]);
    EXPECT_EQ(r.Get("debitamount"), debit[i]) << i;
    EXPECT_EQ(r.Get("creditamount"), credit[i]) << i;
    EXPECT_EQ(r.Get("date"), "20240401");
    EXPECT_EQ(r.Get("narration"), "Paid & done");     // prefixed name compared by local name
    EXPECT_EQ(r.Get("ledgername"), "Voucher level");  // voucher level wins over the entry
    EXPECT_EQ(r.Get("inventoryentries.list"), "own text");
    // A list with child elements is split into records and does not become a field itself.
    EXPECT_FALSE(r.Has("allledgerentries.list"));
  }
  EXPECT_EQ(records[1].Get("amount"), "250.5");  // the first of two entry AMOUNTs wins
}

TEST(AssembleRecords, HashReferenceWhenKeyMissingOrBlank) {
  const std::string a = "<R><VOUCHER><VOUCHERKEY> </VOUCHERKEY><DATE>1</DATE></VOUCHER></R>";
  const std::string b = "<R><VOUCHER><DATE>1</DATE><VOUCHERKEY/></VOUCHER></R>";
  const std::string changed = "<R><VOUCHER><VOUCHERKEY/><DATE>2</DATE></VOUCHER></R>";
  const std::string ra = Assemble(a).at(0).ExternalRef();
  EXPECT_EQ(ra.substr(0, 5), "hash:");
  // Five characters for the prefix and 16 for the digest.
  EXPECT_EQ(ra.size(), 21u);
  // The two vouchers differ in the order of their fields and in a blank against an empty key.
  // Neither may change the reference, or the same voucher would look new on the next fetch.
  EXPECT_EQ(ra, Assemble(b).at(0).ExternalRef());
  EXPECT_NE(ra, Assemble(changed).at(0).ExternalRef());
  // The digest is over name NUL value NUL for each field in name order.
  FieldMap fields = {{"date", "1"}, {"voucherkey", ""}};
  // The empty key takes part in the digest as a field with an empty value, so it has to be in the
  // map.
  EXPECT_EQ(externalRefFor(fields, "VOUCHERKEY", Parse(a).Children.at(0)), ra);
}

TEST(AssembleRecords, StructuralCases) {
  struct C {
    const char* name;
    std::string xml;
    std::vector<std::string> refs;
  };
  // The references show the order as well: a record inside another comes after it and before the
  // next sibling. The record tag is compared with case, unlike the ledger entry tag.
  const C cases[] = {
      {"nested record follows its ancestor",
       "<R><VOUCHER><VOUCHERKEY>out</VOUCHERKEY><X><VOUCHER><VOUCHERKEY>in</VOUCHERKEY></VOUCHER>"
       "</X></VOUCHER><VOUCHER><VOUCHERKEY>next</VOUCHERKEY></VOUCHER></R>",
       {"out", "in", "next"}},
      {"root is a record", "<VOUCHER><VOUCHERKEY>root</VOUCHERKEY></VOUCHER>", {"root"}},
      {"no record elements", "<ENVELOPE><LINEERROR>Could not find</LINEERROR></ENVELOPE>", {}},
      {"record tag matched with case", "<R><voucher><VOUCHERKEY>x</VOUCHERKEY></voucher></R>", {}},
      {"empty list item is a field",
       "<R><VOUCHER><VOUCHERKEY>k</VOUCHERKEY><ALLLEDGERENTRIES.LIST> t </ALLLEDGERENTRIES.LIST>"
       "</VOUCHER></R>",
       {"k"}},
  };
  for (const C& c : cases) {
    std::vector<std::string> got;
    for (const Record& r : Assemble(c.xml)) got.push_back(r.ExternalRef());
    EXPECT_EQ(got, c.refs) << c.name;
  }
  // Picks the last row by its position, so the table cannot be reordered without changing this
  // index. A list element without children is kept as a field with trimmed text, and the reference
  // gets no number.
  const Record field = Assemble(cases[4].xml).at(0);
  EXPECT_EQ(field.Get("allledgerentries.list"), "t");
}

TEST(AssembleRecords, ARecordReadsTheSameWhateverCameBeforeIt) {
  // Records of a few fields from a small set of names, so that neighbours
  // often hold as many fields, the same ones in another order, or names
  // equal once lower-cased; some repeat a name. Read in one go, they must
  // give what each gives read alone.
  const char* names[] = {"DATE", "date", "AMOUNT", "NAME", "B", "A"};
  // The fixed seed makes a failure repeat on the same standard library.
  std::mt19937 rnd(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rnd);
  };
  auto fields = [&](std::string& xml, int value) {
    // The count is drawn once, before the loop, and is 2 or 3. Names may repeat within one
    // element.
    for (std::size_t f = 0, count = 2 + pick(2); f < count; ++f) {
      const char* name = names[pick(std::size(names))];
      xml += std::string("<") + name + ">" + std::to_string(value++) + "</" + name + ">";
    }
  };
  std::string all = "<R>";
  std::vector<Record> apart;
  for (int v = 0; v < 400; ++v) {
    std::string voucher = "<VOUCHER>";
    // Values start at 10 * v, so voucher 3 uses 30 to 32 and its entries 35 to 37. No two vouchers
    // share a value, and one carried over from a neighbour would show.
    fields(voucher, 10 * v);
    for (std::size_t e = 0, entries = pick(3); e < entries; ++e) {
      voucher += "<ALLLEDGERENTRIES.LIST>";
      fields(voucher, 10 * v + 5);
      voucher += "</ALLLEDGERENTRIES.LIST>";
    }
    voucher += "</VOUCHER>";
    all += voucher;
    // Each voucher is also read alone in a root of its own; one voucher may give several records,
    // which are added in order.
    for (Record& r : Assemble("<R>" + voucher + "</R>")) apart.push_back(std::move(r));
  }
  const std::vector<Record> together = Assemble(all + "</R>");
  // Fatal, because the loop indexes both vectors by the same position.
  ASSERT_EQ(together.size(), apart.size());
  for (std::size_t i = 0; i < apart.size(); ++i) {
    EXPECT_EQ(together[i], apart[i])
        << i << ": " << MarshalJSON(together[i]) << " against " << MarshalJSON(apart[i]);
  }
}

TEST(ExtractRecords, VoucherLevelRules) {
  // At voucher level the later AMOUNT, -2, replaces 1; in a ledger entry the first one wins.
  // Without entries there is one map, and it gets no debit or credit field.
  const node v = Parse(
      "<VOUCHER><AMOUNT>1</AMOUNT><AMOUNT>-2</AMOUNT><DATE>x</DATE>"
      "<PARTYLEDGERNAME>P</PARTYLEDGERNAME></VOUCHER>");
  const std::vector<FieldMap> maps = extractRecords(v, {});
  ASSERT_EQ(maps.size(), 1u);
  // Later same-named child wins; no split without ledger entries.
  EXPECT_EQ(maps[0], (FieldMap{{"amount", "-2"}, {"date", "x"}, {"partyledgername", "P"}}));
}

TEST(ExtractRecords, FieldTagsGiveExactlyTheMappedFields) {
  const node v = Parse(
      "<VOUCHER><VOUCHERNUMBER> 7 </VOUCHERNUMBER><vouchernumber>lower</vouchernumber>"
      "<ALLLEDGERENTRIES.LIST><AMOUNT>1</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>");
  // With field tags the output names keep their case and the tags are matched with case, so
  // "lower" is not taken. A tag that is not found still gives an empty field, and the entry's
  // amount adds nothing.
  EXPECT_EQ(extractRecords(v, {{"voucher_no", "VOUCHERNUMBER"}, {"Missing", "NOPE"}}),
            (std::vector<FieldMap>{{{"Missing", ""}, {"voucher_no", "7"}}}));
}

TEST(AddDebitCreditSplit, AmountsAndRounding) {
  struct C {
    std::string amount;
    const char* debit;  // nullptr: no split
    const char* credit;
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12 and
  // 0.38. 1.005 is stored slightly below its written value and gives 1.00. A value too small for a
  // double counts as zero, one too large gives no split, and text that is not wholly a decimal
  // number, even with a leading blank, is left alone.
  const C cases[] = {
      {"-1500", "1500.00", ""},
      {"250.5", "", "250.50"},
      {"0", "", "0.00"},
      {"-0", "", "0.00"},
      {"0.125", "", "0.12"},
      {"0.375", "", "0.38"},
      {"1234.5", "", "1234.50"},
      {"1.005", "", "1.00"},
      {"+3e2", "", "300.00"},
      {".5", "", "0.50"},
      {"-1e-400", "", "0.00"},
      {"1,500.00", nullptr, nullptr},
      {"1500 Dr", nullptr, nullptr},
      {"inf", nullptr, nullptr},
      {"NaN", nullptr, nullptr},
      {"0x10", nullptr, nullptr},
      {"1e400", nullptr, nullptr},
      {"", nullptr, nullptr},
      {" 5", nullptr, nullptr},
  };
  for (const C& c : cases) {
    FieldMap m = {{"amount", c.amount}};
    addDebitCreditSplit(m);
    if (c.debit == nullptr) {
      // No split means that neither field is added, not that both are empty.
      EXPECT_EQ(m.size(), 1u) << c.amount;
      continue;
    }
    EXPECT_EQ(m["debitamount"], c.debit) << c.amount;
    EXPECT_EQ(m["creditamount"], c.credit) << c.amount;
    EXPECT_EQ(m["amount"], c.amount);
  }
}

TEST(ExtractCompanyNames, Fallbacks) {
  struct C {
    const char* xml;
    std::vector<std::string> want;
  };
  // A COMPANY gives its NAME or, without one, its own text. Where there is no COMPANY, NAME
  // elements anywhere are used. Blank names are skipped and repeated ones are listed once, in
  // order of first appearance.
  const C cases[] = {
      {"<E><COMPANY><NAME>A &amp; B</NAME></COMPANY><COMPANY><NAME>C</NAME></COMPANY>"
       "<COMPANY><NAME>A &amp; B</NAME></COMPANY><COMPANY> Own </COMPANY></E>",
       {"A & B", "C", "Own"}},
      {"<E><X><NAME>n1</NAME><NAME> </NAME><NAME>n2</NAME><NAME>n1</NAME></X></E>", {"n1", "n2"}},
      {"<E><DATA/></E>", {}},
  };
  for (const C& c : cases) EXPECT_EQ(extractCompanyNames(Parse(c.xml)), c.want) << c.xml;
}

// A tree far deeper than any reply may be (the reader refuses those) is
// still searched and freed without running out of stack.
TEST(Node, DeepTreesAreWalkedAndFreedWithoutRecursion) {
  constexpr int kLevels = 200'000;
  node root;
  root.XMLName.Local = "E";
  // The pointer stays valid because each Children vector gets just one element on the way down, so
  // none is moved after its address is taken.
  node* innermost = &root;
  for (int i = 0; i < kLevels; ++i) {
    innermost = &innermost->Children.emplace_back();
    innermost->XMLName.Local = i % 2 == 0 ? "X" : "Y";
  }
  node& company = innermost->Children.emplace_back();
  company.XMLName.Local = "COMPANY";
  node& voucher = company.Children.emplace_back();
  voucher.XMLName.Local = "VOUCHER";
  voucher.Children.emplace_back().XMLName.Local = "VOUCHERKEY";
  voucher.Children.back().Content = " k ";
  // This append may move the elements of company.Children and leave the voucher reference
  // dangling, so the voucher is filled in before it.
  company.Children.emplace_back().XMLName.Local = "NAME";
  company.Children.back().Content = "Deep Co";

  // Even steps are named X, so half of the 200,000 levels match, each inside the one before.
  EXPECT_EQ(findAll(root, "X").size(), static_cast<std::size_t>(kLevels / 2));
  const std::vector<Record> records = assembleRecords(root, "VOUCHER", {}, "VOUCHERKEY");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ExternalRef(), "k");
  EXPECT_EQ(extractCompanyNames(root), std::vector<std::string>{"Deep Co"});

  node moved = std::move(root);
  // The old tree is released level by level here; a destructor that called itself for each child
  // would need 200,000 stack frames.
  moved = node{};  // frees the deep tree through move assignment
  EXPECT_TRUE(moved.Children.empty());
}

TEST(Node, TrimUsesUnicodeWhiteSpace) {
  auto childText = [](std::string content) {
    node parent;
    node& child = parent.Children.emplace_back();
    child.XMLName.Local = "N";
    child.Content = std::move(content);
    return findChildText(parent, "N");
  };
  // Trims a no-break space, a tab, an ideographic space and a next-line character, which take two,
  // one, three and two bytes. Trimming by single bytes would miss them or cut one apart.
  EXPECT_EQ(childText("\xC2\xA0\t x \xE3\x80\x80\xC2\x85"), "x");
  EXPECT_EQ(childText("\v\f"), "");
  EXPECT_EQ(splitName("UDF:NARRATION").Local, "NARRATION");
  EXPECT_EQ(splitName("UDF:NARRATION").Space, "UDF");
  // A colon in first place has no prefix before it, so the name stays whole.
  EXPECT_EQ(splitName(":X").Local, ":X");
}

}  // namespace
}  // namespace fernwick::tally
