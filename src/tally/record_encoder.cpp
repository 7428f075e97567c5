#include "tally/record_encoder.h"

#include "base/json_writer.h"

namespace fernwick::tally {
namespace {

void AppendMember(std::string& out, std::string_view name, std::string_view value) {
  base::AppendJsonString(out, name);
  out += ':';
  base::AppendJsonString(out, value);
}

}  // namespace

void RecordEncoder::Load(const std::shared_ptr<const FieldBlock>& shared) {
  if (shared == shared_) return;
  shared_.reset();  // held only once fully encoded
  text_.clear();
  members_.clear();
  if (shared) {
    for (FieldView f : *shared) {
      text_ += ',';
      AppendMember(text_, f.name, f.value);
      members_.push_back({f.name, text_.size()});
    }
  }
  shared_ = shared;
}

void RecordEncoder::Append(std::string& out, const Record& record) {
  Load(record.SharedFields());
  out += '{';
  bool first = true;
  std::size_t next = 0;  // the first shared member not written or passed over
  // Copies the shared members [next, to) in one piece.
  auto copy_shared = [&](std::size_t to) {
    if (to == next) return;
    std::size_t from = next == 0 ? 0 : members_[next - 1].end;
    if (first) ++from;  // its leading comma
    out.append(text_, from, members_[to - 1].end - from);
    first = false;
    next = to;
  };
  // Writes a member of the record's own, after the shared ones named before
  // it; a shared member of the same name is hidden.
  auto put_own = [&](std::string_view name, std::string_view value) {
    std::size_t to = next;
    while (to < members_.size() && members_[to].name < name) ++to;
    copy_shared(to);
    if (next < members_.size() && members_[next].name == name) ++next;
    if (!first) out += ',';
    first = false;
    AppendMember(out, name, value);
  };
  ForEachMember(record.OwnFields(), record.ExternalRef(), put_own);
  copy_shared(members_.size());
  out += '}';
}

}  // namespace fernwick::tally
