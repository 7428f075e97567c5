/*
 * Starts the log, sees to a settings file, then takes one of three ways on: a named command,
 * service mode, or the usage text. An argument that matches no command is handled like no argument
 * at all: the process goes on to ask whether the service manager started it. A command decides the
 * exit code itself, while the usage text ends with 0.
 */
#include "agent.h"

#include <string_view>

#include "base/version.h"
#include "config/config.h"
#include "console_command.h"
#include "logx/logx.h"
#include "platform/files.h"
#include "platform/system.h"
#include "service_commands.h"
#include "sync_now_command.h"

namespace fernwick::agent {
namespace {

using CommandFn = int (*)(std::FILE* out, std::FILE* err);

struct Command {
  std::string_view name;
  CommandFn run;
};

int RunVersion(std::FILE* out, std::FILE*) {
  std::fprintf(out, "%s\n", base::kVersion);
  return 0;
}

// The commands, matched exactly against the first argument.
constexpr Command kCommands[] = {
    {"version", RunVersion},
    {"console", RunConsole},
    {"sync-now", RunSyncNow},
    {"install-service", RunInstallService},
    {"uninstall-service", RunUninstallService},
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Norvane Fernwick v%s\n"
               "\n"
               "This program runs as a Windows service and is managed by the installer.\n"
               "  install-service    register and start the service (Administrator)\n"
               "  uninstall-service  stop and remove the service (Administrator)\n"
               "  console            run in this window for troubleshooting\n"
               "  sync-now           run one sync pass immediately and print the result\n",
               base::kVersion);
}

// Writes the default settings only when the file system says there is no
// config.json; any other answer (present, unreadable, a folder) leaves it.
void EnsureConfigFile() {
  auto size = platform::FileSize(config::Path());
  // The result of Save is dropped, so start-up goes on even when the defaults cannot be written.
  if (!size && size.error().Is(base::kNotFound)) (void)config::Save(config::Default());
}

}  // namespace

int Main(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  logx::Init(platform::DataDir() / "fernwick.log");
  EnsureConfigFile();

  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (args[0] == c.name) {
        const int code = c.run(out, err);
        std::fflush(out);
        std::fflush(err);
        return code;
      }
    }
  }

  bool service = false;
  // When the question itself fails, `service` stays false: the reason goes to the log and the
  // process prints its usage.
  if (auto started = platform::StartedByServiceManager()) {
    service = *started;
  } else {
    logx::Logf("cannot determine service context: %v", started.error());
  }
  // Does not return, so the usage below is reached only outside service mode.
  if (service) RunAsService();

  PrintUsage(out);
  std::fflush(out);
  return 0;
}

}  // namespace fernwick::agent
