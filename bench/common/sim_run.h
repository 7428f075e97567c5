// The set-up of a benchmark that runs the simulators, on the end-to-end
// harness (tests/harness/harness.h): a fresh folder, removed at the end,
// whose data/ is the agent's data folder (this process's, and its children's
// through STATE_DIRECTORY); tally-sim and cloud-sim started in it on free
// ports; and the settings of one connection to tally-sim with one job of the
// Voucher Register delivered to cloud-sim's data source "bench".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "harness/harness.h"
#include "testing/temp_dir.h"

namespace fernwick::bench {

class SimRun {
 public:
  // Starts tally-sim as `tally` and cloud-sim as `cloud` (program and
  // options; the port file, and cloud-sim's store and data source, are
  // added). Prints which did not come up.
  SimRun(std::vector<std::string> tally, std::vector<std::string> cloud);

  // Both simulators came up.
  bool ok() const { return tally_.port != 0 && cloud_.port != 0; }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data() const { return dir() / "data"; }
  int tally_port() const { return tally_.port; }
  int cloud_port() const { return cloud_.port; }

  // Default settings with the connection "Bench" to tally-sim and its one
  // job (company left to Tally, webhook secret "secret"), not yet saved.
  config::Config Settings() const;

 private:
  testing::TempDir dir_;
  testing::ScopedEnv state_;
  harness::Sim tally_, cloud_;
};

}  // namespace fernwick::bench
