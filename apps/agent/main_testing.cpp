// fernwick-agent-testing: the agent with test-only settings taken from the
// environment, for the end-to-end tests. The product never reads these.
//   FERNWICK_TEST_API_PORT  the local API's port instead of 9300
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (const char* port = std::getenv("FERNWICK_TEST_API_PORT"); port != nullptr && *port != 0) {
    fernwick::server::SetPortForTesting(std::atoi(port));
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return fernwick::agent::Main(args, stdout, stderr);
}
