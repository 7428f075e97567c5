// The console command: the local API and the scheduler in the foreground,
// for troubleshooting from a command window.
#pragma once

#include <cstdio>

namespace fernwick::agent {

// Serves until the process is ended; returns (exit code 1) only when the
// server fails, for example when the port is taken.
int RunConsole(std::FILE* out, std::FILE* err);

}  // namespace fernwick::agent
