// The entry of fernwick-tray: open the tray's log, step aside when another
// tray runs in this session, and run the notification-area loop.
#include <cstdlib>

#include "base/version.h"
#include "logx/logx.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "tray.h"

namespace {

// Whether another tray runs in this Windows session. The name is held until
// this process ends.
bool alreadyRunning() { return fernwick::platform::SessionNameTaken("NorvaneFernwickTray"); }

}  // namespace

int main() {
  using namespace fernwick;
  platform::EnsureStandardStreams();
  logx::Init(platform::DataDir() / "tray.log");
  if (alreadyRunning()) return 0;
  logx::Logf("=== Norvane Fernwick tray v%s starting ===", base::kVersion);

  auto icon = platform::NewTrayIcon();
  // Lives until the process ends: a "Sync Now" or restart still running
  // when the loop ends is abandoned, not waited for.
  auto* t = new tray::tray(*icon, tray::AgentApi{}, tray::SystemDesktop(), tray::MachineTimeOfDay);
  auto ran = icon->Run({
      .on_ready = [t] { t->onReady(); },
      .on_click = [t](platform::TrayItem item) { t->onClick(item); },
      .on_exit = [t] { t->onExit(); },
  });
  if (!ran) logx::Logf("tray: %v", ran.error());
  t->Stop();
  std::_Exit(ran ? 0 : 1);
}
