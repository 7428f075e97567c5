// A Tally reply fed in pieces of random sizes through the streaming path of
// a fetch (cleaner, XML reader in flat form, record assembly) must give what
// the whole reply gives through the tree-based definition: the same records,
// or a failure on both sides. Cleaning may at most grow the reply fivefold
// (a bare ampersand becomes "&amp;").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tally/extract.h"
#include "tally/flat_subtrees.h"
#include "tally/sanitize.h"
#include "tally/xml_reader.h"

namespace fernwick::tally {
namespace {

// Piece sizes from the input itself, so that every input always splits the
// same way, and the seed corpus of plain replies needs no extra bytes.
class Splitter {
 public:
  explicit Splitter(std::string_view data) {
    for (unsigned char c : data.substr(0, 64)) state_ = (state_ ^ c) * 0x100000001b3ULL;
    state_ ^= data.size();
  }
  std::size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // Mostly short pieces, which cut characters and references, and now and
    // then a long one.
    return (state_ & 7) == 0 ? 1 + (state_ >> 8) % 4096 : 1 + (state_ >> 8) % 9;
  }
  std::uint64_t Bits() { return (Next(), state_); }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

struct Outcome {
  bool ok = false;
  std::string cleaned;
  std::vector<Record> records;
};

Outcome Whole(std::string_view raw, const std::string& tag) {
  Outcome out;
  out.cleaned = sanitizeTallyXML(raw);
  auto root = ParseXmlTree(out.cleaned);
  if (!root) return out;
  out.ok = true;
  out.records = assembleRecords(*root, tag, {}, "VOUCHERKEY");
  return out;
}

Outcome Streamed(std::string_view raw, const std::string& tag, Splitter& split) {
  Outcome out;
  RecordAssembler assembler(tag, {}, "VOUCHERKEY");
  const std::size_t batch = 1 + split.Bits() % 3;
  auto take = [&](FlatSubtrees& flat) {
    assembler.AddFlat(flat, out.records);
    flat.Clear();
  };
  XmlReader xml(tag, [&](FlatSubtrees& flat) {
    if (flat.subtrees >= batch) take(flat);
  });
  StreamingSanitizer sanitizer;
  std::string cleaned;
  bool failed = false;
  auto feed = [&] {
    out.cleaned += cleaned;
    if (!failed && !xml.Feed(cleaned)) failed = true;
    cleaned.clear();
  };
  for (std::size_t pos = 0; pos < raw.size();) {
    const std::size_t piece = split.Next();
    sanitizer.Feed(raw.substr(pos, piece), cleaned);
    feed();
    pos += piece;
  }
  sanitizer.Finish(cleaned);
  feed();
  if (failed || !xml.Finish()) return out;
  take(xml.Flat());
  out.ok = true;
  return out;
}

}  // namespace
}  // namespace fernwick::tally

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fernwick::tally;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  Splitter split(raw);
  // Mostly the default record element; sometimes one that Tally's replies
  // nest or repeat, so that the nesting rules are exercised too.
  static const std::string kTags[] = {"VOUCHER", "VOUCHER", "VOUCHER", "ALLLEDGERENTRIES.LIST",
                                      "LEDGER",  "ENVELOPE"};
  const std::string& tag = kTags[split.Bits() % std::size(kTags)];

  const Outcome whole = Whole(raw, tag);
  FUZZ_CHECK(whole.cleaned.size() <= 5 * raw.size());
  const Outcome streamed = Streamed(raw, tag, split);
  FUZZ_CHECK(streamed.cleaned == whole.cleaned);
  FUZZ_CHECK(streamed.ok == whole.ok);
  // A failed fetch gives no records, whatever it read before the fault.
  if (whole.ok) FUZZ_CHECK(streamed.records == whole.records);
  return 0;
}
