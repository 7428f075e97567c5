// Turning the element tree of a Tally reply into records and company names.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tally/flat_subtrees.h"
#include "tally/node.h"
#include "tally/record.h"

namespace fernwick::tally {

using FieldMap = std::map<std::string, std::string>;
// Output field name -> element name.
using FieldTags = std::map<std::string, std::string>;

// The field maps of one record element (at least one). Without field tags,
// each direct child becomes a field named by its lower-cased local name, and
// a voucher with ALLLEDGERENTRIES.LIST entries gives one map per entry (the
// voucher's fields win over the entry's, debit and credit added). With field
// tags, one map of output name -> findChildText of the element name.
std::vector<FieldMap> extractRecords(const node& record, const FieldTags& field_tags);

// Adds "debitamount" and "creditamount" derived from a numeric "amount"; does
// nothing when "amount" is missing, empty or not a decimal number.
void addDebitCreditSplit(FieldMap& fields);

// The record's reference: the trimmed text of its `ref_tag` child, or else
// "hash:" and the first 16 hex digits of SHA-256 over the sorted fields.
std::string externalRefFor(const FieldMap& fields, std::string_view ref_tag, const node& record);

// The distinct company names of a List of Companies reply, in reply order.
std::vector<std::string> extractCompanyNames(const node& root);

// Builds records from record elements, one element (or one subtree holding
// record elements) at a time, in the compact form of Record. Keeps a cache
// of lower-cased element names between calls.
class RecordAssembler {
 public:
  RecordAssembler(std::string record_tag, FieldTags field_tags, std::string ref_tag);

  // Appends the records of every record element under `subtree` (itself
  // included), in pre-order, to `out`.
  void AddSubtree(const node& subtree, std::vector<Record>& out);
  // Appends the records of the one record element `record` to `out`.
  void AddRecordElement(const node& record, std::vector<Record>& out);
  // Appends the records of every record element in `flat`, in document
  // order, as AddSubtree gives them for each of its subtrees, without
  // building the trees.
  void AddFlat(const FlatSubtrees& flat, std::vector<Record>& out);

  const std::string& record_tag() const { return record_tag_; }

  struct Parts {
    std::shared_ptr<const FieldBlock> shared;  // fields every map holds; may be null
    std::vector<FieldBlock> own;               // one per map, overriding `shared`
  };
  // The maps of extractRecords in compact form.
  Parts Extract(const node& record);

 private:
  // A record element as extraction reads it: the local name and direct text
  // (untrimmed) of each child and, for a ledger-entry list, of each of its
  // children. Views into a tree, or into a batch of flat subtrees.
  struct View {
    struct Element {
      std::string_view local;
      std::string_view content;
    };
    struct Child {
      Element element;
      bool entries = false;              // a ledger-entry list (isListItem)
      std::size_t first = 0, count = 0;  // its children, in `grandchildren`
    };
    std::vector<Child> children;
    std::vector<Element> grandchildren;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A field's name and text.
  using NamedText = std::pair<std::string_view, std::string_view>;
  // How SortByName ordered a list of names. The records of one reply
  // mostly repeat a few shapes (a voucher with or without some element, a
  // party's entry and the others), so an order is worked out once and then
  // only recognised.
  struct NameOrder {
    std::vector<std::string_view> names;  // the list as it came
    std::vector<std::size_t> picks;       // which of its entries, in order
  };
  // The orders of the last few lists of one kind.
  struct NameOrders {
    std::array<NameOrder, 4> known;
    std::size_t next = 0;  // the one to replace
  };

  // The field name of an element name: a view into lower_cache_, which
  // never moves or changes what it holds.
  std::string_view Lower(std::string_view name);
  // Sorts `fields` by name; among fields of the same name keeps the first
  // or the last. Every name must be a view Lower gave: the same views then
  // mean the same names, in an order `orders` may know.
  void SortByName(std::vector<NamedText>& fields, bool keep_last, NameOrders& orders);
  // Fills view_ with the record element `record`.
  void ViewOf(const node& record);
  // Fills view_ with the record element whose start is event `at` of
  // `flat`; ends_ holds where each element of `flat` ends.
  void ViewOf(const FlatSubtrees& flat, std::size_t at);
  // The direct text of the element starting at event `at`: a view into
  // `flat`, or, when it comes in pieces, into scratch_.
  std::string_view DirectText(const FlatSubtrees& flat, std::size_t at);
  // findChildText of the view.
  static std::string ChildText(const View& record, std::string_view local);
  Parts ExtractView(const View& record);
  void AddView(const View& record, std::vector<Record>& out);

  std::string record_tag_;
  FieldTags field_tags_;
  std::string ref_tag_;
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> lower_cache_;
  std::string hash_input_;
  NameOrders record_orders_, entry_orders_;
  std::vector<NamedText> sorted_;
  View view_;
  std::vector<std::size_t> ends_;  // of a flat batch: each start's end event
  std::vector<std::size_t> open_;  // the starts not yet ended, while finding ends_
  std::string scratch_;
};

// Every record of the tree under `root`: the tree-based definition that the
// streaming fetch must match.
std::vector<Record> assembleRecords(const node& root, std::string_view record_tag,
                                    const FieldTags& field_tags, std::string_view ref_tag);

}  // namespace fernwick::tally
