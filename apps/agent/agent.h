// The entry of fernwick-agent: start-up (log, default settings file) and
// dispatch on the first argument.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace fernwick::agent {

// Runs the agent with `args` (without the program name), writing what it
// prints to `out` and `err`. Gives the process exit code; in service mode
// (no command, started by the service manager) it ends the process itself.
int Main(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace fernwick::agent
