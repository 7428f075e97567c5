/*
 * Builds the benchmark's surroundings in one constructor: the data folder first, then the two
 * simulators, whose ports Settings puts into a configuration. A simulator that fails to start
 * leaves port 0, which ok() reports, so check that before using Settings.
 */
#include "common/sim_run.h"

#include <cstdio>
#include <utility>

#include "platform/system.h"

namespace fernwick::bench {
namespace {

harness::Sim Start(const std::filesystem::path& dir, const char* name,
                   std::vector<std::string> argv) {
  harness::Sim sim = harness::StartSim(dir, name, std::move(argv));
  if (sim.port == 0) std::fprintf(stderr, "%s did not start\n", name);
  return sim;
}

}  // namespace

SimRun::SimRun(std::vector<std::string> tally, std::vector<std::string> cloud)
    : state_("STATE_DIRECTORY", (dir_.path() / "data").string()) {
  std::filesystem::create_directories(data());
  platform::SetDataDirForTesting(data());
  tally_ = Start(dir(), "tally", std::move(tally));
  // Has to match the job in Settings, which delivers to source "bench" with the secret "secret".
  cloud.insert(cloud.end(),
               {"--store", (dir() / "received.jsonl").string(), "--source", "bench=secret"});
  cloud_ = Start(dir(), "cloud", std::move(cloud));
}

config::Config SimRun::Settings() const {
  config::Config cfg = config::Default();
  cfg.TallyConnections = {harness::Connection("Bench", tally_port(),
                                              {harness::Job("", cloud_port(), "bench", "secret")})};
  return cfg;
}

}  // namespace fernwick::bench
