/*
 * Packs name/value pairs into one byte string and reads them back in order, and presents two such
 * blocks as one record. The builder writes the length-prefixed entries that the iterator decodes,
 * and lookup, merging, comparison and JSON output are all built on that iteration. They depend on
 * names ascending without repeats, which the code that appends entries must provide. A record
 * walks its shared and own blocks side by side, hiding a shared entry when the own block has the
 * same name.
 */
#include "tally/record.h"

#include "base/json_writer.h"

namespace fernwick::tally {
namespace {

// Each entry is: varint name length, name bytes, varint value length, value
// bytes. Lengths are LEB128 so short texts cost one byte of overhead.
void AppendLength(std::string& out, std::size_t n) {
  // The low seven bits go first, and a set high bit means more follow: 300 is written as AC 02.
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// Must agree with AppendLength so that EntryBytes is exact: 127 takes one byte, 128 two, 16384
// three.
std::size_t LengthBytes(std::size_t n) {
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Leaves `pos` on the first byte after the length, where the text begins. AC 02 gives 44 + (2 <<
// 7) = 300.
std::size_t ReadLength(std::string_view bytes, std::size_t& pos) {
  std::size_t n = 0;
  int shift = 0;
  while (true) {
    const auto b = static_cast<unsigned char>(bytes[pos++]);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return n;
    shift += 7;
  }
}

}  // namespace

FieldBlock::Iterator::Iterator(std::string_view bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {
  Load();
}

void FieldBlock::Iterator::Load() {
  if (pos_ >= bytes_.size()) {
    // With next_ equal to pos_, incrementing an end iterator leaves it at the end.
    next_ = pos_;
    current_ = {};
    return;
  }
  std::size_t p = pos_;
  const std::size_t name_len = ReadLength(bytes_, p);
  // Both views point into the block's bytes. For name "a" and value "xy" the entry is 01 61 02 78
  // 79, so an entry at 0 sets next_ to 5.
  current_.name = bytes_.substr(p, name_len);
  p += name_len;
  const std::size_t value_len = ReadLength(bytes_, p);
  current_.value = bytes_.substr(p, value_len);
  next_ = p + value_len;
}

FieldBlock::Iterator& FieldBlock::Iterator::operator++() {
  pos_ = next_;
  Load();
  return *this;
}

std::size_t FieldBlock::Builder::EntryBytes(std::string_view name, std::string_view value) {
  return LengthBytes(name.size()) + name.size() + LengthBytes(value.size()) + value.size();
}

void FieldBlock::Builder::Append(std::string_view name, std::string_view value) {
  AppendLength(bytes_, name.size());
  bytes_ += name;
  AppendLength(bytes_, value.size());
  bytes_ += value;
}

FieldBlock FieldBlock::Builder::Finish() && {
  FieldBlock block;
  // Spare capacity would otherwise stay with the block for its whole life.
  bytes_.shrink_to_fit();
  block.bytes_ = std::move(bytes_);
  return block;
}

FieldBlock FieldBlock::FromSorted(const std::map<std::string, std::string>& fields) {
  Builder b;
  for (const auto& [name, value] : fields) b.Append(name, value);
  return std::move(b).Finish();
}

std::optional<std::string_view> FieldBlock::Get(std::string_view name) const {
  // Entries differ in length and have no index, so the search walks from the front.
  for (FieldView f : *this) {
    if (f.name == name) return f.value;
    if (f.name > name) break;  // sorted: it cannot come later
  }
  return std::nullopt;
}

Record::Record(const std::map<std::string, std::string>& fields, std::string external_ref)
    : own_(FieldBlock::FromSorted(fields)), external_ref_(std::move(external_ref)) {}

Record::Record(std::shared_ptr<const FieldBlock> shared, FieldBlock own, std::string external_ref)
    : shared_(std::move(shared)), own_(std::move(own)), external_ref_(std::move(external_ref)) {}

const FieldBlock& Record::Empty() {
  // One static block stands in for a null shared block, so iterators over it view storage that
  // outlives them.
  static const FieldBlock empty;
  return empty;
}

std::optional<std::string_view> Record::Get(std::string_view name) const {
  if (auto v = own_.Get(name)) return v;
  return SharedBlock().Get(name);
}

Record::FieldIterator::FieldIterator(FieldBlock::Iterator shared, FieldBlock::Iterator shared_end,
                                     FieldBlock::Iterator own, FieldBlock::Iterator own_end)
    : shared_(shared), shared_end_(shared_end), own_(own), own_end_(own_end) {
  // The first entries of the two blocks may already have the same name.
  SkipShadowed();
}

// A shared entry with the same name as the current own entry is hidden.
void Record::FieldIterator::SkipShadowed() {
  // One step is enough because names are unique within a block. Afterwards the two current names
  // differ, which the comparisons in operator* and operator++ rely on. With shared date, type and
  // own amount, date, the walk gives amount, own date, type.
  if (shared_ != shared_end_ && own_ != own_end_ && (*shared_).name == (*own_).name) ++shared_;
}

FieldView Record::FieldIterator::operator*() const {
  if (own_ == own_end_) return *shared_;
  if (shared_ == shared_end_) return *own_;
  return (*own_).name < (*shared_).name ? *own_ : *shared_;
}

Record::FieldIterator& Record::FieldIterator::operator++() {
  // These branches must match operator*, so that the side just read is the one that advances.
  if (own_ == own_end_) {
    ++shared_;
  } else if (shared_ == shared_end_ || (*own_).name < (*shared_).name) {
    ++own_;
  } else {
    ++shared_;
  }
  SkipShadowed();
  return *this;
}

Record::FieldRange Record::Fields() const {
  const FieldBlock& shared = SharedBlock();
  return {FieldIterator(shared.begin(), shared.end(), own_.begin(), own_.end()),
          FieldIterator(shared.end(), shared.end(), own_.end(), own_.end())};
}

std::size_t Record::FieldCount() const {
  std::size_t n = 0;
  // Hidden shared entries must not count, so the merged walk does the counting.
  for (auto it = Fields().begin(), end = Fields().end(); it != end; ++it) ++n;
  return n;
}

std::map<std::string, std::string> Record::ToMap() const {
  std::map<std::string, std::string> out;
  for (FieldView f : Fields()) out.emplace(f.name, f.value);
  return out;
}

bool operator==(const Record& a, const Record& b) {
  if (a.external_ref_ != b.external_ref_) return false;
  // Comparing merged fields makes records equal even when they divide the same fields differently
  // between shared and own blocks.
  auto ia = a.Fields().begin(), ea = a.Fields().end();
  auto ib = b.Fields().begin(), eb = b.Fields().end();
  for (; ia != ea && ib != eb; ++ia, ++ib) {
    if ((*ia).name != (*ib).name || (*ia).value != (*ib).value) return false;
  }
  // Rejects a record whose fields are only the beginning of the other's.
  return ia == ea && ib == eb;
}

void AppendJSON(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  // The reference is written even when there are no fields, so the object has at least one member.
  ForEachMember(record.Fields(), record.ExternalRef(),
                [&](std::string_view name, std::string_view value) {
                  if (!first) out += ',';
                  first = false;
                  base::AppendJsonString(out, name);
                  out += ':';
                  base::AppendJsonString(out, value);
                });
  out += '}';
}

std::string MarshalJSON(const Record& record) {
  std::string out;
  AppendJSON(out, record);
  return out;
}

}  // namespace fernwick::tally
