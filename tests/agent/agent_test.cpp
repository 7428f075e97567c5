#include "agent.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "server/server.h"
#include "testing/temp_dir.h"

namespace fernwick::agent {
namespace {

using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::WriteFileForTest;

constexpr char kUsage[] =
    "Norvane Fernwick v1.16.0\n"
    "\n"
    "This program runs as a Windows service and is managed by the installer.\n"
    "  install-service    register and start the service (Administrator)\n"
    "  uninstall-service  stop and remove the service (Administrator)\n"
    "  console            run in this window for troubleshooting\n"
    "  sync-now           run one sync pass immediately and print the result\n";

struct RunOutput {
  int code;
  std::string out;
  std::string err;
};

std::string Drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

RunOutput RunAgent(std::vector<std::string> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int code = Main(args, out, err);
  return {code, Drain(out), Drain(err)};
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    unsetenv("INVOCATION_ID");  // as when run by hand, not by systemd
#endif
  }
  ScopedDataDir dir_;
};

TEST_F(AgentTest, VersionCreatesLogAndDefaultConfig) {
  std::filesystem::remove_all(dir_.path());  // no data folder at all yet
  for (auto args : {std::vector<std::string>{"version"}, {"version", "now"}}) {
    RunOutput r = RunAgent(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "1.16.0\n");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "fernwick.log"));
  EXPECT_EQ(ReadFileForTest(config::Path()), config::Encode(config::Default()));
}

TEST_F(AgentTest, AnythingElsePrintsTheUsage) {
  for (auto args : {std::vector<std::string>{}, {"Version"}, {"help"}, {""}}) {
    RunOutput r = RunAgent(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST_F(AgentTest, StartUpNeverRewritesAnExistingConfig) {
  for (std::string existing : {"", "{broken", R"({"overlap_days": 9})"}) {
    WriteFileForTest(config::Path(), existing);
    EXPECT_EQ(RunAgent({"version"}).code, 0);
    EXPECT_EQ(ReadFileForTest(config::Path()), existing);
  }
}

TEST_F(AgentTest, ConsoleEndsWithTheServersErrorWhenThePortIsTaken) {
  server::Options options;
  options.port = 0;
  server::Server taken(options, [](const server::Request&, server::ResponseWriter&) {});
  ASSERT_TRUE(taken.Listen());
  server::SetPortForTesting(taken.Port());
  RunOutput r = RunAgent({"console"});
  server::SetPortForTesting(0);
  const std::string address = "127.0.0.1:" + std::to_string(taken.Port());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Norvane Fernwick v1.16.0 — status API on " + address + " (Ctrl+C to stop)\n");
  EXPECT_TRUE(r.err.starts_with("ERROR: listen tcp " + address + ": bind: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  const std::string log = ReadFileForTest(dir_.path() / "fernwick.log");
  EXPECT_NE(log.find("] === console mode v1.16.0 ===\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sync"), std::string::npos) << "no pass runs without the API";
}

}  // namespace
}  // namespace fernwick::agent
