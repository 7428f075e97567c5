// The outcome of the last full sync pass, held for /status. Empty (zero
// time) until the first pass of this process has ended. Thread-safe.
#pragma once

#include "syncer/syncer.h"

namespace fernwick::server {

// Replaces the last pass result whole. Called after every full pass.
void SetLast(syncer::Result result);

// A copy of the last pass result.
syncer::Result getLast();

}  // namespace fernwick::server
