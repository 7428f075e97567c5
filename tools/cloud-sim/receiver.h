// The receiving side of the webhook stand-in: checks signatures, splits a
// pushed JSON array into its records, and keeps every record once per data
// source and external reference in a JSON-lines file that survives restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fernwick::cloudsim {

// One element of a pushed array: its reference and its JSON text as sent.
struct PushedRecord {
  std::string external_ref;
  std::string_view json;  // points into the request body
};

// Splits `body` into the flat objects of a JSON array. Every member value
// must be a string and every object must carry a non-empty "external_ref";
// anything else is an error naming what is wrong.
base::Result<std::vector<PushedRecord>> SplitRecords(std::string_view body);

// True when `signature` is the lower-case hex HMAC-SHA-256 of `body` keyed
// with `secret`. Compares in constant time.
bool SignatureMatches(std::string_view secret, std::string_view body, std::string_view signature);

struct Totals {
  std::uint64_t pushes = 0;            // requests that reached the receiver
  std::uint64_t accepted_pushes = 0;   // of those, answered with 2xx
  std::uint64_t rejected_pushes = 0;   // bad signature, bad body or a fault
  std::uint64_t records_received = 0;  // records in accepted pushes
  std::uint64_t records_stored = 0;    // distinct records held now
  std::map<std::string, std::uint64_t> stored_by_source;
};

// The stored records. Thread-safe.
class Store {
 public:
  // Opens (creating when missing) the JSON-lines file at `path` and reads the
  // references it already holds. An empty path keeps records in memory only.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);

  // Appends the records not held yet for `source` and gives how many were new.
  base::Result<std::uint64_t> Ingest(const std::string& source,
                                     const std::vector<PushedRecord>& records);

  void CountPush(bool accepted);
  Totals Snapshot() const;

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::set<std::pair<std::string, std::string>> seen_;  // (source, external_ref)
  Totals totals_;
};

// The line stored for one record: {"data_source_id":"...","record":{...}}.
std::string StoredLine(std::string_view source, std::string_view record_json);

}  // namespace fernwick::cloudsim
