// The resources built into fernwick-agent.exe, read back as Windows sees them.
#include <gtest/gtest.h>

#include "testing/executable_resources.h"

namespace fernwick::testing {
namespace {

class AgentResourcesTest : public ExecutableResourcesTest {
 protected:
  // The base class gets the built program's path and the strings its version block must hold. A
  // new product version changes FileVersion and ProductVersion here as well as the number in the
  // version block test below.
  AgentResourcesTest()
      : ExecutableResourcesTest(
            BuiltFile("apps/agent/fernwick-agent.exe"),
            {
                {"CompanyName", "Norvane"},
                {"FileDescription", "Norvane Fernwick Service"},
                {"ProductName", "Norvane Fernwick"},
                {"FileVersion", "1.16.0"},
                {"ProductVersion", "1.16.0"},
                {"InternalName", "fernwick-agent"},
                {"OriginalFilename", "fernwick-agent.exe"},
                {"Comments",
                 "Syncs Tally vouchers to Veritorn Pro for continuous audit monitoring."},
            }) {}
};

// The argument has four parts where the strings above have three: 1.16.0 becomes 1.16.0.0.
TEST_F(AgentResourcesTest, VersionBlockCarriesTheProductStrings) { ExpectVersionBlock("1.16.0.0"); }

TEST_F(AgentResourcesTest, TwoIconGroupsOfSixPngImages) { ExpectIconGroupsOfSixPngImages(); }

TEST_F(AgentResourcesTest, ManifestAsksForNoElevation) {
  ExpectManifestHolds({
      R"(name="Norvane.Fernwick.Service" version="1.9.0.0" processorArchitecture="amd64")",
      R"(type="win32")",
      "<description>Norvane Fernwick Service</description>",
  });
}

}  // namespace
}  // namespace fernwick::testing
