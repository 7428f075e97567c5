#include "syncer/seen.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "logx/logx.h"
#include "platform/files.h"
#include "platform/system.h"

namespace fernwick::syncer {
namespace {

constexpr int kKeepDays = 30;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Adds or replaces one reference. The file lists references in ascending
// order, so inserting at the end is the usual, constant-time case.
void PutRef(RefMap& refs, std::string&& ref, std::string&& day) {
  const std::size_t before = refs.size();
  auto it = refs.emplace_hint(refs.end(), std::move(ref), day);
  if (refs.size() == before) it->second = std::move(day);
}

// Reads the store straight from the JSON events, without building a
// document: the file of a busy month holds a million references.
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
        PutRef(*refs_, std::move(ref_), std::string());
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
    const Expect e = Take();
    if (e == Expect::kRefDay) {
      PutRef(*refs_, std::move(ref_), std::move(value));
      return true;
    }
    return e == Expect::kSkip;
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
      case Expect::kSkip:
        return Push({Frame::kSkip});
      default:
        return Fail();
    }
  }
  bool start_array(std::size_t) {
    if (Take() != Expect::kSkip) return Fail();
    return Push({Frame::kSkip});
  }
  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }

  bool key(Json::string_t& name) {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kTop:
        if (want_jobs_ && EqualFoldAscii(name, "jobs")) {
          expect_ = Expect::kJobs;
        } else if (EqualFoldAscii(name, "refs")) {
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
        expect_ = EqualFoldAscii(name, "refs") ? Expect::kEntryRefs : Expect::kSkip;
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
  bool Scalar() { return Take() == Expect::kSkip; }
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

base::Status Read(std::string_view bytes, SeenReader& reader) {
  const bool ok = nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || reader.failed()) return base::Fail(base::Error("seen_refs.json is not a valid store"));
  return {};
}

void WriteRefs(base::JsonWriter& w, const RefMap& refs) {
  w.BeginObject();
  for (const auto& [ref, day] : refs) {
    w.Key(ref);
    w.String(day);
  }
  w.EndObject();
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
    std::erase_if(entry->Refs, [&](const auto& ref) { return ref.second < cutoff; });
  }
}

seenStore newSeenStore() { return seenStore{}; }

std::filesystem::path seenPath() { return platform::DataDir() / "seen_refs.json"; }

base::Result<seenStore> decodeSeen(std::string_view bytes) {
  seenStore store;
  SeenReader reader(/*want_jobs=*/true, &store.Jobs, &store.UnclaimedLegacyRefs);
  if (auto s = Read(bytes, reader); !s) return base::Fail(s.error());
  return store;
}

base::Result<legacySeenStore> decodeLegacySeen(std::string_view bytes) {
  legacySeenStore legacy;
  JobSeenMap ignored;
  SeenReader reader(/*want_jobs=*/false, &ignored, &legacy.Refs);
  if (auto s = Read(bytes, reader); !s) return base::Fail(s.error());
  return legacy;
}

std::string encodeSeen(const seenStore& store) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriter::Style::kIndented);
  w.BeginObject();
  w.Key("jobs");
  w.BeginObject();
  for (const auto& [key, entry] : store.Jobs) {
    w.Key(key);
    if (!entry) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("refs");
    if (entry->RefsNull) {
      w.Null();
    } else {
      WriteRefs(w, entry->Refs);
    }
    w.EndObject();
  }
  w.EndObject();
  if (!store.UnclaimedLegacyRefs.empty()) {
    w.Key("refs");
    WriteRefs(w, store.UnclaimedLegacyRefs);
  }
  w.EndObject();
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
  auto bytes = platform::ReadFile(seenPath());
  if (!bytes) return store;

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
        RefMap& refs = store.job(*key).Refs;
        refs.merge(legacy);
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
  return store;
}

base::Status saveSeen(const seenStore& store) {
  if (auto s = platform::CreateDirectories(platform::DataDir()); !s) return s;
  return platform::ReplaceFile(seenPath(), encodeSeen(store), platform::FileAccess::kShared);
}

}  // namespace fernwick::syncer
