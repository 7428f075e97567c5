#include "syncer/ledger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "logx/logx.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tally/record.h"

// sent_ledger.bin, version 1. A binary file, because it is read and written
// whole on every pass and holds a million references for a busy company:
// digests as raw bytes and references prefix-compressed (sorted references
// of one voucher, or of vouchers entered one after another, share most of
// their text) keep it near a third of a JSON form's size and its reading
// free of any text parsing.
//
//   "FWLEDGER"  8 bytes, the file's mark
//   version     4 bytes, little-endian (1)
//   jobs        varint count, then per job in ascending byte order of key:
//     key       varint length, bytes
//     checked   varint count, then per month in ascending order:
//               varint month number (year * 12 + month - 1),
//               zigzag varint Unix seconds of its last fetch in whole
//     months    varint count, then the months the references use, ascending,
//               as varint month numbers
//     refs      varint count, then per reference in ascending byte order:
//               varint bytes shared with the previous reference,
//               varint length of the rest, the rest,
//               varint index into the job's months,
//               16 bytes of digest
//   checksum    32 bytes: SHA-256 of everything before it
//
// The reader checks the mark, version and checksum before anything else, so
// a torn or damaged file is refused whole, and bounds every count and length
// by the bytes left, so a crafted file costs memory only in proportion to
// its size.

namespace fernwick::syncer {
namespace {

using std::chrono::sys_seconds;

constexpr std::string_view kMark = "FWLEDGER";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kHeaderBytes = kMark.size() + 4;
// Files beyond this are not read: a real ledger of ten million references
// stays well below it.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;
// Decoded references may hold at most this many times the file's bytes: a
// real ledger stays below twice, while a crafted one (long references that
// each share all but one byte with the previous) would otherwise multiply.
constexpr std::size_t kMaxExpansion = 16;

constexpr std::int64_t kFirstMonthNumber = 0;              // January of year 0
constexpr std::int64_t kLastMonthNumber = 9999 * 12 + 11;  // December 9999

std::int64_t MonthNumber(Month m) {
  return std::int64_t{static_cast<int>(m.year())} * 12 + static_cast<unsigned>(m.month()) - 1;
}

bool MonthInRange(Month m) {
  if (!m.ok()) return false;
  const std::int64_t n = MonthNumber(m);
  return n >= kFirstMonthNumber && n <= kLastMonthNumber;
}

Month MonthFromNumber(std::int64_t n) {
  return std::chrono::year(static_cast<int>(n / 12)) /
         std::chrono::month(static_cast<unsigned>(n % 12 + 1));
}

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t UnZigZag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads the file's fields in order; the first fault sticks and every later
// read gives zero, so the decoder checks `ok()` where it matters.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t left() const { return bytes_.size() - pos_; }

  std::uint64_t Varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) return Fault();
      const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
      if (shift == 63 && byte > 1) return Fault();  // beyond 64 bits
      v |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return Fault();
  }

  // A count of items that each take at least `min_bytes` of what is left.
  std::uint64_t Count(std::size_t min_bytes) {
    const std::uint64_t n = Varint();
    if (n > left() / min_bytes) return Fault();
    return n;
  }

  std::string_view Bytes(std::uint64_t n) {
    if (n > left()) {
      Fault();
      return {};
    }
    std::string_view v = bytes_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  std::uint64_t Fault() {
    ok_ = false;
    pos_ = bytes_.size();
    return 0;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

std::uint32_t ReadU32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

base::Error Damaged(std::string_view what) {
  return base::Error(base::kInvalidInput, "sent_ledger.bin " + std::string(what));
}

}  // namespace

// Everything that needs a job's inner maps: the file's layout and the merge.
class LedgerCodec {
 public:
  static std::string Encode(const Ledger& ledger) {
    std::string out;
    std::size_t refs = 0;
    for (const auto& [key, job] : ledger.Jobs) refs += job.refs_.size();
    out.reserve(kHeaderBytes + refs * 32 + ledger.Jobs.size() * 256 + kChecksumBytes);
    out += kMark;
    PutU32(out, kVersion);
    PutVarint(out, ledger.Jobs.size());
    for (const auto& [key, job] : ledger.Jobs) EncodeJob(out, key, job);
    const platform::Digest sum = platform::Sha256(out);
    out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
    return out;
  }

  static base::Result<Ledger> Decode(std::string_view bytes) {
    if (bytes.size() < kHeaderBytes + kChecksumBytes || bytes.substr(0, kMark.size()) != kMark) {
      return base::Fail(Damaged("is not a ledger file"));
    }
    if (const std::uint32_t v = ReadU32(bytes.substr(kMark.size(), 4)); v != kVersion) {
      return base::Fail(
          Damaged("has version " + std::to_string(v) + ", not " + std::to_string(kVersion)));
    }
    const std::string_view body = bytes.substr(0, bytes.size() - kChecksumBytes);
    const platform::Digest sum = platform::Sha256(body);
    if (std::memcmp(sum.data(), bytes.data() + body.size(), kChecksumBytes) != 0) {
      return base::Fail(Damaged("is damaged or cut short (checksum mismatch)"));
    }

    Reader in(body.substr(kHeaderBytes));
    std::size_t budget = kMaxExpansion * bytes.size() + (std::size_t{1} << 20);
    Ledger ledger;
    // Each job takes at least four bytes: a key length and three counts.
    const std::uint64_t jobs = in.Count(4);
    for (std::uint64_t i = 0; i < jobs && in.ok(); ++i) {
      const std::string_view key = in.Bytes(in.Varint());
      if (!in.ok() || (!ledger.Jobs.empty() && key <= ledger.Jobs.rbegin()->first)) {
        return base::Fail(Damaged("has a job out of order"));
      }
      JobLedger& job = ledger.Jobs.emplace_hint(ledger.Jobs.end(), key, JobLedger{})->second;
      if (auto s = DecodeJob(in, job, budget); !s) return base::Fail(s.error());
    }
    if (!in.ok() || in.left() != 0) return base::Fail(Damaged("has a malformed body"));
    return ledger;
  }

  // `theirs` is the file as another process left it; see mergeLedger.
  static void Merge(Ledger& ours, Ledger&& theirs) {
    for (auto& [key, mine] : ours.Jobs) {
      auto found = theirs.Jobs.find(key);
      if (found == theirs.Jobs.end()) continue;
      JobLedger& other = found->second;
      for (const auto& [ref, slot] : mine.refs_) {
        if (slot.changed) other.refs_.insert_or_assign(ref, slot);
      }
      for (const std::string& ref : mine.erased_) other.refs_.erase(ref);
      for (const auto& [month, at] : mine.checked_) {
        auto [it, added] = other.checked_.try_emplace(month, at);
        if (!added && it->second < at) it->second = at;
      }
      other.erased_ = std::move(mine.erased_);
      mine = std::move(other);
    }
    // Jobs only they have; try_emplace leaves those we have untouched.
    for (auto& [key, job] : theirs.Jobs) ours.Jobs.try_emplace(key, std::move(job));
  }

  // After a save: the file now holds every change.
  static void MarkSaved(Ledger& ledger) {
    for (auto& [key, job] : ledger.Jobs) {
      for (auto& [ref, slot] : job.refs_) slot.changed = false;
      job.erased_.clear();
    }
  }

 private:
  static void EncodeJob(std::string& out, std::string_view key, const JobLedger& job) {
    PutVarint(out, key.size());
    out += key;

    PutVarint(out, job.checked_.size());
    for (const auto& [month, at] : job.checked_) {
      PutVarint(out, static_cast<std::uint64_t>(MonthNumber(month)));
      PutVarint(out, ZigZag(at.time_since_epoch().count()));
    }

    // The months the references use: a job's references span a few dozen,
    // so each reference names its month in one byte.
    std::map<Month, std::uint64_t> months;
    for (const auto& [ref, slot] : job.refs_) months.emplace(slot.entry.Month, 0);
    PutVarint(out, months.size());
    std::uint64_t index = 0;
    for (auto& [month, i] : months) {
      i = index++;
      PutVarint(out, static_cast<std::uint64_t>(MonthNumber(month)));
    }

    PutVarint(out, job.refs_.size());
    std::string_view previous;
    for (const auto& [ref, slot] : job.refs_) {
      const std::size_t limit = std::min(previous.size(), ref.size());
      std::size_t shared = 0;
      while (shared < limit && previous[shared] == ref[shared]) ++shared;
      PutVarint(out, shared);
      PutVarint(out, ref.size() - shared);
      out.append(ref, shared);
      PutVarint(out, months.find(slot.entry.Month)->second);
      out.append(reinterpret_cast<const char*>(slot.entry.Digest.data()), slot.entry.Digest.size());
      previous = ref;
    }
  }

  static base::Status DecodeJob(Reader& in, JobLedger& job, std::size_t& budget) {
    // A checked month takes at least two bytes.
    const std::uint64_t checked = in.Count(2);
    for (std::uint64_t i = 0; i < checked && in.ok(); ++i) {
      const auto number = static_cast<std::int64_t>(in.Varint());
      const std::int64_t at = UnZigZag(in.Varint());
      if (number < kFirstMonthNumber || number > kLastMonthNumber) in.Fault();
      if (!in.ok()) break;
      const Month month = MonthFromNumber(number);
      if (!job.checked_.empty() && month <= job.checked_.rbegin()->first) {
        return base::Fail(Damaged("has a month out of order"));
      }
      job.checked_.emplace_hint(job.checked_.end(), month, sys_seconds(std::chrono::seconds(at)));
    }

    std::vector<Month> months;
    const std::uint64_t month_count = in.Count(1);
    for (std::uint64_t i = 0; i < month_count && in.ok(); ++i) {
      const auto number = static_cast<std::int64_t>(in.Varint());
      if (number < kFirstMonthNumber || number > kLastMonthNumber) in.Fault();
      if (!in.ok()) break;
      const Month month = MonthFromNumber(number);
      if (!months.empty() && month <= months.back()) {
        return base::Fail(Damaged("has a month out of order"));
      }
      months.push_back(month);
    }

    // A reference takes at least 19 bytes: two lengths, an index, a digest.
    const std::uint64_t refs = in.Count(3 + RecordDigest{}.size());
    std::string ref;
    for (std::uint64_t i = 0; i < refs && in.ok(); ++i) {
      const std::uint64_t shared = in.Varint();
      const std::uint64_t rest = in.Varint();
      if (!in.ok() || shared > ref.size() || rest > kMaxLedgerRefBytes - shared) {
        return base::Fail(Damaged("has a malformed reference"));
      }
      const std::string_view tail = in.Bytes(rest);
      const std::uint64_t index = in.Varint();
      const std::string_view digest = in.Bytes(RecordDigest{}.size());
      if (!in.ok() || index >= months.size()) {
        return base::Fail(Damaged("has a malformed reference"));
      }
      // Strictly ascending; both share their first `shared` bytes.
      if (i > 0 && !(tail > std::string_view(ref).substr(shared))) {
        return base::Fail(Damaged("has a reference out of order"));
      }
      ref.resize(shared);
      ref.append(tail);
      if (ref.empty()) return base::Fail(Damaged("has an empty reference"));
      if (ref.size() > budget) return base::Fail(Damaged("holds more than its size allows"));
      budget -= ref.size();
      JobLedger::Slot slot;
      std::memcpy(slot.entry.Digest.data(), digest.data(), digest.size());
      slot.entry.Month = months[index];
      job.refs_.emplace_hint(job.refs_.end(), ref, slot);
    }
    if (!in.ok()) return base::Fail(Damaged("has a malformed body"));
    return {};
  }
};

RecordDigest digestOfJSON(std::string_view json) {
  const platform::Digest full = platform::Sha256(json);
  RecordDigest d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

RecordDigest recordDigest(const tally::Record& record) {
  std::string json;
  tally::AppendJSON(json, record);
  return digestOfJSON(json);
}

std::optional<Month> monthOfDay(std::string_view day) {
  const auto parsed = base::ParseDay(day);
  if (!parsed) return std::nullopt;
  const std::chrono::year_month_day ymd(*parsed);
  return ymd.year() / ymd.month();
}

Month recordMonth(const tally::Record& record, Month fallback) {
  return recordMonth(record, "date", fallback);
}

Month recordMonth(const tally::Record& record, std::string_view date_field, Month fallback) {
  if (date_field.empty()) return fallback;
  if (const auto date = record.Get(date_field)) {
    if (const auto month = monthOfDay(*date)) return *month;
  }
  return fallback;
}

std::string FormatMonth(Month month) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(month.year()),
                static_cast<unsigned>(month.month()));
  return buf;
}

Month monthOf(base::Clock::time_point now) {
  const std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(now));
  return ymd.year() / ymd.month();
}

Month horizonStart(base::Clock::time_point now) {
  using namespace std::chrono;
  const Month current = monthOf(now);
  // The financial year that holds `now` began in April of this year or,
  // before April, of the last; the previous one a year before that.
  const year fy_start = current.month() >= April ? current.year() : current.year() - years(1);
  return (fy_start - years(1)) / April;
}

const LedgerEntry* JobLedger::Find(std::string_view ref) const {
  auto it = refs_.find(ref);
  return it == refs_.end() ? nullptr : &it->second.entry;
}

LedgerMatch JobLedger::Match(std::string_view ref, const RecordDigest& digest) const {
  const LedgerEntry* entry = Find(ref);
  if (entry == nullptr) return LedgerMatch::kUnknown;
  return entry->Digest == digest ? LedgerMatch::kSame : LedgerMatch::kChanged;
}

bool JobLedger::Put(std::string_view ref, const LedgerEntry& entry) {
  if (ref.empty() || ref.size() > kMaxLedgerRefBytes || !MonthInRange(entry.Month)) return false;
  auto it = refs_.find(ref);
  if (it == refs_.end()) it = refs_.emplace(std::string(ref), Slot{}).first;
  it->second = Slot{entry, true};
  if (!erased_.empty()) {
    if (auto gone = erased_.find(ref); gone != erased_.end()) erased_.erase(gone);
  }
  return true;
}

std::size_t JobLedger::RecordAccepted(std::span<const tally::Record> batch, Month slice_month) {
  std::size_t kept = 0;
  for (const tally::Record& record : batch) {
    kept += Put(record.ExternalRef(), {recordDigest(record), recordMonth(record, slice_month)});
  }
  return kept;
}

bool JobLedger::Erase(std::string_view ref) {
  auto it = refs_.find(ref);
  if (it == refs_.end()) return false;
  erased_.insert(it->first);
  refs_.erase(it);
  return true;
}

std::vector<std::string> JobLedger::RefsIn(Month month) const {
  std::vector<std::string> out;
  for (const auto& [ref, slot] : refs_) {
    if (slot.entry.Month == month) out.push_back(ref);
  }
  return out;
}

void JobLedger::MarkChecked(Month month, sys_seconds at) {
  if (!MonthInRange(month)) return;
  auto [it, added] = checked_.try_emplace(month, at);
  if (!added && it->second < at) it->second = at;
}

std::optional<sys_seconds> JobLedger::LastChecked(Month month) const {
  auto it = checked_.find(month);
  if (it == checked_.end()) return std::nullopt;
  return it->second;
}

void JobLedger::PruneBefore(Month first) {
  std::erase_if(refs_, [&](const auto& item) { return item.second.entry.Month < first; });
  checked_.erase(checked_.begin(), checked_.lower_bound(first));
}

bool JobLedger::operator==(const JobLedger& other) const {
  return checked_ == other.checked_ &&
         std::ranges::equal(refs_, other.refs_, [](const auto& a, const auto& b) {
           return a.first == b.first && a.second.entry == b.second.entry;
         });
}

JobLedger& Ledger::job(const std::string& job_key) { return Jobs[job_key]; }

void Ledger::prune(base::Clock::time_point now) {
  const Month first = horizonStart(now);
  for (auto& [key, job] : Jobs) job.PruneBefore(first);
}

std::optional<Month> nextRecheck(const JobLedger& job, Month first, Month last) {
  if (!first.ok() || !last.ok() || last < first) return std::nullopt;
  std::optional<Month> best;
  sys_seconds best_at{};
  // Newest first, so the newest wins every tie.
  for (Month m = last; m >= first; m -= std::chrono::months(1)) {
    const auto at = job.LastChecked(m);
    if (!at) return m;
    if (!best || *at < best_at) {
      best = m;
      best_at = *at;
    }
  }
  return best;
}

std::optional<Month> nextRecheck(const JobLedger& job, base::Clock::time_point now) {
  return nextRecheck(job, horizonStart(now), monthOf(now));
}

std::filesystem::path ledgerPath() { return platform::DataDir() / "sent_ledger.bin"; }

std::string encodeLedger(const Ledger& ledger) { return LedgerCodec::Encode(ledger); }

base::Result<Ledger> decodeLedger(std::string_view bytes) { return LedgerCodec::Decode(bytes); }

void mergeLedger(Ledger& ours, Ledger&& theirs) { LedgerCodec::Merge(ours, std::move(theirs)); }

namespace {

base::Result<Ledger> Read() {
  auto size = platform::FileSize(ledgerPath());
  if (!size) return base::Fail(size.error());
  if (*size > kMaxFileBytes) return base::Fail(Damaged("is larger than 1 GiB"));
  auto bytes = platform::ReadFile(ledgerPath());
  if (!bytes) return base::Fail(bytes.error());
  return decodeLedger(*bytes);
}

}  // namespace

Ledger loadLedger() {
  Ledger ledger;
  // The version is taken before the read: a replacement in between makes
  // the save merge once more than needed, never once less.
  auto version = platform::FileVersion(ledgerPath());
  if (!version) return ledger;  // no file yet: nothing sent under the ledger
  ledger.LoadedVersion = *version;

  base::Result<Ledger> decoded = Read();
  if (!decoded) {
    logx::Logf("sent-ledger: starting afresh, each month's next re-check is a baseline: %v",
               decoded.error());
    return ledger;
  }
  decoded->LoadedVersion = std::move(ledger.LoadedVersion);
  return std::move(*decoded);
}

base::Status saveLedger(const Ledger& ledger) {
  if (auto s = platform::CreateDirectories(platform::DataDir()); !s) return s;
  return platform::ReplaceFile(ledgerPath(), encodeLedger(ledger), platform::FileAccess::kShared);
}

namespace {

template <class Finish>
base::Status SaveMerged(Ledger& ledger, Finish finish) {
  if (auto s = platform::CreateDirectories(platform::DataDir()); !s) return s;
  // The seen store's lock: one lock for the pass's two files, so they are
  // never saved half by one process and half by another.
  auto lock = platform::FileLock::Acquire(platform::DataDir() / "seen_refs.lock");
  if (!lock) return base::Fail(base::Error::Wrap("cannot lock sent_ledger.bin", lock.error()));
  auto version = platform::FileVersion(ledgerPath());
  if ((version ? *version : std::string()) != ledger.LoadedVersion) {
    mergeLedger(ledger, loadLedger());  // another process saved since
  }
  finish(ledger);
  if (auto s = saveLedger(ledger); !s) return s;
  LedgerCodec::MarkSaved(ledger);
  if (auto saved = platform::FileVersion(ledgerPath())) ledger.LoadedVersion = std::move(*saved);
  return {};
}

}  // namespace

base::Status persistLedger(Ledger& ledger, base::Clock::time_point now) {
  return SaveMerged(ledger, [now](Ledger& l) { l.prune(now); });
}

base::Status checkpointLedger(Ledger& ledger) {
  return SaveMerged(ledger, [](Ledger&) {});
}

}  // namespace fernwick::syncer
