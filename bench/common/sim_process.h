// What the benchmarks need to run the simulators beside them: a program
// started or the benchmark ended, and the port a simulator writes once it
// listens.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fernwick::bench {

// Starts `args`, its standard output and error going to `out` (inherited
// when empty); on failure prints why and ends the benchmark with exit 1.
platform::Process Spawn(const std::vector<std::string>& args,
                        const std::filesystem::path& out = {});

// The port number in `file`, waiting up to 10 s for it; 0 when none came.
int WaitPort(const std::filesystem::path& file);

}  // namespace fernwick::bench
