// One record taken from a Tally reply: a flat set of named text fields plus
// the external reference that identifies it across exports.
//
// Records are kept compact because a large export yields hundreds of
// thousands of them: the fields live in packed byte blocks rather than a
// node-based map, and the fields that every entry of one voucher shares are
// stored once and shared by that voucher's records.
//
//   Record r({{"amount", "-10"}, {"date", "20240401"}}, "abc#1");
//   r.Get("date")        -> "20240401"
//   for (auto [name, value] : r.Fields()) ...   // ascending byte order
//   MarshalJSON(r)       -> {"amount":"-10","date":"20240401","external_ref":"abc#1"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fernwick::tally {

// A name/value pair viewed inside a record; valid while the record lives.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// An immutable list of name/value pairs with unique names in ascending byte
// order, packed into one byte string.
class FieldBlock {
 public:
  FieldBlock() = default;
  // REQUIRES: `fields` is already in ascending byte order of names, without
  // repeats (as a std::map gives them).
  static FieldBlock FromSorted(const std::map<std::string, std::string>& fields);

  class Builder;

  class Iterator {
   public:
    using value_type = FieldView;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    FieldView operator*() const { return current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const { return pos_ == other.pos_; }

   private:
    friend class FieldBlock;
    Iterator(std::string_view bytes, std::size_t pos);
    void Load();

    std::string_view bytes_;
    std::size_t pos_ = 0;   // start of the current entry
    std::size_t next_ = 0;  // start of the entry after it
    FieldView current_;
  };

  Iterator begin() const { return Iterator(bytes_, 0); }
  Iterator end() const { return Iterator(bytes_, bytes_.size()); }
  bool empty() const { return bytes_.empty(); }

  std::optional<std::string_view> Get(std::string_view name) const;
  // Bytes held, for memory accounting.
  std::size_t ByteSize() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

// Builds a FieldBlock from pairs appended in ascending byte order of names.
class FieldBlock::Builder {
 public:
  Builder() = default;
  // Room for entries taking `bytes` in all (the sum of their EntryBytes),
  // so that the block is written in one allocation.
  explicit Builder(std::size_t bytes) { bytes_.reserve(bytes); }

  // The bytes one entry takes in a block.
  static std::size_t EntryBytes(std::string_view name, std::string_view value);

  // REQUIRES: `name` sorts after every name appended before.
  void Append(std::string_view name, std::string_view value);
  FieldBlock Finish() &&;

 private:
  std::string bytes_;
};

class Record {
 public:
  Record() = default;
  // A record holding `fields` and the reference `external_ref`.
  Record(const std::map<std::string, std::string>& fields, std::string external_ref);
  // A record whose fields are `shared` overlaid by `own`: where both hold a
  // name, the value in `own` counts. `shared` may be null.
  Record(std::shared_ptr<const FieldBlock> shared, FieldBlock own, std::string external_ref);

  const std::string& ExternalRef() const { return external_ref_; }

  // The fields shared with other records (may be null) and the record's own,
  // which win over shared ones of the same name.
  const std::shared_ptr<const FieldBlock>& SharedFields() const { return shared_; }
  const FieldBlock& OwnFields() const { return own_; }

  // The text of field `name`, or nullopt when the record has no such field.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  // Iterates the fields in ascending byte order of their names.
  class FieldIterator {
   public:
    using value_type = FieldView;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    FieldIterator() = default;
    FieldView operator*() const;
    FieldIterator& operator++();
    FieldIterator operator++(int) {
      FieldIterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const FieldIterator& other) const {
      return shared_ == other.shared_ && own_ == other.own_;
    }

   private:
    friend class Record;
    FieldIterator(FieldBlock::Iterator shared, FieldBlock::Iterator shared_end,
                  FieldBlock::Iterator own, FieldBlock::Iterator own_end);
    void SkipShadowed();

    FieldBlock::Iterator shared_, shared_end_, own_, own_end_;
  };

  struct FieldRange {
    FieldIterator first, last;
    FieldIterator begin() const { return first; }
    FieldIterator end() const { return last; }
  };
  FieldRange Fields() const;

  std::size_t FieldCount() const;
  // A copy of the fields as an ordinary map.
  std::map<std::string, std::string> ToMap() const;

  // Bytes held by this record alone (its shared block not counted).
  std::size_t OwnByteSize() const { return own_.ByteSize() + external_ref_.size(); }

  // Same fields with the same texts and the same reference.
  friend bool operator==(const Record& a, const Record& b);

 private:
  static const FieldBlock& Empty();
  const FieldBlock& SharedBlock() const { return shared_ ? *shared_ : Empty(); }

  std::shared_ptr<const FieldBlock> shared_;
  FieldBlock own_;
  std::string external_ref_;
};

// Appends the record's one JSON form: a compact object of every field plus
// "external_ref" (which replaces a field of that name), members in ascending
// byte order, every value a string, escaped HTML-safe.
void AppendJSON(std::string& out, const Record& record);
std::string MarshalJSON(const Record& record);

// The members of that JSON form in their order: calls `fn(name, value)` for
// each of `fields` (FieldViews in ascending byte order of names) with
// "external_ref" = `ref` in its place, instead of a field of that name.
template <class Fields, class Fn>
void ForEachMember(const Fields& fields, std::string_view ref, Fn&& fn) {
  constexpr std::string_view kRefName = "external_ref";
  bool ref_written = false;
  for (FieldView f : fields) {
    if (!ref_written && f.name >= kRefName) {
      fn(kRefName, ref);
      ref_written = true;
      if (f.name == kRefName) continue;
    }
    fn(f.name, f.value);
  }
  if (!ref_written) fn(kRefName, ref);
}

}  // namespace fernwick::tally
