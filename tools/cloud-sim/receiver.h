// The receiving side of the webhook stand-in: checks signatures, splits a
// pushed JSON array into its records, and keeps the latest version of every
// record per data source and external reference in a JSON-lines file that
// survives restarts (a later line for a reference is a newer version). A
// record pushed again with other content is a revision; pushed again as it
// was, it changes nothing. A push is taken as it arrives, so a body of any
// size needs little memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/crypto.h"

namespace fernwick::cloudsim {

// Splits a JSON array of flat objects into its elements as the text
// arrives in pieces of any size. Every member value must be a string and
// every object must carry a non-empty "external_ref"; anything else is an
// error naming what is wrong.
class ArraySplitter {
 public:
  // Gets each element's reference and JSON text as sent; the text is valid
  // during the call only.
  using OnRecord = std::function<void(std::string_view external_ref, std::string_view json)>;

  explicit ArraySplitter(OnRecord on_record) : on_record_(std::move(on_record)) {}

  // Takes the next piece of the text. After an error, further pieces are
  // ignored and the error is given again.
  base::Status Feed(std::string_view piece);
  // The text is complete: gives the error when it did not hold one whole
  // array followed by nothing but white space.
  base::Status Finish();

  std::uint64_t records() const { return records_; }

  // Refuses white space between the tokens of the array (the compact form
  // the agent sends).
  void RequireCompact() { compact_ = true; }

 private:
  enum class Stage { kBeforeArray, kFirstElement, kElement, kAfterElement, kAfterArray };
  // Consumes what it can of pending_; `final` when no more text follows.
  base::Status Parse(bool final);
  base::Status Failed(base::Error error);

  OnRecord on_record_;
  std::string pending_;     // text not consumed yet
  std::size_t offset_ = 0;  // of the first byte of pending_ not consumed yet
  Stage stage_ = Stage::kBeforeArray;
  std::uint64_t records_ = 0;
  bool compact_ = false;
  std::optional<base::Error> error_;
};

// Empty when `json` (one record as sent) is exactly the compact, key-sorted,
// HTML-safe text the agent writes for it; else what is wrong.
std::string FormProblem(std::string_view json);

// True when `signature` is the lower-case hex HMAC-SHA-256 `mac` ends with.
// Compares in constant time.
bool SignatureMatches(platform::HmacSha256& mac, std::string_view signature);

struct Totals {
  std::uint64_t pushes = 0;            // requests that reached the receiver
  std::uint64_t accepted_pushes = 0;   // of those, answered with 2xx
  std::uint64_t rejected_pushes = 0;   // bad signature, bad body or a fault
  std::uint64_t records_received = 0;  // records in accepted pushes
  std::uint64_t records_stored = 0;    // distinct references held now
  std::uint64_t revisions = 0;         // records that replaced another version
  std::map<std::string, std::uint64_t> stored_by_source;
};

class Intake;

// The stored records. Thread-safe.
class Store {
 public:
  // Opens (creating when missing) the JSON-lines file at `path` and reads the
  // references it already holds. An empty path keeps records in memory only.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);
  ~Store();

  // Starts taking one push for `source` signed with `secret`. One push is
  // taken at a time: an error while another Intake is open. With
  // `check_form`, a body not in the exact form the agent writes (compact,
  // keys sorted, HTML-safe escapes) is refused as malformed; without it only
  // the signature and the array's shape are checked (for benchmarks, where
  // the check's CPU time would be charged to the agent). Without `keep`,
  // nothing is stored and every record of an accepted push counts as
  // ingested (for benchmarks too: storing is the service's work, not the
  // agent's).
  base::Result<std::unique_ptr<Intake>> BeginIntake(const std::string& source,
                                                    const std::string& secret,
                                                    bool check_form = true, bool keep = true);

  void CountPush(bool accepted);
  Totals Snapshot() const;

 private:
  friend class Intake;
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::mutex mu_;
  // Per data source, each external reference held with a hash of the JSON
  // text of its latest version.
  using Versions = std::unordered_map<std::string, std::uint64_t>;
  std::map<std::string, Versions, std::less<>> seen_;
  bool intake_open_ = false;
  Totals totals_;
};

// One push being taken. The body is signed and split as it arrives and the
// lines of its new records go straight to the end of the store file; none
// of it counts until Finish accepts the push. A push that is rejected, or
// dropped before Finish, leaves the file and the references as they were.
class Intake {
 public:
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Takes the next piece of the body.
  void Feed(std::string_view piece);

  enum class Verdict { kStored, kBadSignature, kMalformed, kStoreFailed };
  struct Outcome {
    Verdict verdict = Verdict::kStored;
    std::uint64_t records = 0;  // in the body
    std::uint64_t fresh = 0;    // of those, not held before
    std::uint64_t revised = 0;  // of those, held before with other content
    std::string problem;        // why, when not stored

    // The records taken in: new ones and new versions.
    std::uint64_t ingested() const { return fresh + revised; }
  };
  // The body is complete: checks `signature` and the body and either keeps
  // the new records or undoes everything.
  Outcome Finish(std::string_view signature);

 private:
  friend class Store;
  Intake(Store& store, std::string source, std::string_view secret, std::uint64_t file_size,
         bool check_form, bool keep);
  void Record(std::string_view external_ref, std::string_view json);
  void Flush();
  void Undo();

  Store& store_;
  std::string source_;
  Store::Versions& seen_;  // the source's references
  platform::HmacSha256 mac_;
  ArraySplitter splitter_;
  std::ofstream file_;
  std::uint64_t file_size_ = 0;            // before this push
  std::string lines_;                      // stored lines not written yet
  std::vector<const std::string*> added_;  // references new with this push
  // References this push gave a new version, with the hash they had before.
  std::vector<std::pair<const std::string*, std::uint64_t>> revised_;
  bool write_failed_ = false;
  bool finished_ = false;
  bool check_form_ = true;
  bool keep_ = true;
  std::string form_problem_;  // of the first record not in the exact form
};

// The line stored for one record: {"data_source_id":"...","record":{...}}.
std::string StoredLine(std::string_view source, std::string_view record_json);
// The same, added to the end of `out`.
void AppendStoredLine(std::string& out, std::string_view source, std::string_view record_json);

}  // namespace fernwick::cloudsim
