// The sync-now command: one full sync pass in this process, one line per job.
#pragma once

#include <cstdio>

#include "syncer/syncer.h"

namespace fernwick::agent {

// Loads config.json, runs one pass over every job and prints its outcome.
// Gives the exit code: 1 when a job failed, else 0. When config.json exists
// but cannot be read or decoded, says so on `err`, runs nothing and gives 1.
int RunSyncNow(std::FILE* out, std::FILE* err);

// Prints `result` as sync-now does (a result line per job on `out`, an error
// line after each failed one on `err`, then a line on `out` for each job that
// re-checked a month, failed or not) and gives the exit code, which a failed
// re-check does not change.
int PrintSyncResult(const syncer::Result& result, std::FILE* out, std::FILE* err);

}  // namespace fernwick::agent
