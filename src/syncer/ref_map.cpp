#include "syncer/ref_map.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace fernwick::syncer {
namespace {

// Below this, dead text is not worth a rewrite.
constexpr std::size_t kCompactAtLeast = 64 * 1024;

}  // namespace

RefMap::RefMap(std::initializer_list<value_type> pairs) {
  for (const auto& [ref, day] : pairs) Append(ref, day);
  Settle();
}

void RefMap::clear() {
  text_.clear();
  entries_.clear();
  garbage_ = 0;
  settled_ = true;
}

std::size_t RefMap::LowerBound(std::string_view ref) const {
  const auto it = std::partition_point(entries_.begin(), entries_.end(),
                                       [&](const Entry& e) { return Ref(e) < ref; });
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
  // A text of this map (a day being replaced keeps its reference) must be
  // copied out before the buffer may move.
  const auto inside = [this](std::string_view s) {
    const std::less<const char*> before;
    return !s.empty() && !before(s.data(), text_.data()) &&
           before(s.data(), text_.data() + text_.size());
  };
  if (inside(ref) || inside(day)) {
    const std::string copy = std::string(ref) + std::string(day);
    return Store(std::string_view(copy).substr(0, ref.size()),
                 std::string_view(copy).substr(ref.size()));
  }
  const Entry e{text_.size(), static_cast<std::uint32_t>(ref.size()),
                static_cast<std::uint32_t>(day.size())};
  text_.append(ref);
  text_.append(day);
  return e;
}

void RefMap::SetDay(Entry& e, std::string_view day) {
  if (day.size() == e.day_size) {
    std::copy(day.begin(), day.end(),
              text_.begin() + static_cast<std::ptrdiff_t>(e.at + e.ref_size));
    return;
  }
  garbage_ += e.ref_size + e.day_size;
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
  std::ranges::sort(sorted);
  const auto repeats = std::ranges::unique(sorted);
  sorted.erase(repeats.begin(), repeats.end());

  std::vector<Entry> added;
  std::size_t from = 0;  // every reference before it sorts below the next one
  for (const std::string_view ref : sorted) {
    const auto it =
        std::partition_point(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end(),
                             [&](const Entry& e) { return Ref(e) < ref; });
    from = static_cast<std::size_t>(it - entries_.begin());
    if (it != entries_.end() && Ref(*it) == ref) {
      SetDay(*it, day);
    } else {
      added.push_back(Store(ref, day));
    }
  }
  InsertSorted(std::move(added));
  MaybeCompact();
}

void RefMap::Merge(const RefMap& other, Keep keep) {
  if (&other == this) return;
  std::vector<Entry> added;
  std::size_t from = 0;
  for (const auto [ref, day] : other) {
    const auto it =
        std::partition_point(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end(),
                             [&](const Entry& e) { return Ref(e) < ref; });
    from = static_cast<std::size_t>(it - entries_.begin());
    if (it == entries_.end() || Ref(*it) != ref) {
      added.push_back(Store(ref, day));
    } else if (keep == Keep::kLaterDay && DayOf(*it) < day) {
      SetDay(*it, day);
    }
  }
  InsertSorted(std::move(added));
  MaybeCompact();
}

void RefMap::InsertSorted(std::vector<Entry> added) {
  if (added.empty()) return;
  // From the back, so each entry moves once.
  std::size_t ours = entries_.size();
  std::size_t theirs = added.size();
  entries_.resize(ours + theirs);
  std::size_t to = entries_.size();
  while (theirs > 0) {
    if (ours > 0 && Ref(entries_[ours - 1]) > Ref(added[theirs - 1])) {
      entries_[--to] = entries_[--ours];
    } else {
      entries_[--to] = added[--theirs];
    }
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
  if (garbage_ < kCompactAtLeast || garbage_ * 2 < text_.size()) return;
  std::string text;
  text.reserve(text_.size() - garbage_);
  for (Entry& e : entries_) {
    const std::size_t at = text.size();
    text.append(text_, e.at, std::size_t{e.ref_size} + e.day_size);
    e.at = at;
  }
  text_ = std::move(text);
  garbage_ = 0;
}

bool RefMap::operator==(const RefMap& other) const { return std::ranges::equal(*this, other); }

}  // namespace fernwick::syncer
