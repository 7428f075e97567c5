#include "console_command.h"

#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/version.h"
#include "logx/logx.h"
#include "scheduler.h"
#include "server/server.h"

namespace fernwick::agent {
namespace {

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int RunConsole(std::FILE* out, std::FILE* err) {
  logx::Logf("=== console mode v%s ===", base::kVersion);
  auto srv = server::New();
  Write(out, base::Sprintf("Norvane Fernwick v%s — status API on %s (Ctrl+C to stop)\n",
                           base::kVersion, srv->Address()));
  // Bind before the first pass starts, so a taken port ends the command
  // without a pass half done.
  base::Status served = srv->Listen();
  if (served) {
    // Never stopped: console mode ends with the process.
    std::thread([] { runScheduler(std::stop_source().get_token()); }).detach();
    served = srv->Serve();
  }
  Write(err, base::Sprintf("ERROR: %v\n", served.error()));
  return 1;
}

}  // namespace fernwick::agent
