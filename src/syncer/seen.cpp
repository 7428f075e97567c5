#include "syncer/seen.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "logx/logx.h"
#include "platform/files.h"
#include "platform/system.h"

namespace fernwick::syncer {
namespace {

constexpr int kKeepDays = 30;

// Reads the store straight from the JSON events, without building a
// document: the file of a busy month holds a million references. They are
// appended as they come (the file lists them in order, so that is the
// usual case), and ReadFast settles each map once at the end.
class SeenReader {
 public:
  using Json = nlohmann::json;

  SeenReader(bool want_jobs, JobSeenMap* jobs, RefMap* top_refs)
      : want_jobs_(want_jobs), jobs_(jobs), top_refs_(top_refs) {}

  bool null() {
    switch (Take()) {
      case Expect::kJobs:
        jobs_->clear();
        return true;
      case Expect::kTopRefs:
        top_refs_->clear();
        return true;
      case Expect::kJobEntry:
        (*jobs_)[job_key_] = std::nullopt;
        return true;
      case Expect::kEntryRefs:
        entry_->Refs.clear();
        entry_->RefsNull = true;
        return true;
      case Expect::kRefDay:
        refs_->Append(ref_, {});
        return true;
      default:
        return true;  // a null anywhere else changes nothing
    }
  }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(Json::number_integer_t) { return Scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Scalar(); }
  bool binary(Json::binary_t&) { return Scalar(); }
  bool string(Json::string_t& value) {
    if (expect_ == Expect::kRefDay) {
      Take();
      refs_->Append(ref_, value);
      return true;
    }
    return Scalar();
  }

  bool start_object(std::size_t) {
    switch (Take()) {
      case Expect::kDocument:
        return Push({Frame::kTop});
      case Expect::kJobs:
        return Push({Frame::kJobs});
      case Expect::kTopRefs:
        return Push({Frame::kRefs, top_refs_});
      case Expect::kJobEntry: {
        std::optional<jobSeen>& slot = (*jobs_)[job_key_];
        slot.emplace();  // a repeated key replaces the earlier entry
        entry_ = &*slot;
        return Push({Frame::kEntry});
      }
      case Expect::kEntryRefs:
        entry_->RefsNull = false;
        return Push({Frame::kRefs, &entry_->Refs});
      case Expect::kRefDay:
        WrongType(Expect::kRefDay);
        return Push({Frame::kSkip});
      case Expect::kSkip:
        return Push({Frame::kSkip});
    }
    return Fail();
  }
  bool start_array(std::size_t) {
    WrongType(Take());
    return Push({Frame::kSkip});
  }
  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }

  bool key(Json::string_t& name) {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kTop:
        if (want_jobs_ && base::EqualFoldAscii(name, "jobs")) {
          expect_ = Expect::kJobs;
        } else if (base::EqualFoldAscii(name, "refs")) {
          expect_ = Expect::kTopRefs;
        } else {
          expect_ = Expect::kSkip;
        }
        return true;
      case Frame::kJobs:
        job_key_ = std::move(name);
        expect_ = Expect::kJobEntry;
        return true;
      case Frame::kEntry:
        expect_ = base::EqualFoldAscii(name, "refs") ? Expect::kEntryRefs : Expect::kSkip;
        return true;
      case Frame::kRefs:
        ref_ = std::move(name);
        refs_ = f.refs;
        expect_ = Expect::kRefDay;
        return true;
      case Frame::kSkip:
        expect_ = Expect::kSkip;
        return true;
    }
    return Fail();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return Fail();
  }

  bool failed() const { return failed_; }

 private:
  enum class Expect { kDocument, kJobs, kTopRefs, kJobEntry, kEntryRefs, kRefDay, kSkip };
  struct Frame {
    enum Kind { kTop, kJobs, kEntry, kRefs, kSkip } kind;
    RefMap* refs = nullptr;
  };

  // What the value now starting is. Inside a skipped container every value
  // is skipped; elsewhere the next key says what follows.
  Expect Take() {
    const Expect e = expect_;
    ResetExpect();
    return e;
  }
  void ResetExpect() {
    expect_ = (!frames_.empty() && frames_.back().kind == Frame::kSkip) ? Expect::kSkip
                                                                        : Expect::kDocument;
  }
  // A value of the wrong type is read the way the general decoder of our
  // files reads it, so one odd value never costs the rest of the store: a
  // reference gets an empty day (and is pruned), a job entry holds no
  // references, and anything else is left as it was.
  bool Scalar() {
    WrongType(Take());
    return true;
  }
  void WrongType(Expect e) {
    switch (e) {
      case Expect::kJobEntry: {
        std::optional<jobSeen>& slot = (*jobs_)[job_key_];
        slot.emplace();
        slot->RefsNull = true;
        break;
      }
      case Expect::kRefDay:
        refs_->Append(ref_, {});
        break;
      default:
        break;
    }
  }
  bool Push(Frame f) {
    frames_.push_back(f);
    ResetExpect();
    return true;
  }
  bool Pop() {
    frames_.pop_back();
    ResetExpect();
    return true;
  }
  bool Fail() {
    failed_ = true;
    return false;
  }

  bool want_jobs_;
  JobSeenMap* jobs_;
  RefMap* top_refs_;
  std::vector<Frame> frames_;
  Expect expect_ = Expect::kDocument;
  std::string job_key_;
  std::string ref_;
  RefMap* refs_ = nullptr;
  jobSeen* entry_ = nullptr;
  bool failed_ = false;
};

// A quick reader for the files this program writes: objects, strings and
// nulls, nothing else. It drives the same events as the general parser, and
// gives up (false) on anything outside that subset or anything doubtful —
// numbers, arrays, true and false, surrogate escapes, malformed text — which
// the general parser then decides on. It never accepts a text that the
// general parser would reject.
class QuickReader {
 public:
  QuickReader(std::string_view text, SeenReader& reader) : text_(text), reader_(reader) {}

  bool Run() {
    SkipSpace();
    if (!Object()) return false;
    SkipSpace();
    return pos_ == text_.size() && !reader_.failed();
  }

 private:
  bool Object() {
    ++pos_;  // the "{" seen by the caller
    // Our files nest three deep; deeper text goes to the general parser,
    // which does not recurse.
    if (++depth_ > kMaxDepth) return false;
    if (!reader_.start_object(std::size_t(-1))) return false;
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      --depth_;
      return reader_.end_object();
    }
    for (;;) {
      if (Peek() != '"' || !String() || !reader_.key(buffer_)) return false;
      SkipSpace();
      if (Peek() != ':') return false;
      ++pos_;
      SkipSpace();
      if (!Value()) return false;
      SkipSpace();
      const char c = Peek();
      ++pos_;
      if (c == '}') {
        --depth_;
        return reader_.end_object();
      }
      if (c != ',') return false;
      SkipSpace();
    }
  }

  bool Value() {
    switch (Peek()) {
      case '{':
        return Object();
      case '"':
        return String() && reader_.string(buffer_);
      case 'n':
        if (text_.substr(pos_, 4) != "null") return false;
        pos_ += 4;
        return reader_.null();
      default:
        return false;
    }
  }

  // Reads the string token at pos_ into buffer_, escapes resolved.
  bool String() {
    buffer_.clear();
    ++pos_;  // the opening quote
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < n && p[pos_] >= 0x20 && p[pos_] < 0x80 && p[pos_] != '"' && p[pos_] != '\\') {
        ++pos_;
      }
      buffer_.append(text_.data() + start, pos_ - start);
      if (pos_ >= n) return false;
      const unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      const std::size_t length = Utf8Length(p + pos_, n - pos_);
      if (length == 0) return false;
      buffer_.append(text_.data() + pos_, length);
      pos_ += length;
    }
  }

  bool Escape() {
    if (pos_ + 1 >= text_.size()) return false;
    const char c = text_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buffer_ += c;
        return true;
      case 'b':
        buffer_ += '\b';
        return true;
      case 'f':
        buffer_ += '\f';
        return true;
      case 'n':
        buffer_ += '\n';
        return true;
      case 'r':
        buffer_ += '\r';
        return true;
      case 't':
        buffer_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (pos_ + 4 > text_.size()) return false;
    unsigned cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_ + i];
      unsigned v;
      if (h >= '0' && h <= '9') {
        v = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<unsigned>(h - 'A' + 10);
      } else {
        return false;
      }
      cp = cp << 4 | v;
    }
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs: left to the general parser
    if (cp < 0x80) {
      buffer_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
      buffer_ += static_cast<char>(0xC0 | (cp >> 6));
      buffer_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buffer_ += static_cast<char>(0xE0 | (cp >> 12));
      buffer_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buffer_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // The length of the well-formed UTF-8 sequence at `p` (RFC 3629), or 0.
  static std::size_t Utf8Length(const unsigned char* p, std::size_t avail) {
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < avail && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  static constexpr int kMaxDepth = 32;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  SeenReader& reader_;
  std::string buffer_;
};

base::Status Read(std::string_view bytes, SeenReader& reader) {
  std::string repaired;
  bytes = base::RepairJsonText(bytes, repaired);
  const bool ok = nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || reader.failed()) return base::Fail(base::Error("seen_refs.json is not a valid store"));
  return {};
}

// Puts every map the readers appended to in order.
void SettleAll(JobSeenMap& jobs, RefMap& top_refs) {
  for (auto& [key, entry] : jobs) {
    if (entry) entry->Refs.Settle();
  }
  top_refs.Settle();
}

// Reads with QuickReader when it can, else with the general parser from a
// fresh start: `reset` clears what the quick attempt may have filled in.
template <class Reset>
base::Status ReadFast(std::string_view bytes, bool want_jobs, JobSeenMap* jobs, RefMap* top_refs,
                      Reset reset) {
  if (!bytes.empty() && bytes.front() == '{') {
    SeenReader quick(want_jobs, jobs, top_refs);
    if (QuickReader(bytes, quick).Run()) {
      SettleAll(*jobs, *top_refs);
      return {};
    }
    reset();
  }
  SeenReader reader(want_jobs, jobs, top_refs);
  auto read = Read(bytes, reader);
  if (read) SettleAll(*jobs, *top_refs);
  return read;
}

// The size of the file before escapes: every reference on a line of its own
// (indent, quotes, colon, comma, line feed) and every job's key and frame.
std::size_t RefsSize(const RefMap& refs) {
  std::size_t n = 0;
  for (const auto& [ref, day] : refs) n += ref.size() + day.size() + 16;
  return n;
}

std::size_t EncodedSizeBeforeEscapes(const seenStore& store) {
  std::size_t n = 64 + RefsSize(store.UnclaimedLegacyRefs);
  for (const auto& [key, entry] : store.Jobs) {
    n += key.size() + 48;
    if (entry) n += RefsSize(entry->Refs);
  }
  return n;
}

// Writes the store's text into `out`, handing it to `flush` (which empties
// it) whenever it holds `piece` bytes or more, and once more at the end. The
// one encoder of the file, whether it is written in pieces or kept whole.
class SeenEncoder {
 public:
  using Flush = std::function<base::Status(std::string& out)>;

  SeenEncoder(std::string& out, std::size_t piece, Flush flush)
      : out_(out), piece_(piece), flush_(std::move(flush)) {}

  base::Status Encode(const seenStore& store) {
    w_.BeginObject();
    w_.Key("jobs");
    w_.BeginObject();
    for (const auto& [key, entry] : store.Jobs) {
      w_.Key(key);
      if (!entry) {
        w_.Null();
        continue;
      }
      w_.BeginObject();
      w_.Key("refs");
      if (entry->RefsNull) {
        w_.Null();
      } else if (auto s = Refs(entry->Refs); !s) {
        return s;
      }
      w_.EndObject();
    }
    w_.EndObject();
    if (!store.UnclaimedLegacyRefs.empty()) {
      w_.Key("refs");
      if (auto s = Refs(store.UnclaimedLegacyRefs); !s) return s;
    }
    w_.EndObject();
    return flush_(out_);
  }

 private:
  base::Status Refs(const RefMap& refs) {
    w_.BeginObject();
    for (const auto& [ref, day] : refs) {
      w_.Key(ref);
      w_.String(day);
      if (out_.size() >= piece_) {
        if (auto s = flush_(out_); !s) return s;
      }
    }
    w_.EndObject();
    return {};
  }

  std::string& out_;
  std::size_t piece_;
  Flush flush_;
  base::JsonWriter w_{out_, base::JsonWriter::Style::kIndented};
};

// The pieces saveSeen writes: large enough that each write is cheap, small
// enough that a store of a million references never sits whole in memory.
constexpr std::size_t kSavePiece = std::size_t{256} * 1024;

base::Status WriteInPieces(const seenStore& store, const platform::FileWrite& write) {
  std::string piece;
  // A piece ends with the reference that passes the mark, so this room is
  // rarely outgrown.
  piece.reserve(kSavePiece + 4096);
  SeenEncoder encoder(piece, kSavePiece, [&](std::string& out) {
    auto s = write(out);
    out.clear();
    return s;
  });
  return encoder.Encode(store);
}

}  // namespace

jobSeen& seenStore::job(const std::string& job_key) {
  std::optional<jobSeen>& slot = Jobs[job_key];
  if (!slot) slot.emplace();
  slot->RefsNull = false;
  return *slot;
}

void seenStore::prune(base::Clock::time_point now) {
  const std::string cutoff = base::UtcDateDaysBefore(now, kKeepDays);
  for (auto& [key, entry] : Jobs) {
    if (!entry) continue;
    entry->Refs.EraseIf([&](std::string_view, std::string_view day) { return day < cutoff; });
  }
}

seenStore newSeenStore() { return seenStore{}; }

std::filesystem::path seenPath() { return platform::DataDir() / "seen_refs.json"; }

base::Result<seenStore> decodeSeen(std::string_view bytes) {
  seenStore store;
  auto s = ReadFast(bytes, /*want_jobs=*/true, &store.Jobs, &store.UnclaimedLegacyRefs,
                    [&] { store = seenStore{}; });
  if (!s) return base::Fail(s.error());
  return store;
}

base::Result<legacySeenStore> decodeLegacySeen(std::string_view bytes) {
  legacySeenStore legacy;
  JobSeenMap ignored;
  auto s = ReadFast(bytes, /*want_jobs=*/false, &ignored, &legacy.Refs, [&] {
    ignored.clear();
    legacy.Refs.clear();
  });
  if (!s) return base::Fail(s.error());
  return legacy;
}

std::string encodeSeen(const seenStore& store) {
  std::string out;
  // Growing a buffer of tens of megabytes would copy it and touch twice the
  // memory; room reserved but never written costs nothing.
  const std::size_t size = EncodedSizeBeforeEscapes(store);
  out.reserve(size + size / 8 + 4096);
  // Kept whole: the only flush is the last, which has nothing to do.
  SeenEncoder encoder(out, std::numeric_limits<std::size_t>::max(),
                      [](std::string&) { return base::Status(); });
  (void)encoder.Encode(store);
  return out;
}

std::optional<std::string> legacyMigrationKey(const config::Config& cfg) {
  if (cfg.TallyConnections.empty() || cfg.TallyConnections.front().Jobs.empty()) {
    return std::nullopt;
  }
  const config::TallyConnection& conn = cfg.TallyConnections.front();
  return conn.JobKey(conn.Jobs.front());
}

void migrateLegacyJobKeys(JobSeenMap& jobs, const config::Config& cfg) {
  for (const config::JobRef& ref : config::AllJobs(cfg)) {
    const std::string key = ref.Connection.JobKey(ref.Job);
    if (jobs.contains(key)) continue;
    const std::string legacy_key = ref.Connection.LegacyJobKey(ref.Job);
    auto legacy = jobs.find(legacy_key);
    if (legacy == jobs.end() || !legacy->second || legacy->second->Refs.empty()) continue;
    const std::size_t n = legacy->second->Refs.size();
    jobs.emplace(key, std::move(legacy->second));
    jobs.erase(legacy);
    logx::Logf("seen-refs: migrated %d dedup entries from legacy key %q to %q", n, legacy_key, key);
  }
}

seenStore loadSeen(const config::Config& cfg) {
  seenStore store = newSeenStore();
  // The version is taken before the read: a replacement in between makes
  // the save merge once more than needed, never once less.
  auto version = platform::FileVersion(seenPath());
  auto bytes = platform::ReadFile(seenPath());
  if (!bytes) {
    if (version) store.LoadedVersion = std::move(*version);
    return store;
  }

  RefMap legacy;
  if (auto current = decodeSeen(*bytes); current && !current->Jobs.empty()) {
    // Our own file: legacy references it carries are still waiting for a job.
    store = std::move(*current);
    legacy = std::move(store.UnclaimedLegacyRefs);
    store.UnclaimedLegacyRefs.clear();
  } else {
    if (current) store = std::move(*current);
    store.UnclaimedLegacyRefs.clear();
    if (auto old = decodeLegacySeen(*bytes)) legacy = std::move(old->Refs);
  }

  if (!legacy.empty()) {
    if (auto key = legacyMigrationKey(cfg)) {
      const std::size_t n = legacy.size();
      if (store.Jobs.empty()) {
        store.Jobs.clear();
        store.Jobs.emplace(*key, jobSeen{std::move(legacy), false});
      } else {
        // Entries the job already has win over the older layout's.
        store.job(*key).Refs.Merge(legacy, RefMap::Keep::kOurs);
      }
      logx::Logf("seen-refs: migrated %d legacy dedup entries to job %q", n, *key);
    } else {
      logx::Logf(
          "seen-refs: found %d legacy dedup entries but no configured job to attribute them to "
          "— left on disk untouched",
          legacy.size());
      store.UnclaimedLegacyRefs = std::move(legacy);
    }
  }

  migrateLegacyJobKeys(store.Jobs, cfg);
  if (version) store.LoadedVersion = std::move(*version);
  return store;
}

void mergeSeen(seenStore& ours, seenStore&& theirs) {
  for (auto& [key, entry] : theirs.Jobs) {
    auto [it, added] = ours.Jobs.try_emplace(key, std::nullopt);
    if (!entry) continue;
    std::optional<jobSeen>& mine = it->second;
    if (!mine) {
      mine = std::move(entry);
      continue;
    }
    if (mine->RefsNull && !entry->RefsNull) mine->RefsNull = false;
    mine->Refs.Merge(entry->Refs, RefMap::Keep::kLaterDay);
  }
  ours.UnclaimedLegacyRefs.Merge(theirs.UnclaimedLegacyRefs, RefMap::Keep::kLaterDay);
}

namespace {

// Under the store's lock: takes in what another process saved since `store`
// was loaded or last saved, applies `finish`, saves and notes the new version.
template <class Finish>
base::Status SaveMerged(seenStore& store, const config::Config& cfg, Finish finish) {
  if (auto s = platform::CreateDirectories(platform::DataDir()); !s) return s;
  auto lock = platform::FileLock::Acquire(platform::DataDir() / "seen_refs.lock");
  if (!lock) return base::Fail(base::Error::Wrap("cannot lock seen_refs.json", lock.error()));
  auto version = platform::FileVersion(seenPath());
  if ((version ? *version : std::string()) != store.LoadedVersion) {
    // Another process saved since: keep what it recorded.
    mergeSeen(store, loadSeen(cfg));
  }
  finish(store);
  if (auto s = saveSeen(store); !s) return s;
  if (auto saved = platform::FileVersion(seenPath())) store.LoadedVersion = std::move(*saved);
  return {};
}

}  // namespace

base::Status persistSeen(seenStore& store, const config::Config& cfg, base::Clock::time_point now) {
  return SaveMerged(store, cfg, [now](seenStore& s) { s.prune(now); });
}

base::Status checkpointSeen(seenStore& store) {
  // A file another agent process saved is in the current layout already, so
  // no job is needed to adopt older ones.
  return SaveMerged(store, config::Config{}, [](seenStore&) {});
}

base::Status saveSeen(const seenStore& store) {
  if (auto s = platform::CreateDirectories(platform::DataDir()); !s) return s;
  return platform::ReplaceFileWith(
      seenPath(), platform::FileAccess::kShared,
      [&](const platform::FileWrite& write) { return WriteInPieces(store, write); });
}

}  // namespace fernwick::syncer
