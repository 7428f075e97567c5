// The memory of what has been delivered: for every job key, the external
// references pushed to that job's webhook with the UTC day of the push,
// kept in DataDir/seen_refs.json. Read at the start of a pass, written whole
// at its end, never cached in between. Used only by a sync pass, under its
// lock; nothing here locks.
//
// seen_refs.json: {"jobs": {job key: {"refs": {reference: "YYYYMMDD"}}}}.
// Files of early releases held only a top-level "refs" map for their single
// job; those references are adopted by the first job of the first
// connection, and kept under the top-level "refs" while no job can take them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/dates.h"
#include "base/error.h"
#include "config/config.h"
#include "syncer/ref_map.h"

namespace fernwick::syncer {

// One job's references, each with its push day (YYYYMMDD, UTC). `RefsNull`
// marks a "refs": null read from the file, which is written back as it was
// until the job next takes the entry.
struct jobSeen {
  RefMap Refs;
  bool RefsNull = false;

  bool operator==(const jobSeen&) const = default;
};

// A job key maps to nullopt when the file held null for it: an entry without
// references, replaced by a fresh one the next time its job records some.
using JobSeenMap = std::map<std::string, std::optional<jobSeen>, std::less<>>;

struct seenStore {
  JobSeenMap Jobs;
  // References of the early single-job layout that no configured job could
  // take yet; written back under the top-level "refs" so nothing is lost.
  RefMap UnclaimedLegacyRefs;
  // The version of seen_refs.json that loadSeen read (platform::FileVersion;
  // empty when there was none), so persistSeen can tell whether another
  // process replaced the file meanwhile. Not part of the store's content.
  std::string LoadedVersion;

  // The entry of `job_key`, created empty when missing or null.
  jobSeen& job(const std::string& job_key);

  // Removes, in every entry, the references whose day sorts before the UTC
  // date 30 days before `now`, comparing the texts byte by byte. Entries
  // themselves stay, even when empty. Unclaimed legacy references stay.
  void prune(base::Clock::time_point now);

  bool operator==(const seenStore& other) const {
    return Jobs == other.Jobs && UnclaimedLegacyRefs == other.UnclaimedLegacyRefs;
  }
};

// The early single-job layout: {"refs": {reference: day}}. Read, never written.
struct legacySeenStore {
  RefMap Refs;
};

seenStore newSeenStore();

// DataDir/seen_refs.json.
std::filesystem::path seenPath();

// Reads seen_refs.json and adopts the two older layouts for the jobs of
// `cfg` (logging each migration). Never fails: a missing, unreadable or
// malformed file gives an empty store. Migrations reach the disk only with
// the next saveSeen.
seenStore loadSeen(const config::Config& cfg);

// Writes the store to seen_refs.json, replacing it whole and durably.
// Errors are the system's own, without added context.
base::Status saveSeen(const seenStore& store);

// The end of a pass: under a lock shared by every agent process
// (DataDir/seen_refs.lock), takes in what another process saved since
// `store` was loaded (when the file changed, its references join ours, the
// later day winning), prunes at `now` and saves. So two passes that end
// together both keep what they recorded, and a failure reported is real.
base::Status persistSeen(seenStore& store, const config::Config& cfg, base::Clock::time_point now);

// A save in the middle of a long pass: the same lock and merge as
// persistSeen, without pruning.
base::Status checkpointSeen(seenStore& store);

// Adds to `ours` every job entry and reference of `theirs` that it lacks;
// for a reference in both, the later day stays.
void mergeSeen(seenStore& ours, seenStore&& theirs);

// The job key of the first job of the first connection, which takes the
// references of the single-job layout; nullopt when that job does not exist.
std::optional<std::string> legacyMigrationKey(const config::Config& cfg);

// Moves every entry filed under a job's legacy key (without webhook URL) to
// its current key, for the jobs of `cfg` in order, when the current key has
// no entry (not even a null one) and the legacy entry holds references.
void migrateLegacyJobKeys(JobSeenMap& jobs, const config::Config& cfg);

// The exact bytes saveSeen writes.
std::string encodeSeen(const seenStore& store);

// Decodes seen_refs.json bytes in the current layout ("jobs", plus the
// top-level "refs" that land in UnclaimedLegacyRefs). Member names match
// without regard to letter case; unknown members are ignored; texts are read
// as base::ParseJson reads them. A value of the wrong type costs only itself
// (a reference whose day is not a text gets an empty day). An error only
// when the bytes are not JSON.
base::Result<seenStore> decodeSeen(std::string_view bytes);

// Decodes the same bytes in the early single-job layout (only "refs").
base::Result<legacySeenStore> decodeLegacySeen(std::string_view bytes);

}  // namespace fernwick::syncer
