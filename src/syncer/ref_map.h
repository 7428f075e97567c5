// One job's delivered references with the day each was pushed, in
// ascending byte order of the reference: the seen store's working form.
//
// A pass holds every reference pushed in the last 30 days, and a first pass
// over ten busy years records some hundred and fifty thousand at once. So
// the texts lie end to end in a few large blocks, which never move, and the
// order is an array of small entries pointing into them: 16 bytes a
// reference beyond its text, where a tree of strings takes well over a
// hundred. Lookups are binary searches; whole runs go in by one merge
// (PutAll, Merge).
//
//   RefMap refs;
//   refs.PutAll(delivered, "20260314");
//   if (refs.contains(ref)) ...
//   for (auto [ref, day] : refs) ...
//
// Not thread-safe; views handed out stay valid until the map next changes.
// A view into the map may be passed back to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernwick::syncer {

class RefMap {
  struct Entry {
    char* text = nullptr;  // the reference, its day right after it
    std::uint32_t ref_size = 0;
    std::uint32_t day_size = 0;
  };

 public:
  // A reference and its day, viewing into the map.
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RefMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const { return map_->At(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return {map_, i_++}; }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class RefMap;
    const_iterator(const RefMap* map, std::size_t i) : map_(map), i_(i) {}
    const RefMap* map_ = nullptr;
    std::size_t i_ = 0;
  };

  RefMap() = default;
  RefMap(const RefMap& other);
  RefMap& operator=(const RefMap& other);
  // The map moved from is left empty.
  RefMap(RefMap&& other) noexcept;
  RefMap& operator=(RefMap&& other) noexcept;
  ~RefMap() = default;
  // The pairs in any order; of a reference given twice, the later day stays.
  RefMap(std::initializer_list<value_type> pairs);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  void clear();

  bool contains(std::string_view ref) const { return Find(ref) != entries_.size(); }
  // The day of `ref`; nullopt when it is not held.
  std::optional<std::string_view> Day(std::string_view ref) const;

  // Holds `ref` with `day` from now on, adding it when missing. Costs a
  // move of the entries after it; for many at once use PutAll.
  void Put(std::string_view ref, std::string_view day);
  // Holds every reference of `refs` (any order, repeats allowed) with `day`.
  void PutAll(std::span<const std::string> refs, std::string_view day);
  // Forgets `ref`; gives whether it was held.
  bool Erase(std::string_view ref);
  // Forgets every reference for which `drop(ref, day)` is true.
  void EraseIf(const std::function<bool(std::string_view ref, std::string_view day)>& drop);

  // What to keep of a reference both maps hold.
  enum class Keep {
    kOurs,      // this map's day
    kTheirs,    // the other map's day
    kLaterDay,  // the day that sorts last, byte by byte
  };
  // Takes in every reference of `other` missing here; for one held by both,
  // `keep` decides the day.
  void Merge(const RefMap& other, Keep keep);

  // For a reader of a large store: adds `ref` without keeping the order,
  // at no more than the cost of copying its text. Until Settle() is called,
  // nothing but Append and Settle may be used.
  void Append(std::string_view ref, std::string_view day);
  // Puts what Append added in order; of a reference appended twice, the
  // later day stays.
  void Settle();

  bool operator==(const RefMap& other) const;

 private:
  static std::string_view Ref(const Entry& e) { return {e.text, e.ref_size}; }
  static std::string_view DayOf(const Entry& e) { return {e.text + e.ref_size, e.day_size}; }
  value_type At(std::size_t i) const { return {Ref(entries_[i]), DayOf(entries_[i])}; }
  // The index of `ref`, or size() when it is not held.
  std::size_t Find(std::string_view ref) const;
  // The first index whose reference is not below `ref`.
  std::size_t LowerBound(std::string_view ref) const;
  // The same, for a caller who knows every entry before `from` sorts below it.
  std::size_t LowerBoundFrom(std::string_view ref, std::size_t from) const;
  // Copies a reference and its day into the blocks.
  Entry Store(std::string_view ref, std::string_view day);
  void SetDay(Entry& e, std::string_view day);
  // An entry to go in before the one at index `at` of entries_.
  struct Placed {
    std::size_t at = 0;
    Entry entry;
  };
  // Inserts `added` (sorted, none held yet, each `at` found by the caller's
  // search) with no further comparison: entries_ moves in whole runs.
  void InsertSorted(std::vector<Placed> added);
  // Copies the texts into fresh blocks once most of what the blocks hold is
  // dead; views handed out before are then invalid.
  void MaybeCompact();

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the room left in the last block
  std::size_t room_ = 0;
  std::size_t stored_ = 0;   // bytes of every text stored, dead or alive
  std::size_t garbage_ = 0;  // of those, the bytes no entry points to
  std::vector<Entry> entries_;
  bool settled_ = true;  // entries_ is in order, without repeats
};

}  // namespace fernwick::syncer
