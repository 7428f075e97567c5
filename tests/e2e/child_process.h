// The end-to-end tests' view of the harness (harness/harness.h): its
// helpers, and StartSim with a test failure that names a simulator that did
// not come up.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace fernwick::e2e {

using harness::AwaitPing;
using harness::Bin;
using harness::ChildProcess;
using harness::Connection;
using harness::Console;
using harness::FreePort;
using harness::Job;
using harness::Lines;
using harness::MissingProgram;
using harness::RunToEnd;
using harness::Sim;
using harness::WaitForPort;

// harness::StartSim, failing the test when the simulator does not come up.
Sim StartSim(const std::filesystem::path& dir, const std::string& name,
             std::vector<std::string> argv);

// harness::StartConsole, failing the test (with the agent's error output)
// when the agent does not answer.
Console StartConsole(const std::string& agent, const std::filesystem::path& dir, int port);

}  // namespace fernwick::e2e
