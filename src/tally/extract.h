// Turning the element tree of a Tally reply into records and company names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

  const std::string& record_tag() const { return record_tag_; }

  struct Parts {
    std::shared_ptr<const FieldBlock> shared;  // fields every map holds; may be null
    std::vector<FieldBlock> own;               // one per map, overriding `shared`
  };
  // The maps of extractRecords in compact form.
  Parts Extract(const node& record);

 private:
  std::string_view Lower(const std::string& name);

  std::string record_tag_;
  FieldTags field_tags_;
  std::string ref_tag_;
  std::unordered_map<std::string, std::string> lower_cache_;
  std::string hash_input_;
};

// Every record of the tree under `root`: the tree-based definition that the
// streaming fetch must match.
std::vector<Record> assembleRecords(const node& root, std::string_view record_tag,
                                    const FieldTags& field_tags, std::string_view ref_tag);

}  // namespace fernwick::tally
