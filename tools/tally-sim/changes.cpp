/*
 * Keeps the edits, insertions and deletions made to the simulated books and lays them over the
 * vouchers a day would otherwise have. Apply checks a JSON request and passes it to Edit, Insert
 * or Delete; Day later merges what they stored with the generated count. The maps, the set and the
 * change count are guarded by one mutex.
 */
#include "changes.h"

#include "base/dates.h"
#include "base/json_read.h"

namespace fernwick::tallysim {
namespace {

// A simulator for tests and demos: enough for any of them, and a bound on
// what requests can make it hold.
constexpr std::size_t kMaxChanges = 100000;

}  // namespace

void BookChanges::Edit(std::string_view company, std::string_view date, int index) {
  std::lock_guard lock(mu_);
  // A key seen for the first time starts at 0, so the first edit makes the revision 1.
  ++revisions_[Key(company, date, index)];
  ++count_;
}

int BookChanges::Insert(std::string_view company, std::string_view date) {
  std::lock_guard lock(mu_);
  ++count_;
  return kFirstInsertedIndex + inserted_[DayKey(company, date)]++;
}

void BookChanges::Delete(std::string_view company, std::string_view date, int index) {
  std::lock_guard lock(mu_);
  // A second deletion of the same voucher leaves the set as it was but still counts as a change.
  deleted_.emplace(company, date, index);
  ++count_;
}

std::vector<BookChanges::Voucher> BookChanges::Day(std::string_view company, std::string_view date,
                                                   int generated) const {
  std::lock_guard lock(mu_);
  std::vector<Voucher> out;
  if (count_ == 0) {
    for (int i = 0; i < generated; ++i) out.push_back({i, 0});
    return out;
  }
  const std::string c(company), d(date);
  int inserted = 0;
  if (auto it = inserted_.find(DayKey(c, d)); it != inserted_.end()) inserted = it->second;
  for (int n = 0; n < generated + inserted; ++n) {
    // With 3 generated and 2 inserted vouchers, n runs from 0 to 4 and gives 0, 1, 2, 1000, 1001.
    // Deleted places are skipped without renumbering the rest.
    const int index = n < generated ? n : kFirstInsertedIndex + (n - generated);
    const Key key(c, d, index);
    if (deleted_.contains(key)) continue;
    auto rev = revisions_.find(key);
    out.push_back({index, rev == revisions_.end() ? 0 : rev->second});
  }
  return out;
}

base::Result<std::string> BookChanges::Apply(std::string_view request_body) {
  auto doc = base::ParseJson(request_body);
  if (!doc || !doc->is_object()) return base::Fail("the body is not a JSON object");
  auto text = [&](const char* name) -> const std::string* {
    auto it = doc->find(name);
    return it != doc->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* action = text("action");
  const std::string* date = text("date");
  const std::string* company = text("company");
  static const std::string kNone;
  if (company == nullptr) company = &kNone;
  if (action == nullptr) return base::Fail("\"action\" is missing");
  if (date == nullptr || !base::ParseDay(*date))
    return base::Fail("\"date\" is not a YYYYMMDD date");
  {
    // The lock must end with this block, because Insert, Edit and Delete take the same
    // non-recursive mutex.
    std::lock_guard lock(mu_);
    if (count_ >= kMaxChanges) return base::Fail("too many changes for one run");
  }
  // An insert is answered before the index is looked at, since it chooses its own.
  if (*action == "insert") return "{\"index\":" + std::to_string(Insert(*company, *date)) + "}";

  auto index = doc->find("index");
  // The upper bound covers 100000 inserted places, 1000 to 100999, and keeps the cast to int below
  // in range.
  if (index == doc->end() || !index->is_number_integer() || index->get<std::int64_t>() < 0 ||
      index->get<std::int64_t>() >= kFirstInsertedIndex + 100000) {
    return base::Fail("\"index\" is not a voucher's place in its day");
  }
  const int i = static_cast<int>(index->get<std::int64_t>());
  if (*action == "edit") {
    Edit(*company, *date, i);
  } else if (*action == "delete") {
    Delete(*company, *date, i);
  } else {
    return base::Fail("\"action\" is not edit, insert or delete");
  }
  return std::string("{}");
}

}  // namespace fernwick::tallysim
