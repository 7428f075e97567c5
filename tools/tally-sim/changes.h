// Changes made to the simulated books between passes, as an accountant
// makes them: a voucher edited (its amounts and ALTERID change, its
// VOUCHERKEY stays), a voucher entered late with an earlier date, a voucher
// deleted. The generator applies them to every later export. Thread-safe:
// the server's connections read them while a control request adds one.
//
// The control request, POST /sim/change with a JSON body:
//   {"action": "edit",   "company": C, "date": "YYYYMMDD", "index": N}
//   {"action": "insert", "company": C, "date": "YYYYMMDD"}
//   {"action": "delete", "company": C, "date": "YYYYMMDD", "index": N}
// names a voucher by its company (as the export asks for it, "" when it
// names none), its date and its place among that day's vouchers (from 0).
// An insert adds a voucher at index 1000, 1001, … of its day and answers
// with that index: {"index": N}; the others answer {}.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace fernwick::tallysim {

// Where inserted vouchers start among their day's vouchers.
inline constexpr int kFirstInsertedIndex = 1000;

class BookChanges {
 public:
  // One voucher of a day as exported: its place and how often it was edited.
  struct Voucher {
    int index = 0;
    int revision = 0;

    bool operator==(const Voucher&) const = default;
  };

  void Edit(std::string_view company, std::string_view date, int index);
  // Gives the new voucher's index.
  int Insert(std::string_view company, std::string_view date);
  void Delete(std::string_view company, std::string_view date, int index);

  // The vouchers of `company` on `date` when the books hold `generated` of
  // their own that day: those not deleted, then those inserted, in order.
  std::vector<Voucher> Day(std::string_view company, std::string_view date, int generated) const;

  // Applies one control request's body; gives the reply's JSON body, or an
  // error saying what is wrong with the request.
  base::Result<std::string> Apply(std::string_view request_body);

 private:
  using Key = std::tuple<std::string, std::string, int>;  // company, date, index
  using DayKey = std::pair<std::string, std::string>;     // company, date

  mutable std::mutex mu_;
  std::map<Key, int, std::less<>> revisions_;
  std::set<Key, std::less<>> deleted_;
  std::map<DayKey, int, std::less<>> inserted_;  // vouchers inserted per day
  std::size_t count_ = 0;
};

}  // namespace fernwick::tallysim
