/*
 * Checks how the agent registers itself as a service, from the plain settings to the text of the
 * systemd unit. AgentServiceConfig turns a program path into a ServiceConfig, and on systems other
 * than Windows SystemdUnit renders that as a unit file or refuses it. The last test runs the real
 * install and uninstall commands where no systemd is running.
 */
#include "service_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"
#ifndef _WIN32
#include "platform/systemd_unit.h"
#endif

namespace fernwick::agent {
namespace {

using namespace std::chrono_literals;

TEST(ServiceCommandsTest, Registration) {
  const platform::ServiceConfig c = AgentServiceConfig("/opt/fernwick/fernwick-agent");
#ifdef _WIN32
  EXPECT_EQ(c.name, "NorvaneFernwick");
#else
  EXPECT_EQ(c.name, "norvane-fernwick");
#endif
  EXPECT_EQ(c.display_name, "Norvane Fernwick");
  EXPECT_EQ(c.description,
            "Syncs Tally vouchers to Veritorn Pro for continuous audit monitoring. Stopping this "
            "service pauses syncing on this PC.");
  EXPECT_EQ(c.restart_after, (std::vector<std::chrono::seconds>{5s, 10s, 60s}));
  EXPECT_EQ(c.reset_failures_after, 86400s);
}

#ifndef _WIN32
TEST(ServiceCommandsTest, SystemdUnit) {
  struct Case {
    std::string exe;
    std::string exec_start;  // empty: refused
  };
  // A blank, quote or backslash needs the path quoted and escaped. A percent sign is doubled,
  // since systemd would expand it as a specifier. A line break would begin a directive of its own,
  // so that path gets no unit at all.
  const Case cases[] = {
      {"/usr/local/bin/fernwick-agent", "/usr/local/bin/fernwick-agent"},
      {"/opt/Norvane Fernwick/fernwick-agent", R"("/opt/Norvane Fernwick/fernwick-agent")"},
      {R"(/opt/a"b\c/agent)", R"("/opt/a\"b\\c/agent")"},
      {"/opt/100%/agent", "/opt/100%%/agent"},
      {"/opt/x\nExecStartPre=/bin/evil/agent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    auto unit = platform::SystemdUnit(AgentServiceConfig(c.exe));
    if (c.exec_start.empty()) {
      EXPECT_FALSE(unit.has_value());
      continue;
    }
    ASSERT_TRUE(unit.has_value()) << unit.error().Message();
    // The whole text is compared, so any added or moved directive shows up here. RestartSec=5
    // matches the first of the three restart delays.
    EXPECT_EQ(*unit,
              "[Unit]\n"
              "Description=Syncs Tally vouchers to Veritorn Pro for continuous audit monitoring. "
              "Stopping this service pauses syncing on this PC.\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=" +
                  c.exec_start +
                  "\n"
                  "StateDirectory=norvane/fernwick\n"
                  "Restart=on-abnormal\n"
                  "RestartSec=5\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n");
  }
}

// Without a running systemd both commands fail as on a machine where the
// service manager cannot be reached.
TEST(ServiceCommandsTest, NoServiceManager) {
  // With systemd running, the commands would change the services of the machine that runs the
  // tests.
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  testing::ScopedDataDir dir;
  for (auto run : {RunInstallService, RunUninstallService}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(run(out, err), 1);
    std::rewind(err);
    char buf[512] = {};
    // One byte fewer than the buffer is read, so the zero-filled array always ends the string.
    std::fread(buf, 1, sizeof buf - 1, err);
    EXPECT_EQ(std::string(buf),
              "ERROR: cannot connect to service manager (run as Administrator): systemd is not "
              "running on this machine\n");
    // Position 0 means that nothing was written to standard output.
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);
    std::fclose(err);
  }
}
#endif

}  // namespace
}  // namespace fernwick::agent
