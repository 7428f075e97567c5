#include "syncer/ref_map.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace fernwick::syncer {
namespace {

// Below this, dead text is not worth a rewrite.
constexpr std::size_t kCompactAtLeast = std::size_t{64} * 1024;

// A new block holds a quarter of what is stored already, within these
// bounds, so a small map stays small and a large one wastes little.
constexpr std::size_t kMinBlock = std::size_t{4} * 1024;
constexpr std::size_t kMaxBlock = std::size_t{1024} * 1024;

}  // namespace

RefMap::RefMap(std::initializer_list<value_type> pairs) {
  for (const auto& [ref, day] : pairs) Append(ref, day);
  Settle();
}

RefMap::RefMap(const RefMap& other) : settled_(other.settled_) {
  // The live texts, in one block.
  if (const std::size_t live = other.stored_ - other.garbage_; live > 0) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(live));
    free_ = blocks_.back().get();
    room_ = live;
  }
  entries_.reserve(other.entries_.size());
  for (const Entry& e : other.entries_) entries_.push_back(Store(Ref(e), DayOf(e)));
}

RefMap& RefMap::operator=(const RefMap& other) {
  if (this != &other) *this = RefMap(other);
  return *this;
}

RefMap::RefMap(RefMap&& other) noexcept
    : blocks_(std::exchange(other.blocks_, {})),
      free_(std::exchange(other.free_, nullptr)),
      room_(std::exchange(other.room_, 0)),
      stored_(std::exchange(other.stored_, 0)),
      garbage_(std::exchange(other.garbage_, 0)),
      entries_(std::exchange(other.entries_, {})),
      settled_(std::exchange(other.settled_, true)) {}

RefMap& RefMap::operator=(RefMap&& other) noexcept {
  if (this != &other) {
    // The room left belongs to the blocks it is in: it goes with them.
    blocks_ = std::exchange(other.blocks_, {});
    free_ = std::exchange(other.free_, nullptr);
    room_ = std::exchange(other.room_, 0);
    stored_ = std::exchange(other.stored_, 0);
    garbage_ = std::exchange(other.garbage_, 0);
    entries_ = std::exchange(other.entries_, {});
    settled_ = std::exchange(other.settled_, true);
  }
  return *this;
}

void RefMap::clear() {
  blocks_.clear();
  free_ = nullptr;
  room_ = stored_ = garbage_ = 0;
  entries_.clear();
  settled_ = true;
}

std::size_t RefMap::LowerBound(std::string_view ref) const {
  const auto it = std::partition_point(entries_.begin(), entries_.end(),
                                       [&](const Entry& e) { return Ref(e) < ref; });
  return static_cast<std::size_t>(it - entries_.begin());
}

std::size_t RefMap::LowerBoundFrom(std::string_view ref, std::size_t from) const {
  // Steps that double from `from` bound the search first: in a run of
  // references in order, each near the one before it or past the last
  // entry costs a few comparisons instead of a search of the whole map.
  std::size_t below = from;  // every entry before it sorts below `ref`
  std::size_t bound = from;  // the entry to look at next
  for (std::size_t step = 1; bound < entries_.size() && Ref(entries_[bound]) < ref; step *= 2) {
    below = bound + 1;
    bound = below + step;
  }
  const auto at = [&](std::size_t i) {
    return entries_.begin() + static_cast<std::ptrdiff_t>(std::min(i, entries_.size()));
  };
  const auto it =
      std::partition_point(at(below), at(bound), [&](const Entry& e) { return Ref(e) < ref; });
  return static_cast<std::size_t>(it - entries_.begin());
}

std::size_t RefMap::Find(std::string_view ref) const {
  const std::size_t i = LowerBound(ref);
  return i < entries_.size() && Ref(entries_[i]) == ref ? i : entries_.size();
}

std::optional<std::string_view> RefMap::Day(std::string_view ref) const {
  const std::size_t i = Find(ref);
  if (i == entries_.size()) return std::nullopt;
  return DayOf(entries_[i]);
}

RefMap::Entry RefMap::Store(std::string_view ref, std::string_view day) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (ref.size() > kMax || day.size() > kMax) throw std::length_error("reference too long");
  const std::size_t size = ref.size() + day.size();
  if (size > room_) {
    // What is left of the last block stays unused.
    garbage_ += room_;
    stored_ += room_;
    const std::size_t block = std::max(size, std::clamp(stored_ / 4, kMinBlock, kMaxBlock));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    free_ = blocks_.back().get();
    room_ = block;
  }
  const Entry e{free_, static_cast<std::uint32_t>(ref.size()),
                static_cast<std::uint32_t>(day.size())};
  std::ranges::copy(ref, free_);
  std::ranges::copy(day, free_ + ref.size());
  free_ += size;
  room_ -= size;
  stored_ += size;
  return e;
}

void RefMap::SetDay(Entry& e, std::string_view day) {
  if (day.size() == e.day_size) {
    std::ranges::copy(day, e.text + e.ref_size);
    return;
  }
  garbage_ += e.ref_size + e.day_size;
  // The old text stays where it is until a rewrite, so `day` may be a view of it.
  e = Store(Ref(e), day);
}

void RefMap::Put(std::string_view ref, std::string_view day) {
  const std::size_t i = LowerBound(ref);
  if (i < entries_.size() && Ref(entries_[i]) == ref) {
    SetDay(entries_[i], day);
    MaybeCompact();
    return;
  }
  const Entry e = Store(ref, day);
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), e);
}

void RefMap::PutAll(std::span<const std::string> refs, std::string_view day) {
  std::vector<std::string_view> sorted(refs.begin(), refs.end());
  // A batch's references often come in order already.
  if (!std::ranges::is_sorted(sorted)) std::ranges::sort(sorted);
  const auto repeats = std::ranges::unique(sorted);
  sorted.erase(repeats.begin(), repeats.end());

  std::vector<Placed> added;
  std::size_t from = 0;  // every reference before it sorts below the next one
  for (const std::string_view ref : sorted) {
    from = LowerBoundFrom(ref, from);
    if (from != entries_.size() && Ref(entries_[from]) == ref) {
      SetDay(entries_[from], day);
    } else {
      added.push_back({from, Store(ref, day)});
    }
  }
  InsertSorted(std::move(added));
  MaybeCompact();
}

void RefMap::Merge(const RefMap& other, Keep keep) {
  if (&other == this) return;
  std::vector<Placed> added;
  std::size_t from = 0;
  for (const auto [ref, day] : other) {
    from = LowerBoundFrom(ref, from);
    if (from == entries_.size() || Ref(entries_[from]) != ref) {
      added.push_back({from, Store(ref, day)});
    } else if (keep == Keep::kTheirs || (keep == Keep::kLaterDay && DayOf(entries_[from]) < day)) {
      SetDay(entries_[from], day);
    }
  }
  InsertSorted(std::move(added));
  MaybeCompact();
}

void RefMap::InsertSorted(std::vector<Placed> added) {
  if (added.empty()) return;
  // From the back, so each entry moves once.
  std::size_t ours = entries_.size();
  entries_.resize(ours + added.size());
  auto at = [&](std::size_t i) { return entries_.begin() + static_cast<std::ptrdiff_t>(i); };
  std::size_t to = entries_.size();
  for (auto placed = added.rbegin(); placed != added.rend(); ++placed) {
    // What follows it moves up past every entry added after it.
    std::move_backward(at(placed->at), at(ours), at(to));
    to -= ours - placed->at;
    ours = placed->at;
    entries_[--to] = placed->entry;
  }
}

bool RefMap::Erase(std::string_view ref) {
  const std::size_t i = Find(ref);
  if (i == entries_.size()) return false;
  garbage_ += entries_[i].ref_size + entries_[i].day_size;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  MaybeCompact();
  return true;
}

void RefMap::EraseIf(const std::function<bool(std::string_view ref, std::string_view day)>& drop) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (!drop(Ref(e), DayOf(e))) return false;
    garbage_ += e.ref_size + e.day_size;
    return true;
  });
  MaybeCompact();
}

void RefMap::Append(std::string_view ref, std::string_view day) {
  if (settled_ && !entries_.empty()) {
    const std::string_view last = Ref(entries_.back());
    if (last == ref) return SetDay(entries_.back(), day);
    settled_ = last < ref;
  }
  entries_.push_back(Store(ref, day));
}

void RefMap::Settle() {
  if (settled_) return MaybeCompact();
  std::ranges::stable_sort(entries_,
                           [&](const Entry& a, const Entry& b) { return Ref(a) < Ref(b); });
  std::size_t kept = 0;
  for (const Entry& e : entries_) {
    if (kept > 0 && Ref(entries_[kept - 1]) == Ref(e)) {
      // The later of two equal references wins.
      garbage_ += entries_[kept - 1].ref_size + entries_[kept - 1].day_size;
      entries_[kept - 1] = e;
    } else {
      entries_[kept++] = e;
    }
  }
  entries_.resize(kept);
  settled_ = true;
  MaybeCompact();
}

void RefMap::MaybeCompact() {
  if (entries_.empty()) {
    clear();
    return;
  }
  if (garbage_ < kCompactAtLeast || garbage_ * 2 < stored_) return;
  RefMap compact(*this);
  *this = std::move(compact);
}

bool RefMap::operator==(const RefMap& other) const { return std::ranges::equal(*this, other); }

}  // namespace fernwick::syncer
