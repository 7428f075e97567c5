/*
 * Keeps one process-wide result behind a shared mutex, so that readers can copy it side by side
 * while a writer replaces it alone.
 */
#include "server/last.h"

#include <mutex>
#include <shared_mutex>

namespace fernwick::server {
namespace {

struct LastResult {
  std::shared_mutex mu;
  syncer::Result value;
};

LastResult& Last() {
  static LastResult last;
  return last;
}

}  // namespace

void SetLast(syncer::Result result) {
  LastResult& last = Last();
  std::unique_lock lock(last.mu);
  last.value = std::move(result);
}

syncer::Result getLast() {
  LastResult& last = Last();
  std::shared_lock lock(last.mu);
  // The copy is made before the lock is released.
  return last.value;
}

}  // namespace fernwick::server
