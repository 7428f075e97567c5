/*
 * Builds the text of a systemd unit from a service's settings. The path is checked for control
 * characters first, then quoted as one ExecStart word, and its percent signs are doubled last.
 */
#include "platform/systemd_unit.h"

#include <string_view>

namespace fernwick::platform {
namespace {

// systemd expands "%" specifiers everywhere in a unit file.
std::string EscapePercent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool HasControl(std::string_view text) {
  // Unsigned, or the bytes of non-ASCII UTF-8 letters could be negative and pass for control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One ExecStart word: as it is, or in double quotes with \ and " escaped when
// it holds blanks, quotes or backslashes.
std::string ExecWord(std::string_view path) {
  if (path.find_first_of(" \t\"'\\") == std::string_view::npos) return EscapePercent(path);
  std::string out = "\"";
  for (char c : path) {
    // A path such as /opt/my "x" becomes "/opt/my \"x\"" with its outer quotes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return EscapePercent(out);
}

}  // namespace

base::Result<std::string> SystemdUnit(const ServiceConfig& config) {
  const std::string exe = config.executable.string();
  if (HasControl(exe)) {
    return base::Fail(
        base::Error(base::kInvalidInput, "the program's path holds a control character: " + exe));
  }
  // The unit has a single RestartSec, so only the first wait counts: 10 s then 60 s gives 10, and
  // an empty list gives 5.
  const long long restart_sec =
      config.restart_after.empty() ? 5 : static_cast<long long>(config.restart_after[0].count());
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + EscapePercent(config.description) + "\n";
  unit += "\n[Service]\n";
  unit += "Type=notify\n";
  unit += "ExecStart=" + ExecWord(exe) + "\n";
  unit += "StateDirectory=norvane/fernwick\n";
  unit += "Restart=on-abnormal\n";
  unit += "RestartSec=" + std::to_string(restart_sec) + "\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace fernwick::platform
