/*
 * Gives the tray its real desktop actions by binding each function of Desktop to the platform call
 * that performs it.
 */
#include "platform/desktop.h"

#include "tray.h"

namespace fernwick::tray {

Desktop SystemDesktop() {
  return {
      .msgBox = [](const Box& box) { platform::ShowMessageBox(box.title, box.text, box.style); },
      .openPath = [](const std::string& target) { platform::OpenWithShell(target); },
      .runHidden = [](const std::vector<std::string>& argv) { return platform::RunHidden(argv); },
  };
}

}  // namespace fernwick::tray
