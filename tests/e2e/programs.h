// The programs of this build that the end-to-end tests start.
#pragma once

#include <string>

#include "e2e/child_process.h"

namespace fernwick::e2e {

inline const std::string kAgentTesting = Bin("apps/agent/fernwick-agent-testing");
inline const std::string kAgentProduct = Bin("apps/agent/fernwick-agent");
inline const std::string kTallySim = Bin("tools/tally-sim/tally-sim");
inline const std::string kCloudSim = Bin("tools/cloud-sim/cloud-sim");
inline const std::string kFernwickTally = Bin("tools/fernwick-tally/fernwick-tally");

}  // namespace fernwick::e2e
