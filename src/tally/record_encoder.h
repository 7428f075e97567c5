// The records of a fetch in their one JSON form (AppendJSON), byte for byte,
// at a fraction of the cost when records come in runs that share fields: the
// entries of one voucher share its header, often most of each record. The
// shared fields are encoded once, for the first record of the run, and
// copied for the others; only a record's own fields are encoded each time.
//
//   RecordEncoder encoder;
//   for (const Record& r : records) {
//     json.clear();
//     encoder.Append(json, r);   // == MarshalJSON(r)
//   }
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tally/record.h"

namespace fernwick::tally {

class RecordEncoder {
 public:
  // Appends `record`'s JSON form, as AppendJSON does. Throws std::bad_alloc
  // when memory runs out.
  void Append(std::string& out, const Record& record);

 private:
  // One shared field, encoded as `,"name":"value"` in text_.
  struct Member {
    std::string_view name;  // inside *shared_
    std::size_t end = 0;    // where its text ends; it starts where the one before ends
  };

  // Encodes the fields of `shared` unless they are the ones held already.
  void Load(const std::shared_ptr<const FieldBlock>& shared);

  // Held, so that no other block can take its address while it is cached.
  std::shared_ptr<const FieldBlock> shared_;
  std::string text_;
  std::vector<Member> members_;
};

}  // namespace fernwick::tally
