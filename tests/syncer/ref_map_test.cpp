#include "syncer/ref_map.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fernwick::syncer {
namespace {

using Model = std::map<std::string, std::string, std::less<>>;

void ExpectSame(const RefMap& refs, const Model& model, int step) {
  ASSERT_EQ(refs.size(), model.size()) << "after step " << step;
  auto want = model.begin();
  for (const auto [ref, day] : refs) {
    ASSERT_EQ(ref, want->first) << "after step " << step;
    ASSERT_EQ(day, want->second) << "after step " << step;
    ++want;
  }
}

// Every operation, in a long random mix, against a std::map doing the same:
// references repeat often, days change length (so texts move and the buffer
// is rewritten now and then), and some arguments are views into the map
// itself, which must survive the buffer moving under them.
TEST(RefMapTest, BehavesLikeASortedMapOfStrings) {
  std::mt19937 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Long references, so that the dead text passes the rewrite threshold.
  auto ref = [&] { return "ref-" + std::string(200, 'x') + std::to_string(pick(400)); };
  auto day = [&] { return std::string(1 + pick(3), 'd') + std::to_string(pick(50)); };

  RefMap refs;
  Model model;
  for (int step = 0; step < 6000; ++step) {
    switch (pick(8)) {
      case 0:
      case 1: {
        const std::string r = ref(), d = day();
        refs.Put(r, d);
        model[r] = d;
        break;
      }
      case 2: {
        std::vector<std::string> some;
        for (int i = pick(30); i > 0; --i) some.push_back(ref());
        const std::string d = day();
        refs.PutAll(some, d);
        for (const std::string& r : some) model[r] = d;
        break;
      }
      case 3: {
        const std::string r = ref();
        EXPECT_EQ(refs.Erase(r), model.erase(r) == 1) << "step " << step;
        break;
      }
      case 4: {
        const char last = static_cast<char>('0' + pick(10));
        refs.EraseIf([&](std::string_view, std::string_view d) { return d.back() == last; });
        std::erase_if(model, [&](const auto& e) { return e.second.back() == last; });
        break;
      }
      case 5: {
        RefMap other;
        Model other_model;
        for (int i = pick(40); i > 0; --i) {
          const std::string r = ref(), d = day();
          other.Append(r, d);
          other_model[r] = d;
        }
        other.Settle();
        ExpectSame(other, other_model, step);
        const auto keep = std::array{RefMap::Keep::kOurs, RefMap::Keep::kTheirs,
                                     RefMap::Keep::kLaterDay}[pick(3)];
        refs.Merge(other, keep);
        for (const auto& [r, d] : other_model) {
          auto [it, added] = model.try_emplace(r, d);
          if (!added && (keep == RefMap::Keep::kTheirs ||
                         (keep == RefMap::Keep::kLaterDay && it->second < d))) {
            it->second = d;
          }
        }
        break;
      }
      case 6: {
        // Views into the map given back to it: one held reference's day for
        // another, then a held reference (its own text) with a longer day.
        if (refs.empty()) break;
        auto from = refs.begin();
        for (int i = pick(static_cast<int>(refs.size())); i > 0; --i) ++from;
        const auto [held_ref, held_day] = *from;
        const std::string target = ref();
        model[target] = std::string(held_day);
        refs.Put(target, held_day);
        const auto [first_ref, first_day] = *refs.begin();
        model[std::string(first_ref)] = std::string(first_day) + "+";
        refs.Put(first_ref, std::string(first_day) + "+");
        break;
      }
      case 7: {
        const std::string r = ref();
        const auto want = model.find(r);
        EXPECT_EQ(refs.contains(r), want != model.end()) << "step " << step;
        EXPECT_EQ(refs.Day(r), want == model.end() ? std::nullopt
                                                   : std::optional<std::string_view>(want->second));
        break;
      }
    }
    ExpectSame(refs, model, step);
  }
}

TEST(RefMapTest, AppendedOutOfOrderSettlesWithTheLaterDay) {
  RefMap refs;
  for (const auto& [r, d] : std::vector<std::pair<std::string, std::string>>{
           {"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}, {"a", "6"}}) {
    refs.Append(r, d);
  }
  refs.Settle();
  EXPECT_EQ(refs, (RefMap{{"a", "6"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(RefMap({{"z", "1"}, {"y", "2"}}), (RefMap{{"y", "2"}, {"z", "1"}}));
}

// A map moved from is empty and its own again: what it stores next must not
// land in the blocks that went to the other map.
TEST(RefMapTest, AMapMovedFromStartsAfresh) {
  RefMap from{{"x", "1"}};
  RefMap to = std::move(from);
  from.Put("y", "2");
  to.Put("z", "3");
  EXPECT_EQ(from, (RefMap{{"y", "2"}}));
  EXPECT_EQ(to, (RefMap{{"x", "1"}, {"z", "3"}}));

  RefMap assigned;
  assigned = std::move(to);
  to.Put("w", "4");
  assigned.Put("v", "5");
  EXPECT_EQ(to, (RefMap{{"w", "4"}}));
  EXPECT_EQ(assigned, (RefMap{{"v", "5"}, {"x", "1"}, {"z", "3"}}));
}

}  // namespace
}  // namespace fernwick::syncer
